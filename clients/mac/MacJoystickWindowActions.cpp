// The joystick's window actions: tile, maximise, restore and minimise the
// window in front, read now, through Accessibility or the desktop's own
// shortcuts.

#include "clients/mac/MacJoystickController.h"

#include <algorithm>
#include <functional>

#include "automation/AccessibilityElementOperations.h"
#include "core/Error.h"
#include "clients/mac/MacKeyPresses.h"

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

std::optional<WindowTarget> MacJoystickController::targetWindow(pid_t process) {
  auto element = automation::accessibilityApplicationElement(accessibility_, process);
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
  WindowIdentity identity{process, std::hash<platform::AccessibilityElement>()(*window)};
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

namespace {

// What a restore answers where nothing tiled or maximised is known on the
// window in front (that a window is in front is true).
const std::string nothingToRestore = "Nothing tiled or maximised is known on the window in front";

} // namespace

void MacJoystickController::performWindowAction(MacWindowAction action, ActionDone done) {
  // Decided on a reading begun now: a window that came forward a moment
  // ago (another client's click, a window closing) is the one acted on.
  workspace_.readFront([this, alive = std::weak_ptr<bool>(alive_), action,
                        done = std::move(done)](const platform::FrontReading &reading) mutable {
    if (!alive.expired())
      actOnWindow(action, reading, std::move(done));
  });
}

void MacJoystickController::actOnWindow(MacWindowAction action, const platform::FrontReading &reading,
                                        ActionDone done) {
  using Kind = platform::FrontReading::Kind;
  if (reading.kind == Kind::cannotBeTold)
    return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                           frontCannotBeToldSentence(reading.why)),
                std::nullopt);
  if (reading.kind == Kind::nothing || (reading.application && reading.application->isTerminated))
    return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable), std::nullopt);
  noteKeySeries(reading.keySeries);
  auto target = reading.application ? targetWindow(reading.application->processIdentifier) : std::nullopt;
  if (!target) {
    // A window in front that the desktop does not tell (no X window of the
    // application named in front, or no application named) is acted on by
    // the desktop's own shortcuts, or says why it cannot be.
    auto xWindows = [&] {
      auto count = accessibility_.attributeValueCount(
          automation::accessibilityApplicationElement(accessibility_, reading.application->processIdentifier),
          "AXWindows");
      return count.value_or(0);
    };
    if (auto untold = workspace_.untoldWindows(); untold && (!reading.application || xWindows() == 0)) {
      if (!windowShortcuts_)
        return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                               core::notAvailableSentence("Window actions",
                                                          *untold + "; the window in front is not an X window")),
                    std::nullopt);
      // A window whose chord is unanswered yet: decided once it is, on a
      // reading begun then (another window may have come forward since).
      if (!reading.window.empty())
        if (auto waiting = unanswered_.find(reading.window); waiting != unanswered_.end()) {
          waiting->second->waiting.push_back([this, action, done = std::move(done)]() mutable {
            performWindowAction(action, std::move(done));
          });
          return;
        }
      return performWindowShortcut(action, reading.window, std::move(done));
    }
    return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable), std::nullopt);
  }

  bool applied = false;
  switch (action) {
  case MacWindowAction::restore: {
    auto saved = savedWindowFrames_.find(target->identity);
    if (saved == savedWindowFrames_.end())
      return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable, nothingToRestore),
                  std::nullopt);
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
    return done(core::fail(ControllerActionFailure::internalFailure), std::nullopt);
  done({}, std::nullopt);
}

void MacJoystickController::performWindowShortcut(MacWindowAction action, const std::string &window,
                                                  ActionDone done) {
  using platform::WindowShortcut;
  // What the window holds of earlier shortcuts, where it has a key; a
  // window without one may be any of several, and keeps nothing.
  const auto sent = window.empty() ? shortcutsSent_.end() : shortcutsSent_.find(window);
  const bool again = sent != shortcutsSent_.end() && sent->second.action == action;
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
    if (window.empty())
      return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                             nothingToRestore + ": its application does not tell the host which of its windows it is"),
                  std::nullopt);
    if (sent == shortcutsSent_.end())
      return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable, nothingToRestore),
                  std::nullopt);
    shortcut = WindowShortcut::unmaximize;
    break;
  case MacWindowAction::minimize:
    break;
  }
  // GNOME's tiles toggle: the same one again would untile the window.
  if (again)
    return done({}, std::nullopt);
  auto accelerator = windowShortcuts_(shortcut);
  if (!accelerator)
    return done(core::fail(ControllerActionFailure::focusedApplicationUnavailable,
                           core::notAvailableSentence("Window actions", accelerator.error())),
                std::nullopt);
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
    return done(core::fail(ControllerActionFailure::keyEventUnavailable), std::nullopt);
  // Recorded once the desktop took the chord (windowShortcutAnswered);
  // until then the window's next actions wait.
  std::optional<WindowShortcutRecord> record;
  if (!window.empty() && action != MacWindowAction::minimize) {
    record = WindowShortcutRecord{window, action == MacWindowAction::restore ? std::nullopt
                                                                             : std::optional<MacWindowAction>(action)};
    auto &waiting = unanswered_[window];
    if (!waiting)
      waiting = std::make_unique<Unanswered>();
  }
  done({}, std::move(record));
}

void MacJoystickController::windowShortcutAnswered(const WindowShortcutRecord &record, bool taken) {
  if (!taken || !record.action)
    shortcutsSent_.erase(record.window);
  else
    keepShortcutRecord(record.window, *record.action);
  releaseWindow(record.window);
}

void MacJoystickController::keepShortcutRecord(const std::string &window, MacWindowAction action) {
  if (shortcutsSent_.size() >= maximumShortcutRecords && !shortcutsSent_.contains(window))
    shortcutsSent_.erase(std::min_element(shortcutsSent_.begin(), shortcutsSent_.end(), [](const auto &a, const auto &b) {
      return a.second.written < b.second.written;
    }));
  shortcutsSent_[window] = ShortcutRecord{action, ++recordsWritten_};
}

void MacJoystickController::noteKeySeries(std::uint64_t series) {
  // A new series's keys may repeat an old one's for another window.
  if (series <= keySeries_)
    return;
  keySeries_ = series;
  shortcutsSent_.clear();
}

void MacJoystickController::releaseWindow(const std::string &window) {
  auto found = unanswered_.find(window);
  if (found == unanswered_.end())
    return;
  auto waiting = std::move(found->second->waiting);
  unanswered_.erase(found);
  // Each reads the window in front again, in the order pressed: one that
  // sends a chord again holds those read after it until it is answered.
  for (auto &action : waiting)
    action();
}

} // namespace vesk::clients
