/*
 * Implements the keep-awake durations and the joystick deflection, with their JSON forms.
 * Durations are looked up and stepped through by their place in allMacKeepAwakeDurations and
 * travel as seconds. Deflections are normalised by the constructor, which decoding bypasses.
 */
#include "domain/ControllerAction.h"

#include <algorithm>
#include <cmath>

#include "core/JsonCoding.h"

namespace vesk::domain {

// Only exact matches count: 900 gives fifteenMinutes, while 901 gives nothing and is not rounded.
std::optional<MacKeepAwakeDuration> macKeepAwakeDurationFromSeconds(std::int64_t value) {
  for (MacKeepAwakeDuration duration : allMacKeepAwakeDurations)
    if (seconds(duration) == value)
      return duration;
  return std::nullopt;
}

std::string_view title(MacKeepAwakeDuration duration) {
  switch (duration) {
  case MacKeepAwakeDuration::off:
    return "Off";
  case MacKeepAwakeDuration::fifteenMinutes:
    return "15 min";
  case MacKeepAwakeDuration::thirtyMinutes:
    return "30 min";
  case MacKeepAwakeDuration::oneHour:
    return "1 hour";
  case MacKeepAwakeDuration::twoHours:
    return "2 hours";
  case MacKeepAwakeDuration::fourHours:
    return "4 hours";
  }
  return {};
}

std::string_view shortTitle(MacKeepAwakeDuration duration) {
  switch (duration) {
  case MacKeepAwakeDuration::off:
    return "OFF";
  case MacKeepAwakeDuration::fifteenMinutes:
    return "15M";
  case MacKeepAwakeDuration::thirtyMinutes:
    return "30M";
  case MacKeepAwakeDuration::oneHour:
    return "1H";
  case MacKeepAwakeDuration::twoHours:
    return "2H";
  case MacKeepAwakeDuration::fourHours:
    return "4H";
  }
  return {};
}

// From thirtyMinutes, position 2, an offset of 10 becomes a step of 5, and 7 is clamped to 5,
// fourHours. A duration missing from the list counts as position 0.
MacKeepAwakeDuration advanced(MacKeepAwakeDuration duration, std::int64_t offset) {
  constexpr auto last = static_cast<std::int64_t>(allMacKeepAwakeDurations.size()) - 1;
  auto found = std::find(allMacKeepAwakeDurations.begin(), allMacKeepAwakeDurations.end(), duration);
  std::int64_t position = found == allMacKeepAwakeDurations.end()
                              ? 0
                              : found - allMacKeepAwakeDurations.begin();
  // Clamping the offset first keeps position + offset far from overflow
  // while giving the same answer as clamping the sum.
  std::int64_t step = std::clamp(offset, -last, last);
  return allMacKeepAwakeDurations[static_cast<std::size_t>(std::clamp(position + step, std::int64_t{0}, last))];
}

void encodeJson(json::Value &out, const MacKeepAwakeDuration &value) {
  json::write(out, seconds(value));
}

void decodeJson(const json::Value &in, MacKeepAwakeDuration &value) {
  // Accepts the full signed range here so that an unlisted number reaches the lookup and is
  // refused with its value in the message.
  std::int64_t raw = json::readSigned(in, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
  auto duration = macKeepAwakeDurationFromSeconds(raw);
  if (!duration)
    json::fail(json::CodingFailure::dataCorrupted,
               "Cannot initialize MacKeepAwakeDuration from invalid value " + std::to_string(raw));
  value = *duration;
}

MacJoystickVector::MacJoystickVector(double x, double y) {
  // Returning early leaves the members at their zero defaults, so a NaN or infinite component
  // gives a centred stick.
  if (!std::isfinite(x) || !std::isfinite(y))
    return;
  double length = std::hypot(x, y);
  if (std::isinf(length)) {
    // Both components are finite but the length is beyond the largest
    // double: scale them down first, or the division below would give (0, 0)
    // for a full deflection.
    double largest = std::max(std::fabs(x), std::fabs(y));
    x /= largest;
    y /= largest;
    length = std::hypot(x, y);
  }
  // Dividing both by the length keeps the direction: (3, 4) has length 5 and becomes (0.6, 0.8).
  // Vectors already inside the disc stay unchanged.
  if (length > 1) {
    x /= length;
    y /= length;
  }
  x_ = x;
  y_ = y;
}

void encodeJson(json::Value &out, const MacJoystickVector &value) {
  json::ObjectWriter(out).field("x", value.x()).field("y", value.y());
}

void decodeJson(const json::Value &in, MacJoystickVector &value) {
  json::ObjectReader reader(in);
  // Fills the private members directly, so (3, 4) read from JSON remains (3, 4).
  reader.field("x", value.x_).field("y", value.y_);
}

// Names the members of the cases that carry a payload; the key must match the field, which is why
// it reads _0.
VESK_JSON_FIELDS(MacJoystickActionWindow, _0)
VESK_JSON_FIELDS(ControllerActionLaunchOrFocus, bundleIdentifier)
VESK_JSON_FIELDS(ControllerActionMedia, _0)
VESK_JSON_FIELDS(ControllerActionSystem, _0)
VESK_JSON_FIELDS(ControllerActionJoystick, _0)
VESK_JSON_FIELDS(ControllerActionSetKeepAwake, _0)

} // namespace vesk::domain
