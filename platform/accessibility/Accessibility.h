#pragma once

// Accessibility of other applications: reading and driving their interface
// elements. The host needs exactly what this interface offers: the
// application element of a process, single, batched and ranged attribute
// reads, value counts, settability, writes, action names and actions,
// notifications, and whether the host itself is trusted to do all this.
// Every call is a synchronous round trip into the target application, so
// the callers count and batch them.
//
// Threads: called on the main executor (the core loop), which every backend's
// notification handlers come on too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "platform/Subscription.h"

namespace vesk::platform {

// What a backend keeps for one element. Two objects with the same identity
// stand for the same interface element, the way two references to one
// window compare equal on the platform.
class AccessibilityElementObject {
public:
  virtual ~AccessibilityElementObject() = default;
  virtual std::uint64_t identity() const = 0;
};

// A reference to an interface element of some application. Copies share the
// backend object, which stays alive as long as one reference does; the
// element itself may still stop answering when its interface goes away.
class AccessibilityElement {
public:
  explicit AccessibilityElement(std::shared_ptr<const AccessibilityElementObject> object)
      : object_(std::move(object)) {}

  const AccessibilityElementObject &object() const { return *object_; }
  const std::shared_ptr<const AccessibilityElementObject> &sharedObject() const { return object_; }
  std::uint64_t identity() const { return object_->identity(); }

  // The platform's equality: the same interface element.
  friend bool operator==(const AccessibilityElement &a, const AccessibilityElement &b) {
    return a.identity() == b.identity();
  }

private:
  std::shared_ptr<const AccessibilityElementObject> object_;
};

struct AccessibilityPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const AccessibilityPoint &, const AccessibilityPoint &) = default;
};

struct AccessibilitySize {
  double width = 0;
  double height = 0;
  friend bool operator==(const AccessibilitySize &, const AccessibilitySize &) = default;
};

struct AccessibilityRect {
  AccessibilityPoint origin;
  AccessibilitySize size;
  friend bool operator==(const AccessibilityRect &, const AccessibilityRect &) = default;
};

// The rectangle with negative sizes turned around, as the platform's
// geometry functions read every rectangle.
inline AccessibilityRect standardized(AccessibilityRect rect) {
  if (rect.size.width < 0) {
    rect.origin.x += rect.size.width;
    rect.size.width = -rect.size.width;
  }
  if (rect.size.height < 0) {
    rect.origin.y += rect.size.height;
    rect.size.height = -rect.size.height;
  }
  return rect;
}

struct AccessibilityRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  friend bool operator==(const AccessibilityRange &, const AccessibilityRange &) = default;
};

// The error a batched read reports in place of an attribute it could not
// deliver (a packed value of the error type).
struct AccessibilityReadError {
  std::int32_t code = 0;
  friend bool operator==(const AccessibilityReadError &, const AccessibilityReadError &) = default;
};

// A packed geometric value (point, size, rectangle, range) or an error.
struct AccessibilityPackedValue {
  // The platform's type codes of packed values.
  enum class Type : std::int32_t { point = 1, size = 2, rect = 3, range = 4, error = 5 };

  std::variant<AccessibilityPoint, AccessibilitySize, AccessibilityRect, AccessibilityRange,
               AccessibilityReadError>
      value;

  Type type() const;
  std::optional<AccessibilityPoint> point() const;
  std::optional<AccessibilitySize> size() const;
  friend bool operator==(const AccessibilityPackedValue &, const AccessibilityPackedValue &) =
      default;
};

// A URL as an attribute value, kept as its absolute text.
struct AccessibilityURL {
  std::string absoluteText;
  friend bool operator==(const AccessibilityURL &, const AccessibilityURL &) = default;
};

// The null object, which batched reads may report for a name.
struct AccessibilityNull {
  friend bool operator==(const AccessibilityNull &, const AccessibilityNull &) = default;
};

// A value the host never interprets (a dictionary, attributed text, a date),
// kept with a word saying what it was.
struct AccessibilityOpaqueValue {
  std::string kind;
  friend bool operator==(const AccessibilityOpaqueValue &, const AccessibilityOpaqueValue &) =
      default;
};

