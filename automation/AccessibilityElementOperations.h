#pragma once

// The element operations over the Accessibility service: small, stateless,
// and silent on failure (an absent result, false or an empty list), because
// the integrations call them from many places and decide themselves what a
// missing answer means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

using platform::AccessibilityElement;
using platform::AccessibilityService;
using platform::AccessibilityValue;

// The value as the requested type, or none when it has another type. A
// boolean accepts a platform boolean or a number that is exactly 0 or 1;
// AccessibilityValue itself accepts anything.
template <class T>
std::optional<T> accessibilityValueAs(const AccessibilityValue &value) {
  if constexpr (std::is_same_v<T, AccessibilityValue>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.boolean();
  } else if constexpr (std::is_same_v<T, std::vector<AccessibilityElement>>) {
    return value.elementList();
  } else {
    if (const T *typed = std::get_if<T>(&value.value))
      return *typed;
    return std::nullopt;
  }
}

AccessibilityElement accessibilityApplicationElement(AccessibilityService &accessibility,
                                                     std::int32_t processIdentifier);
// The element's "AXParent"; none at the top or when it cannot be read.
std::optional<AccessibilityElement> accessibilityParent(AccessibilityService &accessibility,
                                                        const AccessibilityElement &element);

// The attribute when it can be read and has the requested type.
template <class T>
std::optional<T> accessibilityAttributeValue(AccessibilityService &accessibility,
                                             std::string_view attribute,
                                             const AccessibilityElement &element) {
  auto value = accessibility.copyAttributeValue(element, attribute);
  if (!value)
    return std::nullopt;
  return accessibilityValueAs<T>(*value);
}

bool setAccessibilityAttributeValue(AccessibilityService &accessibility, std::string_view attribute,
                                    const AccessibilityValue &value,
                                    const AccessibilityElement &element);
bool performAccessibilityAction(AccessibilityService &accessibility, std::string_view action,
                                const AccessibilityElement &element);
// True only when the query succeeds and reports the attribute settable.
bool isAccessibilityAttributeSettable(AccessibilityService &accessibility,
                                      std::string_view attribute,
                                      const AccessibilityElement &element);
// Empty when the call fails or does not return a list of texts.
std::vector<std::string> accessibilityActionNames(AccessibilityService &accessibility,
                                                  const AccessibilityElement &element);

// The action names in a value, when it is a list of texts.
std::optional<std::vector<std::string>> accessibilityTextList(const AccessibilityValue &value);

// How the geometry, children and title helpers reach one element's
// attributes: straight through the service, or through a semantic node,
// which caches and counts every read. The helpers' rules live once, over
// this reader, whichever path the reads take.
class AccessibilityAttributeReader {
public:
  virtual ~AccessibilityAttributeReader() = default;
  // None when the attribute is missing or cannot be read.
  virtual std::optional<AccessibilityValue> read(std::string_view attribute) = 0;
  // The number of values of a list attribute; none when the call fails.
  virtual std::optional<std::int64_t> count(std::string_view attribute) = 0;
  // One ranged copy of a list attribute; none when the copy fails or does
  // not give a list of elements.
  virtual std::optional<std::vector<AccessibilityElement>>
  elements(std::string_view attribute, std::int64_t index, std::int64_t maximumCount) = 0;
};

// The element's frame in screen points from "AXPosition" (a packed point)
// and "AXSize" (a packed size); none when either is missing or of another
// kind. The size is not read when the position is missing.
std::optional<platform::AccessibilityRect> accessibilityFrame(AccessibilityAttributeReader &reader);
std::optional<platform::AccessibilityRect> accessibilityFrame(AccessibilityService &accessibility,
                                                             const AccessibilityElement &element);

// At most `limit` first children, in their Accessibility order: a count of
// "AXChildren", then one ranged copy from index 0 of at most that many.
// Only that range crosses from the other application, never the whole
// list. Empty for a limit below 1, a failed or zero count, or a copy that
// fails or holds anything but elements.
std::vector<AccessibilityElement> accessibilityChildren(AccessibilityAttributeReader &reader,
                                                        std::int64_t limit);
std::vector<AccessibilityElement> accessibilityChildren(AccessibilityService &accessibility,
                                                        const AccessibilityElement &element,
                                                        std::int64_t limit);

// The first of "AXTitle", "AXDescription" and "AXValue" that is text with
// something besides white space, trimmed and with every run of white space
// (no-break spaces included) made one space. A value that is not text counts
// as empty, so a numeric "AXValue" gives no title.
std::optional<std::string> accessibilityTitle(AccessibilityAttributeReader &reader);
std::optional<std::string> accessibilityTitle(AccessibilityService &accessibility,
                                              const AccessibilityElement &element);

} // namespace vesk::automation
