/*
 * Turns joystick input into pointer motion, scrolling, arrow keys, clicks and Return, through a
 * set of replaceable effect functions. Continuous input enters at handleRealtimeInput, which
 * checks accessibility trust, stops whatever kind of motion was running before, starts or updates
 * the requested one, and re-arms a watchdog. Repeating timers then do the work between inputs:
 * each tick reads the stored vector or the held arrow and posts one step. If input stops coming,
 * the watchdog ends the motion and lets go of the arrow key. Discrete actions enter at perform,
 * which answers through a callback and leaves the running motion state alone.
 */
#include "clients/mac/MacJoystickController.h"

#include <cmath>
#include <utility>
#include <variant>

#include "automation/InputInjector.h"

namespace vesk::clients {

using domain::ControllerActionFailure;
using domain::MacJoystickDirection;
using domain::MacJoystickVector;

namespace {

// Call-site numbers of the diagnostics, fixed so that reports stay
// comparable across builds.
constexpr std::uint32_t performUntrustedLine = 55;
constexpr std::uint32_t realtimeUntrustedLine = 77;

// macOS virtual key codes of the arrow keys; they name key positions and do not follow the enum's
// order.
std::uint16_t arrowKeyCode(MacJoystickDirection direction) {
  switch (direction) {
  case MacJoystickDirection::up:
    return 126;
  case MacJoystickDirection::right:
    return 124;
  case MacJoystickDirection::down:
    return 125;
  case MacJoystickDirection::left:
    return 123;
  }
  return 0;
}

double vectorLength(const MacJoystickVector &vector) { return std::hypot(vector.x(), vector.y()); }

MacControlResult failure(ControllerActionFailure kind) { return core::fail(kind); }

} // namespace

// The functions made here hold references to both services, so the services must outlive the
// effects and the controller that owns them. windowActionOverride is not set here.
MacJoystickEffects macJoystickEffects(platform::AccessibilityService &accessibility,
                                      platform::InputEventService &events) {
  using automation::InputInjector;
  MacJoystickEffects effects;
  effects.accessibilityTrusted = [&accessibility] { return accessibility.isProcessTrusted(); };
  effects.pointerLocation = [&events] { return InputInjector::currentPointerLocation(events); };
  effects.postPointerMotion = [&events](double dx, double dy) {
    return InputInjector::postPointerMotion(events, dx, dy);
  };
  effects.postMouseButton = [&events](bool down, platform::EventLocation point) {
    return InputInjector::postMouseButton(events, down, point.x, point.y);
  };
  effects.postScroll = [&events](std::int32_t x, std::int32_t y) {
    // Negating the most negative 32-bit value would overflow; one pixel less
    // is the same gesture.
    auto inverted = [](std::int32_t value) {
      return value == INT32_MIN ? INT32_MAX : static_cast<std::int32_t>(-value);
    };
    return InputInjector::postScrollWheel(events, inverted(x), inverted(y), true);
  };
  effects.postKey = [&events](std::uint16_t keyCode, bool down, bool autorepeat) {
    return InputInjector::postKeyEvent(events, automation::InjectedKeyStroke{keyCode}, down,
                                       autorepeat, automation::AutomationTarget::global());
  };
  // Returns false with nothing posted if either event cannot be made. Both events carry the same
  // flags, the release included.
  effects.postChord = [&events](std::uint16_t keyCode, std::uint64_t flags) {
    // Made both before either goes: a press is never left without its
    // release.
    auto down = events.createKeyboardEvent(std::nullopt, keyCode, true);
    auto up = events.createKeyboardEvent(std::nullopt, keyCode, false);
    if (!down || !up)
      return false;
    // As a keyboard makes a shortcut: the modifiers down, the key down and
    // up, the modifiers up.
    for (auto *event : {&*down, &*up}) {
      event->flags = flags;
      if (auto *key = std::get_if<platform::KeyboardEvent>(&event->body))
        key->holdsModifiers = true;
    }
    events.postToSystem(*down);
    events.postToSystem(*up);
    return true;
  };
  return effects;
}

// The timers share the executor whose clock measures the tick steps. Their callbacks capture this
// and do not keep the controller alive.
MacJoystickController::MacJoystickController(core::Executor &mainExecutor,
                                             MacJoystickEffects effects,
                                             platform::AccessibilityService &accessibility,
                                             platform::Workspace &workspace,
                                             platform::ScreenService &screens,
                                             core::Nanoseconds realtimeWatchdogInterval)
    : executor_(mainExecutor), effects_(std::move(effects)), accessibility_(accessibility),
      workspace_(workspace), screens_(screens),
      realtimeWatchdogInterval_(realtimeWatchdogInterval), pointerTimer_(mainExecutor),
      scrollTimer_(mainExecutor), arrowRepeatTimer_(mainExecutor),
      realtimeWatchdogTimer_(mainExecutor) {}

// ---- Realtime input ------------------------------------------------------

MacControlResult MacJoystickController::handleRealtimeInput(const domain::ControllerRealtimeInput &input) {
  // A release is handled ahead of the trust check, so motion stops even after accessibility trust
  // has been withdrawn.
  if (std::holds_alternative<domain::ControllerRealtimeInputJoystickRelease>(input)) {
    cancelRealtimeWatchdog();
    return stopMotion();
  }
  // Trust is asked for on every input because the user can revoke it while a motion runs; the
  // motion in progress is ended as well as the new input refused.
  if (!effects_.accessibilityTrusted()) {
    cancelRealtimeWatchdog();
    (void)stopMotion();
    logger_.log(observability::ObservabilitySeverity::error, realtimeUntrustedLine);
    return failure(ControllerActionFailure::permissionDenied);
  }

  MacControlResult result;
  if (auto *pointer = std::get_if<domain::ControllerRealtimeInputPointerVector>(&input)) {
    // A held arrow must go up before the pointer or scroll takes over, or it would keep repeating
    // alongside. If its release fails, the new motion is not started.
    result = releaseArrow(activeArrow_);
    if (result)
      result = updatePointerMotion(pointer->_0);
  } else if (auto *scroll = std::get_if<domain::ControllerRealtimeInputScrollVector>(&input)) {
    result = releaseArrow(activeArrow_);
    if (result)
      updateScrollMotion(scroll->_0);
  } else if (auto *arrow = std::get_if<domain::ControllerRealtimeInputArrowDirection>(&input)) {
    // Pointer and scroll stop on every arrow input, even one repeating the direction already held.
    stopPointer();
    stopScroll();
    result = updateArrowDirection(arrow->_0);
  } else {
    // Brightness and volume have routes of their own; reaching the joystick
    // they are a routing fault, and the motions stay as they were.
    return failure(ControllerActionFailure::internalFailure);
  }

  // A failed input leaves nothing running: a vector stored before the failure was found is cleared
  // here too.
  if (!result) {
    cancelRealtimeWatchdog();
    (void)stopMotion();
    return result;
  }
  // Each accepted input restarts the full interval, so a motion lasts as long as inputs keep
  // arriving closer together than that.
  armRealtimeWatchdog();
  return result;
}

// Goes through handleRealtimeInput, so these motions get the same trust check and watchdog. Any
// motion other than pointer scrolls.
MacControlResult MacJoystickController::move(ClientJoystickMotion motion, const domain::MacJoystickVector &vector) {
  if (motion == ClientJoystickMotion::pointer)
    return handleRealtimeInput(domain::ControllerRealtimeInputPointerVector{vector});
  return handleRealtimeInput(domain::ControllerRealtimeInputScrollVector{vector});
}

void MacJoystickController::cancelRealtimeWatchdog() {
  // The new number makes an expiry armed earlier a no-op, should its callback still run after the
  // cancel.
  ++realtimeGeneration_;
  realtimeWatchdogTimer_.cancel();
}

MacControlResult MacJoystickController::stopMotion() {
  stopPointer();
  stopScroll();
  return releaseArrow(activeArrow_);
}

void MacJoystickController::armRealtimeWatchdog() {
  // The callback keeps the number it was armed with. Armed at 8 and followed by another input, it
  // finds 9 and returns without stopping the newer motion.
  std::uint64_t generation = ++realtimeGeneration_;
  realtimeWatchdogTimer_.arm(realtimeWatchdogInterval_, [this, generation] {
    if (realtimeGeneration_ != generation)
      return;
    (void)stopMotion();
  });
}

MacControlResult MacJoystickController::updatePointerMotion(const MacJoystickVector &vector) {
  stopScroll();
  // A vector read from the wire is kept as written; rebuilding it applies
  // the unit-disc rule.
  pointerVector_ = MacJoystickVector(vector.x(), vector.y());
  if (vectorLength(pointerVector_) < deadZone) {
    stopPointer();
    return {};
  }
  // The location itself is not used; the read is a probe, so that an unreadable pointer fails this
  // input rather than a later tick.
  if (!effects_.pointerLocation())
    return failure(ControllerActionFailure::keyEventUnavailable);
  // With the timer already running, a new vector just changes the velocity. Resetting pointerLast_
  // here would lose the time since the last tick, and frequent inputs would slow the pointer.
  if (!pointerTimer_.isArmed()) {
    pointerLast_ = executor_.now();
    pointerTimer_.armRepeating(tick, [this] { pointerTick(); });
  }
  return {};
}

void MacJoystickController::updateScrollMotion(const MacJoystickVector &vector) {
  stopPointer();
  scrollVector_ = MacJoystickVector(vector.x(), vector.y());
  if (vectorLength(scrollVector_) < deadZone) {
    stopScroll();
    return;
  }
  if (!scrollTimer_.isArmed()) {
    scrollLast_ = executor_.now();
    scrollTimer_.armRepeating(tick, [this] { scrollTick(); });
  }
}

void MacJoystickController::stopPointer() {
  pointerTimer_.cancel();
  pointerVector_ = MacJoystickVector();
}

void MacJoystickController::stopScroll() {
  scrollTimer_.cancel();
  scrollVector_ = MacJoystickVector();
  // Fractions of a pixel left from one gesture must not leak into the next.
  scrollRemainderX_ = 0;
  scrollRemainderY_ = 0;
}

// Seconds since the last tick, between 0 and maximumTimeStep. The clock mark moves to now even
// when the step is cut, so time lost in a stall is dropped, not made up in a jump on later ticks.
double MacJoystickController::takeTimeStep(core::Instant &last) {
  core::Instant now = executor_.now();
  double step = std::chrono::duration<double>(now - last).count();
  last = now;
  if (!(step > 0))
    return 0;
  return step > maximumTimeStep ? maximumTimeStep : step;
}

void MacJoystickController::pointerTick() {
  double step = takeTimeStep(pointerLast_);
  double length = vectorLength(pointerVector_);
  // Also keeps the base of the power below from going negative, which with a fractional exponent
  // would give NaN.
  if (length < deadZone) {
    stopPointer();
    return;
  }
  // Speed rises from 0 at the dead zone's edge to 1 at full deflection. Were the dead zone 0.2, a
  // length of 0.6 would give 0.5 before the exponent.
  double speed = std::pow((length - deadZone) / (1 - deadZone), pointerExponent);
  // Dividing by the length leaves the vector's direction alone to multiply: (0.3, 0.4) has length
  // 0.5 and contributes (0.6, 0.8), since the deflection is already counted in speed.
  double scale = step * speed * pointerSpeed / length;
  // A motion from wherever the pointer is (a mouse or another program may
  // have moved it since the last tick), not clamped: the system keeps the
  // pointer on the displays. A motion it cannot make stops the loop, as a
  // pointer it cannot read would.
  if (!effects_.postPointerMotion(pointerVector_.x() * scale, pointerVector_.y() * scale))
    stopPointer();
}

void MacJoystickController::scrollTick() {
  double step = takeTimeStep(scrollLast_);
  double length = vectorLength(scrollVector_);
  if (length < deadZone) {
    stopScroll();
    return;
  }
  double speed = std::pow((length - deadZone) / (1 - deadZone), scrollExponent);
  double scale = step * speed * scrollSpeed / length;
  scrollRemainderX_ += scrollVector_.x() * scale;
  scrollRemainderY_ += scrollVector_.y() * scale;
  // Whole pixels only; the fraction carries over, so slow scrolling still
  // gets somewhere.
  double wholeX = std::trunc(scrollRemainderX_);
  double wholeY = std::trunc(scrollRemainderY_);
  // Truncation goes toward zero, so both directions behave alike: -1.3 posts -1 and keeps -0.3.
  scrollRemainderX_ -= wholeX;
  scrollRemainderY_ -= wholeY;
  if (wholeX == 0 && wholeY == 0)
    return;
  // At most 0.05 s at 1400 pixels a second reach here, far inside 32 bits.
  if (!effects_.postScroll(static_cast<std::int32_t>(wholeX), static_cast<std::int32_t>(wholeY)))
    stopScroll();
}

MacControlResult MacJoystickController::updateArrowDirection(MacJoystickDirection direction) {
  // The key is already down and repeating; a second press is not sent, and success lets the caller
  // renew the watchdog.
  if (activeArrow_ == direction)
    return {};
  if (auto released = releaseArrow(activeArrow_); !released)
    return released;
  if (!effects_.postKey(arrowKeyCode(direction), true, false))
    return failure(ControllerActionFailure::keyEventUnavailable);
  // Set after the key down has gone out, so a failed press leaves no arrow to release.
  activeArrow_ = direction;
  // The first repeat comes one interval after the key down, as a held key's
  // would.
  arrowRepeatTimer_.armRepeating(arrowRepeat, [this, direction] { arrowRepeatTick(direction); });
  return {};
}

void MacJoystickController::arrowRepeatTick(MacJoystickDirection direction) {
  // A tick for a direction no longer held must not press that key again.
  if (activeArrow_ != direction) {
    arrowRepeatTimer_.cancel();
    return;
  }
  if (!effects_.postKey(arrowKeyCode(direction), true, true))
    (void)releaseArrow(direction);
}

// Does nothing, successfully, unless the given direction is the one held. The argument is a copy,
// so callers can pass activeArrow_ although it is reset below.
MacControlResult MacJoystickController::releaseArrow(std::optional<MacJoystickDirection> direction) {
  if (!direction || direction != activeArrow_)
    return {};
  arrowRepeatTimer_.cancel();
  // Cleared before the key up is posted: after a failure the arrow counts as released, and a
  // following stopMotion does not post again.
  activeArrow_.reset();
  std::uint16_t keyCode = arrowKeyCode(*direction);
  if (!effects_.postKey(keyCode, false, false)) {
    // A key left down repeats in the frontmost application until an up
    // arrives, so one more try before giving up.
    (void)effects_.postKey(keyCode, false, false);
    // Reported even if the second try went through, as its result is not looked at.
    return failure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

// ---- Discrete actions ----------------------------------------------------

void MacJoystickController::perform(const domain::MacJoystickAction &action, ActionDone done) {
  // Each path hands over or calls done once; clicks, Return and refusals answer before perform
  // returns.
  if (!effects_.accessibilityTrusted()) {
    logger_.log(observability::ObservabilitySeverity::error, performUntrustedLine);
    return done(failure(ControllerActionFailure::permissionDenied), std::nullopt);
  }
  if (std::holds_alternative<domain::MacJoystickActionPointerClick>(action))
    return done(click(), std::nullopt);
  if (std::holds_alternative<domain::MacJoystickActionArrowReturn>(action))
    return done(pressReturn(), std::nullopt);
  // The remaining alternative must be a window action; std::get throws for anything else.
  auto window = std::get<domain::MacJoystickActionWindow>(action)._0;
  if (effects_.windowActionOverride)
    return done(effects_.windowActionOverride(window), std::nullopt);
  performWindowAction(window, std::move(done));
}

MacControlResult MacJoystickController::click() {
  // Read once and used for both events, so press and release land on the same point even if the
  // pointer moves between them.
  auto location = effects_.pointerLocation();
  if (!location)
    return failure(ControllerActionFailure::keyEventUnavailable);
  if (!effects_.postMouseButton(true, *location))
    return failure(ControllerActionFailure::keyEventUnavailable);
  if (!effects_.postMouseButton(false, *location)) {
    // A button left down turns every later move into a drag.
    (void)effects_.postMouseButton(false, *location);
    return failure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

MacControlResult MacJoystickController::pressReturn() {
  if (!effects_.postKey(returnKeyCode, true, false))
    return failure(ControllerActionFailure::keyEventUnavailable);
  // As with the arrows, a failed release gets one more try and the press is still reported as
  // failed.
  if (!effects_.postKey(returnKeyCode, false, false)) {
    (void)effects_.postKey(returnKeyCode, false, false);
    return failure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

} // namespace vesk::clients
