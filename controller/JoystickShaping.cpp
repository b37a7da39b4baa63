/*
 * Turns offsets from a control's centre into direction events, press decisions, friction pulses, a
 * scaled vector and detent counts. The gate, the press arbiter and the friction keep state between
 * calls, so their samples must arrive in order; the mapping and the detent count depend on their
 * arguments alone. Samples with not-a-number never count as movement.
 */
#include "controller/JoystickShaping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vesk::controller {

using domain::JoystickDirection;

std::optional<JoystickGateEvent> JoystickGate::process(double x, double y, double radius) {
  // hypot gives infinity for (NaN, infinity), so not-a-number is refused
  // before it is measured.
  if (std::isnan(x) || std::isnan(y))
    return std::nullopt;
  double distance = std::hypot(x, y);
  // An active direction blocks another activation until the rearm below, so wavering around the
  // radius gives one event.
  if (distance >= radius && !activeDirection) {
    JoystickDirection direction;
    // The strict comparison sends exact diagonals to the vertical branch: (7.1, -7.1) is up.
    if (std::fabs(y) < std::fabs(x))
      direction = x > 0 ? JoystickDirection::right : JoystickDirection::left;
    else
      direction = y > 0 ? JoystickDirection::down : JoystickDirection::up;
    activeDirection = direction;
    return JoystickGateEventActivated{direction};
  }
  if (distance <= rearmFraction * radius && activeDirection) {
    activeDirection.reset();
    return JoystickGateEventRearmed{};
  }
  return std::nullopt;
}

bool JoystickPressArbiter::track(double x, double y, double threshold) {
  // Set even for a not-a-number sample, so such a touch can still finish as a press.
  hasStarted = true;
  if (!std::isnan(x) && !std::isnan(y))
    maximumDisplacement = std::max(maximumDisplacement, std::hypot(x, y));
  return maximumDisplacement < threshold;
}

bool JoystickPressArbiter::finish(double threshold) {
  // Decided before the reset, which clears both values it reads.
  bool press = hasStarted && maximumDisplacement < threshold;
  reset();
  return press;
}

std::optional<float> JoystickGateFriction::update(double x, double y, double radius, double now) {
  // Every comparison with not-a-number is false, so the off-rim test is
  // written to hold for it.
  double distance = std::hypot(x, y);
  bool onRim = std::isfinite(x) && std::isfinite(y) && std::isfinite(radius) && radius > 0 &&
               distance >= rimFraction * radius;
  if (!onRim) {
    reset();
    return std::nullopt;
  }
  double angle = std::atan2(y, x);
  if (!previousAngle || !previousTime) {
    previousAngle = angle;
    previousTime = now;
    return std::nullopt;
  }
  double delta = angle - *previousAngle;
  if (delta > std::numbers::pi)
    delta -= 2 * std::numbers::pi;
  else if (delta < -std::numbers::pi)
    delta += 2 * std::numbers::pi;
  double travel = radius * std::fabs(delta);
  accumulatedTravel += travel;
  // The floor of 1.4 points takes over below radius 10.
  double spacing = std::max(0.14 * radius, 1.4);
  std::optional<float> pulse;
  if (accumulatedTravel >= spacing && now - lastPulseTime >= minimumPulseInterval) {
    // Keeps the remainder toward the next pulse. A long step still gives a single pulse: 30 points
    // at a spacing of 14 leave 2.
    accumulatedTravel = std::fmod(accumulatedTravel, spacing);
    lastPulseTime = now;
    // The floor of 1/240 s prevents division by zero when two samples share a time.
    double speed = travel / std::max(now - *previousTime, 1.0 / 240.0);
    double intensity = (speed - 8) / 90;
    // Written as a negation so that not-a-number also becomes 0.
    if (!(intensity >= 0))
      intensity = 0;
    else if (intensity > 1)
      intensity = 1;
    pulse = static_cast<float>(intensity);
  }
  previousAngle = angle;
  previousTime = now;
  return pulse;
}

domain::MacJoystickVector ContinuousJoystickMapping::map(double dx, double dy, double radius) {
  if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(radius) || !(radius > 0))
    return {};
  double x = dx / (radius * rangeFactor);
  double y = dy / (radius * rangeFactor);
  // The vector's own rule: (0, 0) when not finite, a length above 1 scaled
  // down to 1, measured without overflow.
  return domain::MacJoystickVector(x, y);
}

std::int64_t DialDragDetents::detents(double translation) {
  // The negative divisor makes upward motion count as positive: -36 / -36 is 1.
  double steps = std::trunc(translation / -pointsPerDetent);
  if (std::isnan(steps))
    return 0;
  // 2^63, the first double past the largest count.
  constexpr double limit = 9223372036854775808.0;
  // The limits are tested before the cast, because casting a double outside the integer's range is
  // undefined. The lower test is strict since -2^63 itself fits.
  if (steps >= limit)
    return std::numeric_limits<std::int64_t>::max();
  if (steps < -limit)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(steps);
}

} // namespace vesk::controller
