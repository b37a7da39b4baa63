/*
 * Answers accessibility reads and writes for X applications and their top-level windows out of one
 * shared X11ClientWindows. An element holds a process id and perhaps a window id, and whether the
 * window id is there decides which attributes it answers. Callers start from applicationElement,
 * read a focused, main or listed window from it, and pass that element back to read its frame or
 * to move, resize, minimise or activate it. The element caches no window state, so reads ask
 * windows_ again.
 */
#include "platform/accessibility/X11WindowAccessibility.h"

#include <algorithm>

namespace vesk::platform {

namespace {

// An application is known by its process, a window by its X id; the two
// kinds never share an identity.
class X11ElementObject final : public AccessibilityElementObject {
public:
  // X ids are 32 bits wide, so bit 32 is free to mark applications. Process 1 becomes 4294967297,
  // while window 1 stays 1.
  static constexpr std::uint64_t applicationTag = std::uint64_t{1} << 32;

  X11ElementObject(pid_t processIdentifier, std::optional<xcb_window_t> window)
      : processIdentifier_(processIdentifier), window_(window) {}

  std::uint64_t identity() const override {
    if (window_)
      return *window_;
    // The cast keeps the process id in the low 32 bits, so a negative one cannot spread its sign
    // over the upper half.
    return applicationTag | static_cast<std::uint32_t>(processIdentifier_);
  }
  pid_t processIdentifier() const { return processIdentifier_; }
  std::optional<xcb_window_t> window() const { return window_; }

private:
  pid_t processIdentifier_;
  std::optional<xcb_window_t> window_;
};

const X11ElementObject *x11Object(const AccessibilityElement &element) {
  // Gives null for an element that another backend made, and the callers test for that before they
  // use the object.
  return dynamic_cast<const X11ElementObject *>(&element.object());
}

} // namespace

X11WindowAccessibility::X11WindowAccessibility(std::shared_ptr<X11ClientWindows> windows,
                                               std::function<bool()> trusted)
    : windows_(std::move(windows)), trusted_(std::move(trusted)) {}

bool X11WindowAccessibility::isProcessTrusted() { return trusted_ && trusted_(); }

bool X11WindowAccessibility::isProcessTrustedWithPrompt() { return isProcessTrusted(); }

AccessibilityElement X11WindowAccessibility::applicationElement(pid_t processIdentifier) {
  return AccessibilityElement(std::make_shared<X11ElementObject>(processIdentifier, std::nullopt));
}

AccessibilityElement X11WindowAccessibility::windowElement(xcb_window_t window) const {
  // A window whose process is unknown carries process id 0. Lookups by process are made for
  // application elements alone, which have no window id, so the 0 is not looked up.
  return AccessibilityElement(
      std::make_shared<X11ElementObject>(windows_->processOf(window).value_or(0), window));
}

std::optional<xcb_window_t> X11WindowAccessibility::windowOf(const AccessibilityElement &element) {
  const auto *object = x11Object(element);
  return object ? object->window() : std::nullopt;
}

std::optional<std::vector<AccessibilityElement>>
X11WindowAccessibility::windowList(const AccessibilityElement &element) {
  const auto *object = x11Object(element);
  // A window element has no windows of its own, so it gives none just as a foreign element does.
  if (!object || object->window())
    return std::nullopt;
  auto application = windows_->application(object->processIdentifier());
  // An unknown or ended process gives none, whereas a running one without windows gives an empty
  // list. attributeValueCount passes the difference on as none against 0.
  if (!application || application->isTerminated)
    return std::nullopt;
  std::vector<AccessibilityElement> elements;
  for (xcb_window_t window : windows_->windows(object->processIdentifier()))
    elements.push_back(windowElement(window));
  return elements;
}

std::optional<AccessibilityValue> X11WindowAccessibility::copyAttributeValue(const AccessibilityElement &element,
                                                                             std::string_view attribute) {
  const auto *object = x11Object(element);
  if (!object)
    return std::nullopt;
  if (!object->window()) {
    pid_t pid = object->processIdentifier();
    auto application = windows_->application(pid);
    if (!application || application->isTerminated)
      return std::nullopt;
    if (attribute == "AXRole")
      return AccessibilityValue("AXApplication");
    // Stays empty for an attribute that is not handled below, so an unknown name and a missing
    // window both end in the none after the chain.
    std::optional<xcb_window_t> window;
    if (attribute == "AXFocusedWindow")
      window = windows_->focusedWindow(pid);
    else if (attribute == "AXMainWindow")
      window = windows_->mainWindow(pid);
    else if (attribute == "AXWindows")
      return AccessibilityValue::elements(*windowList(element));
    if (window)
      return AccessibilityValue(windowElement(*window));
    return std::nullopt;
  }
  xcb_window_t window = *object->window();
  // The role is constant, so the managed check is what makes a closed window stop answering
  // instead of still calling itself a window.
  if (attribute == "AXRole")
    return windows_->isManaged(window) ? std::optional<AccessibilityValue>("AXWindow") : std::nullopt;
  if (attribute == "AXSubrole")
    return windows_->isManaged(window) ? std::optional<AccessibilityValue>("AXStandardWindow") : std::nullopt;
  if (attribute == "AXMinimized") {
    if (auto minimized = windows_->isMinimized(window))
      return AccessibilityValue(*minimized);
    return std::nullopt;
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    auto frame = windows_->frame(window);
    if (!frame)
      return std::nullopt;
    if (attribute == "AXPosition")
      return AccessibilityValue(AccessibilityPackedValue{AccessibilityPoint{frame->x, frame->y}});
    return AccessibilityValue(AccessibilityPackedValue{AccessibilitySize{frame->width, frame->height}});
  }
  return std::nullopt;
}

std::optional<std::vector<AccessibilityValue>>
X11WindowAccessibility::copyMultipleAttributeValues(const AccessibilityElement &element,
                                                    const std::vector<std::string> &attributes) {
  if (!x11Object(element))
    return std::nullopt;
  std::vector<AccessibilityValue> values;
  values.reserve(attributes.size());
  // A failed read becomes the null object, which keeps entry i of the result on name i. The call
  // as a whole fails just for an element of another backend.
  for (const auto &attribute : attributes)
    values.push_back(copyAttributeValue(element, attribute).value_or(AccessibilityValue(AccessibilityNull{})));
  return values;
}

std::optional<std::int64_t> X11WindowAccessibility::attributeValueCount(const AccessibilityElement &element,
                                                                        std::string_view attribute) {
  if (attribute != "AXWindows")
    return std::nullopt;
  auto list = windowList(element);
  if (!list)
    return std::nullopt;
  return static_cast<std::int64_t>(list->size());
}

std::optional<AccessibilityValue> X11WindowAccessibility::copyAttributeValues(const AccessibilityElement &element,
                                                                              std::string_view attribute,
                                                                              std::int64_t index,
                                                                              std::int64_t maximumCount) {
  if (attribute != "AXWindows" || index < 0 || maximumCount < 0)
    return std::nullopt;
  auto list = windowList(element);
  if (!list)
    return std::nullopt;
  auto size = static_cast<std::int64_t>(list->size());
  // Clamping makes a start past the end an empty list, not a failure. With 3 windows, index 2 and
  // a maximum of 5 give first 2 and last 3, so one element; index 9 gives first and last 3, so
  // none of them.
  auto first = std::min(index, size);
  auto last = std::min(size, first + maximumCount);
  return AccessibilityValue::elements(std::vector<AccessibilityElement>(list->begin() + first, list->begin() + last));
}

std::optional<bool> X11WindowAccessibility::isAttributeSettable(const AccessibilityElement &element,
                                                                std::string_view attribute) {
  auto window = windowOf(element);
  // Application elements and windows that are not managed answer false, a definite no. None is
  // kept for elements of another backend, where the question cannot be asked.
  if (!window || !windows_->isManaged(*window))
    return x11Object(element) ? std::optional<bool>(false) : std::nullopt;
  return attribute == "AXPosition" || attribute == "AXSize" || attribute == "AXMinimized";
}

bool X11WindowAccessibility::setAttributeValue(const AccessibilityElement &element, std::string_view attribute,
                                               const AccessibilityValue &value) {
  auto window = windowOf(element);
  if (!window)
    return false;
  const AccessibilityPackedValue *packed = value.packed();
  if (attribute == "AXPosition") {
    auto point = packed ? packed->point() : std::nullopt;
    // A value that is not a packed point ends here as false, before any request to move the
    // window.
    return point && windows_->moveWindow(*window, point->x, point->y);
  }
  if (attribute == "AXSize") {
    auto size = packed ? packed->size() : std::nullopt;
    return size && windows_->resizeWindow(*window, size->width, size->height);
  }
  if (attribute == "AXMinimized") {
    auto minimize = value.boolean();
    // boolean() also accepts the numbers 0 and 1. Anything else is refused here, so that a value
    // of the wrong type neither minimises nor activates the window.
    if (!minimize)
      return false;
    return *minimize ? windows_->minimizeWindow(*window) : windows_->activateWindow(*window);
  }
  return false;
}

std::optional<AccessibilityValue> X11WindowAccessibility::copyActionNames(const AccessibilityElement &) {
  return std::nullopt;
}

bool X11WindowAccessibility::performAction(const AccessibilityElement &, std::string_view) { return false; }

Subscription X11WindowAccessibility::observe(const AccessibilityElement &, std::string_view,
                                             AccessibilityNotificationHandler) {
  // The handler is dropped and the subscription returned is not active, so a caller must not wait
  // for a notification.
  return Subscription();
}

} // namespace vesk::platform
