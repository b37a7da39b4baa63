// The joystick's window actions: tile, maximise, restore and minimise the
// frontmost window through Accessibility.

#include "clients/mac/MacJoystickController.h"

#include <algorithm>
#include <functional>

#include "automation/AccessibilityElementOperations.h"
#include "core/Error.h"

namespace vesk::clients {

using domain::ControllerActionFailure;
using domain::MacWindowAction;
using platform::AccessibilityRect;

namespace {

// A rectangle in the platform's bottom-left coordinates, turned into
// Accessibility coordinates below a primary display of height
// `primaryHeight`: x stays, and the top edge becomes the distance from the
// primary display's top.
AccessibilityRect accessibilityRect(const platform::ScreenRect &rect, double primaryHeight) {
  return AccessibilityRect{{rect.x, primaryHeight - rect.maxY()}, {rect.width, rect.height}};
}

// The platform's point-in-rectangle test: the minimum edges are inside, the
// maximum edges outside, so a point on the border between two screens
// belongs to one of them only.
bool containsPoint(const AccessibilityRect &rect, double x, double y) {
  return x >= rect.origin.x && x < rect.origin.x + rect.size.width && y >= rect.origin.y &&
         y < rect.origin.y + rect.size.height;
}

double intersectionArea(const AccessibilityRect &a, const AccessibilityRect &b) {
  double width = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width) -
                 std::max(a.origin.x, b.origin.x);
  double height = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height) -
                  std::max(a.origin.y, b.origin.y);
  return std::max(width, 0.0) * std::max(height, 0.0);
}

} // namespace