// One attribute value, of whatever type the application reported.
struct AccessibilityValue {
  using List = std::vector<AccessibilityValue>;
  std::variant<AccessibilityNull, bool, double, std::string, AccessibilityURL,
               AccessibilityElement, AccessibilityPackedValue, List, AccessibilityOpaqueValue>
      value;

  AccessibilityValue() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, AccessibilityValue>)
  AccessibilityValue(T &&v) : value(std::forward<T>(v)) {}
  AccessibilityValue(const char *text) : value(std::string(text)) {}
  AccessibilityValue(int number) : value(static_cast<double>(number)) {}
  static AccessibilityValue elements(const std::vector<AccessibilityElement> &elements);

  bool isNull() const { return std::holds_alternative<AccessibilityNull>(value); }
  const std::string *text() const { return std::get_if<std::string>(&value); }
  // A platform boolean, or a number whose value is exactly 0 or 1.
  std::optional<bool> boolean() const;
  const double *number() const { return std::get_if<double>(&value); }
  const AccessibilityURL *url() const { return std::get_if<AccessibilityURL>(&value); }
  const AccessibilityElement *element() const { return std::get_if<AccessibilityElement>(&value); }
  const AccessibilityPackedValue *packed() const {
    return std::get_if<AccessibilityPackedValue>(&value);
  }
  const List *list() const { return std::get_if<List>(&value); }
  // A list whose every entry is an element.
  std::optional<std::vector<AccessibilityElement>> elementList() const;
  // A packed value of the error type.
  bool isReadError() const;
};

bool operator==(const AccessibilityValue &a, const AccessibilityValue &b);

using AccessibilityNotificationHandler =
    std::function<void(const AccessibilityElement &element, std::string_view notification)>;

class AccessibilityService {
public:
  virtual ~AccessibilityService() = default;

  // Whether the host process may use Accessibility at all; never prompts.
  virtual bool isProcessTrusted() = 0;
  // The same check, but when the process is not trusted the system shows
  // its own prompt, which leads the user to grant it.
  virtual bool isProcessTrustedWithPrompt() = 0;

  // The application element of a process. It is made for any identifier;
  // whether it answers shows only when it is read.
  virtual AccessibilityElement applicationElement(pid_t processIdentifier) = 0;

  // One attribute; none when the call fails or the attribute has no value.
  virtual std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement &element,
                                                               std::string_view attribute) = 0;
  // Several attributes in one call. On success the list has one entry per
  // name, in order; a name that could not be read gives the null object or a
  // read error in its place. None when the call as a whole fails.
  virtual std::optional<std::vector<AccessibilityValue>>
  copyMultipleAttributeValues(const AccessibilityElement &element,
                              const std::vector<std::string> &attributes) = 0;
  // The number of values of a list attribute; none when the call fails.
  virtual std::optional<std::int64_t> attributeValueCount(const AccessibilityElement &element,
                                                          std::string_view attribute) = 0;
  // At most `maximumCount` values of a list attribute from `index` on.
  virtual std::optional<AccessibilityValue> copyAttributeValues(const AccessibilityElement &element,
                                                                std::string_view attribute,
                                                                std::int64_t index,
                                                                std::int64_t maximumCount) = 0;
  // Whether the attribute can be written; none when the query fails.
  virtual std::optional<bool> isAttributeSettable(const AccessibilityElement &element,
                                                  std::string_view attribute) = 0;
  // True when the application accepted the write.
  virtual bool setAttributeValue(const AccessibilityElement &element, std::string_view attribute,
                                 const AccessibilityValue &value) = 0;
  // The names of the element's actions (texts, normally); none when the call
  // fails or returns no list.
  virtual std::optional<AccessibilityValue> copyActionNames(const AccessibilityElement &element) = 0;
  // True when the application performed the action.
  virtual bool performAction(const AccessibilityElement &element, std::string_view action) = 0;

  // Calls `handler` on the main executor whenever the element posts
  // `notification`, until the subscription goes away.
  virtual Subscription observe(const AccessibilityElement &element,
                                            std::string_view notification,
                                            AccessibilityNotificationHandler handler) = 0;
};

} // namespace vesk::platform

template <>
struct std::hash<vesk::platform::AccessibilityElement> {
  std::size_t operator()(const vesk::platform::AccessibilityElement &element) const noexcept {
    return std::hash<std::uint64_t>()(element.identity());
  }
};
