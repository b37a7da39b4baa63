#pragma once

// The joystick knob's shaping: one direction per push (with hysteresis), a
// press against a drag, haptic pulses along the rim, and the mapping of a
// displacement to a vector; and the dial's drag to detent steps. Pure and
// clock-free: positions are the touch's displacement from the centre in
// screen points (x to the right, y downwards), radii in the same points,
// times in seconds on a monotonic clock of the caller's.

#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "domain/ControllerAction.h"
#include "domain/JoystickDirection.h"

namespace vesk::controller {

struct JoystickGateEventActivated {
  domain::JoystickDirection _0 = domain::JoystickDirection::up;
  friend bool operator==(const JoystickGateEventActivated &, const JoystickGateEventActivated &) = default;
};
struct JoystickGateEventRearmed {
  friend bool operator==(const JoystickGateEventRearmed &, const JoystickGateEventRearmed &) = default;
};
using JoystickGateEvent = std::variant<JoystickGateEventActivated, JoystickGateEventRearmed>;

struct JoystickGate {
  // Below this share of the radius an active direction re-arms the gate.
  static constexpr double rearmFraction = 0.78;

  std::optional<domain::JoystickDirection> activeDirection;

  // At the radius or beyond, an armed gate activates the direction of the
  // larger axis (a tie is vertical; y above zero is down); within 0.78 of
  // the radius an active one re-arms. A displacement that is not a number
  // gives nothing.
  std::optional<JoystickGateEvent> process(double x, double y, double radius);
  void reset() { activeDirection.reset(); }

  friend bool operator==(const JoystickGate &, const JoystickGate &) = default;
};

// A touch that never travelled as far as the threshold from the centre is
// a press.
struct JoystickPressArbiter {
  bool hasStarted = false;
  double maximumDisplacement = 0;

  // Whether the touch is still a press (strictly below the threshold). A
  // displacement that is not a number leaves the maximum as it was.
  bool track(double x, double y, double threshold);
  // Whether the touch was a press; then back to the start.
  bool finish(double threshold);
  void reset() { *this = {}; }

  friend bool operator==(const JoystickPressArbiter &, const JoystickPressArbiter &) = default;
};

// Detent pulses while the knob runs along its rim: one per 14% of the
// radius of arc (at least 1.4 points), at most one per 32 ms, stronger the
// faster the knob moves.
struct JoystickGateFriction {
  static constexpr double rimFraction = 0.97;
  static constexpr double minimumPulseInterval = 0.032;

  std::optional<double> previousAngle; // radians
  std::optional<double> previousTime;
  double accumulatedTravel = 0; // points
  // So that the first pulse is never held back by the interval.
  double lastPulseTime = -std::numeric_limits<double>::infinity();

  // A pulse's intensity from 0 to 1, or nothing. Off the rim (or with a
  // displacement or radius that is not a finite positive number) the state
  // resets; the first update on the rim only takes its reference.
  std::optional<float> update(double x, double y, double radius, double now);
  void reset() { *this = {}; }

  friend bool operator==(const JoystickGateFriction &, const JoystickGateFriction &) = default;
};

struct ContinuousJoystickMapping {
  // A displacement of this many radii is full scale.
  static constexpr double rangeFactor = 3.0;

  // The displacement as a vector within the unit disc; (0, 0) for input
  // that is not finite or a radius that is not a finite positive number.
  static domain::MacJoystickVector map(double dx, double dy, double radius);
};

struct DialDragDetents {
  static constexpr double pointsPerDetent = 36.0;

  // Translation over -36 points, truncated toward zero: dragging up (a
  // negative translation) counts up. Not a number gives 0; beyond 64 bits
  // the count stops at the bound.
  static std::int64_t detents(double translation);
};

} // namespace vesk::controller