std::size_t WindowIdentityHash::operator()(const WindowIdentity &identity) const noexcept {
  std::size_t seed = std::hash<std::int32_t>()(identity.processIdentifier);
  return seed ^ (identity.elementHash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::optional<AccessibilityRect> chooseScreen(const std::vector<platform::Screen> &screens,
                                              const AccessibilityRect &window) {
  if (screens.empty())
    return std::nullopt;
  double primaryHeight = screens.front().frame.height;
  double centreX = window.origin.x + window.size.width / 2;
  double centreY = window.origin.y + window.size.height / 2;

  for (const auto &screen : screens)
    if (containsPoint(accessibilityRect(screen.frame, primaryHeight), centreX, centreY))
      return accessibilityRect(screen.visibleFrame, primaryHeight);

  const platform::Screen *best = &screens.front();
  double bestArea = intersectionArea(accessibilityRect(best->frame, primaryHeight), window);
  for (const auto &screen : screens) {
    double area = intersectionArea(accessibilityRect(screen.frame, primaryHeight), window);
    if (area > bestArea) {
      best = &screen;
      bestArea = area;
    }
  }
  return accessibilityRect(best->visibleFrame, primaryHeight);
}

std::optional<AccessibilityRect> tiledFrame(MacWindowAction action, const AccessibilityRect &visible) {
  double halfWidth = visible.size.width * 0.5;
  switch (action) {
  case MacWindowAction::tileLeft:
    return AccessibilityRect{visible.origin, {halfWidth, visible.size.height}};
  case MacWindowAction::tileRight:
    return AccessibilityRect{{visible.origin.x + halfWidth, visible.origin.y},
                             {halfWidth, visible.size.height}};
  case MacWindowAction::maximize:
    return visible;
  case MacWindowAction::restore:
  case MacWindowAction::minimize:
    break;
  }
  return std::nullopt;
}

std::optional<WindowTarget> MacJoystickController::targetWindow() {
  auto application = workspace_.frontmostApplication();
  if (!application || application->isTerminated)
    return std::nullopt;
  auto element = automation::accessibilityApplicationElement(accessibility_,
                                                             application->processIdentifier);
  auto window = automation::accessibilityAttributeValue<platform::AccessibilityElement>(
      accessibility_, "AXFocusedWindow", element);
  if (!window)
    window = automation::accessibilityAttributeValue<platform::AccessibilityElement>(
        accessibility_, "AXMainWindow", element);
  if (!window)
    return std::nullopt;
  auto frame = automation::accessibilityFrame(accessibility_, *window);
  if (!frame)
    return std::nullopt;
  auto visibleFrame = chooseScreen(screens_.screens(), *frame);
  if (!visibleFrame)
    return std::nullopt;
  WindowIdentity identity{application->processIdentifier,
                          std::hash<platform::AccessibilityElement>()(*window)};
  return WindowTarget{identity, *window, *frame, *visibleFrame};
}

bool MacJoystickController::applyFrame(const AccessibilityRect &frame,
                                       const platform::AccessibilityElement &window) {
  platform::AccessibilityValue position(platform::AccessibilityPackedValue{frame.origin});
  platform::AccessibilityValue size(platform::AccessibilityPackedValue{frame.size});
  if (!automation::setAccessibilityAttributeValue(accessibility_, "AXPosition", position, window))
    return false;
  return automation::setAccessibilityAttributeValue(accessibility_, "AXSize", size, window);
}

MacControlResult MacJoystickController::performWindowAction(MacWindowAction action) {
  unansweredShortcut_.reset();
  auto target = targetWindow();
  if (!target) {
    // A window in front that the desktop does not name cannot be acted on,
    // and the answer says why: none is named, or the application named in
    // front (through the accessibility bus) has no X window.
    auto frontmost = workspace_.frontmostApplication();
    auto xWindows = [&] {
      auto count = accessibility_.attributeValueCount(
          automation::accessibilityApplicationElement(accessibility_, frontmost->processIdentifier), "AXWindows");
      return count.value_or(0);
    };
    if (auto untold = workspace_.untoldWindows(); untold && (!frontmost || xWindows() == 0)) {
      if (windowShortcuts_)
        return performWindowShortcut(action, frontmost ? frontmost->processIdentifier : 0);
      return core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                        core::notAvailableSentence("Window actions",
                                                   *untold + "; the window in front is not an X window"));
    }
    return core::fail(ControllerActionFailure::focusedApplicationUnavailable);
  }

  bool applied = false;
  switch (action) {
  case MacWindowAction::restore: {
    auto saved = savedWindowFrames_.find(target->identity);
    if (saved == savedWindowFrames_.end())
      return core::fail(ControllerActionFailure::focusedApplicationUnavailable);
    AccessibilityRect frame = saved->second;
    savedWindowFrames_.erase(saved);
    applied = applyFrame(frame, target->window);
    break;
  }
  case MacWindowAction::minimize:
    applied = automation::setAccessibilityAttributeValue(accessibility_, "AXMinimized", true,
                                                         target->window);
    break;
  case MacWindowAction::tileLeft:
  case MacWindowAction::tileRight:
  case MacWindowAction::maximize:
    // Only the first of a run of tiles saves, so restore goes back to the
    // frame from before all of them.
    savedWindowFrames_.try_emplace(target->identity, target->frame);
    applied = applyFrame(*tiledFrame(action, target->visibleFrame), target->window);
    break;
  }
  if (!applied)
    return core::fail(ControllerActionFailure::internalFailure);
  return {};
}

std::optional<std::string> MacJoystickController::namedFrontWindow(pid_t process) {
  if (!frontWindows_ || process <= 0)
    return std::nullopt;
  auto front = frontWindows_->lastRead();
  if (!front || front->processIdentifier != process || front->window.empty())
    return std::nullopt;
  return front->window;
}

MacControlResult MacJoystickController::performWindowShortcut(MacWindowAction action, pid_t process) {
  using platform::WindowShortcut;
  // What the window holds of earlier shortcuts, where the reader names it;
  // a window it does not name may be any of several, and keeps nothing.
  const auto window = namedFrontWindow(process);
  const auto sent = window ? shortcutsSent_.find(*window) : shortcutsSent_.end();
  const bool again = sent != shortcutsSent_.end() && sent->second == action;
  WindowShortcut shortcut = WindowShortcut::minimize;
  switch (action) {
  case MacWindowAction::tileLeft:
    shortcut = WindowShortcut::tileLeft;
    break;
  case MacWindowAction::tileRight:
    shortcut = WindowShortcut::tileRight;
    break;
  case MacWindowAction::maximize:
    shortcut = WindowShortcut::maximize;
    break;
  case MacWindowAction::restore:
    // Nothing tiled or maximised to restore: GNOME's restore would still
    // make the window smaller.
    if (!window)
      return core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                        std::string("Nothing tiled or maximised is known on the window in front: its application "
                                    "does not tell the host which of its windows it is"));
    if (sent == shortcutsSent_.end())
      return core::fail(ControllerActionFailure::focusedApplicationUnavailable);
    shortcut = WindowShortcut::unmaximize;
    break;
  case MacWindowAction::minimize:
    break;
  }
  // GNOME's tiles toggle: the same one again would untile the window.
  if (again)
    return {};
  auto accelerator = windowShortcuts_(shortcut);
  if (!accelerator)
    return core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                      core::notAvailableSentence("Window actions", accelerator.error()));
  std::uint64_t flags = 0;
  using namespace platform::acceleratorModifiers;
  if (accelerator->modifiers & shift)
    flags |= platform::eventFlags::shift;
  if (accelerator->modifiers & control)
    flags |= platform::eventFlags::control;
  if (accelerator->modifiers & alt)
    flags |= platform::eventFlags::alternate;
  if (accelerator->modifiers & super)
    flags |= platform::eventFlags::super;
  if (!effects_.postChord || !effects_.postChord(accelerator->keyCode, flags))
    return core::fail(ControllerActionFailure::keyEventUnavailable);
  // Recorded once the desktop took the chord (windowShortcutAnswered).
  if (window) {
    switch (action) {
    case MacWindowAction::tileLeft:
    case MacWindowAction::tileRight:
    case MacWindowAction::maximize:
      unansweredShortcut_ = WindowShortcutRecord{*window, action};
      break;
    case MacWindowAction::restore:
      unansweredShortcut_ = WindowShortcutRecord{*window, std::nullopt};
      break;
    case MacWindowAction::minimize:
      break;
    }
  }
  return {};
}

std::optional<MacJoystickController::WindowShortcutRecord> MacJoystickController::takeWindowShortcutRecord() {
  auto record = std::move(unansweredShortcut_);
  unansweredShortcut_.reset();
  return record;
}

void MacJoystickController::windowShortcutAnswered(const WindowShortcutRecord &record, bool taken) {
  if (!taken || !record.action) {
    shortcutsSent_.erase(record.window);
    return;
  }
  if (shortcutsSent_.size() >= maximumShortcutRecords && !shortcutsSent_.contains(record.window))
    shortcutsSent_.clear();
  shortcutsSent_[record.window] = *record.action;
}

} // namespace vesk::clients
