/*
 * Sorts a realtime input into its stream by the alternative the variant holds, and names the JSON
 * field of the five inputs that carry a payload.
 */
#include "domain/ControllerRealtimeInput.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

ControllerRealtimeStream stream(const ControllerRealtimeInput &input) {
  if (std::holds_alternative<ControllerRealtimeInputBrightnessDelta>(input))
    return ControllerRealtimeStream::brightness;
  if (std::holds_alternative<ControllerRealtimeInputVolumeDelta>(input))
    return ControllerRealtimeStream::volume;
  // The four remaining alternatives, the release among them, share the joystick stream. A new
  // alternative would land here too, without a compile error.
  return ControllerRealtimeStream::joystick;
}

bool isJoystickRelease(const ControllerRealtimeInput &input) {
  return std::holds_alternative<ControllerRealtimeInputJoystickRelease>(input);
}

VESK_JSON_FIELDS(ControllerRealtimeInputPointerVector, _0)
VESK_JSON_FIELDS(ControllerRealtimeInputScrollVector, _0)
VESK_JSON_FIELDS(ControllerRealtimeInputArrowDirection, _0)
VESK_JSON_FIELDS(ControllerRealtimeInputBrightnessDelta, _0)
VESK_JSON_FIELDS(ControllerRealtimeInputVolumeDelta, _0)

} // namespace vesk::domain
