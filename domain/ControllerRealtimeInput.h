/*
 * Models one realtime input as a variant of six small structs, where the held type says what moved
 * and `_0`, present in all but the release, says how. stream() folds the six types into three
 * streams, and isJoystickRelease() picks out the one input that ends motion instead of making it.
 */
#pragma once

// The continuous part of what a controller does: joystick deflections and
// arrows, and dial turns for brightness and volume. Realtime input gets no
// reply, and the link's buffer keeps only what is pending per stream.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ControllerAction.h"

namespace vesk::domain {

// Coarser than the variant: pointer, scroll, arrow and release inputs all map to joystick, while
// brightness and volume have one input each.
enum class ControllerRealtimeStream { joystick, brightness, volume };
constexpr auto enumNames(ControllerRealtimeStream) {
  using E = core::EnumName<ControllerRealtimeStream>;
  // The array takes its size from this list, so an enumerator left out here still compiles but has
  // no name.
  return std::array{E{ControllerRealtimeStream::joystick, "joystick"},
                    E{ControllerRealtimeStream::brightness, "brightness"},
                    E{ControllerRealtimeStream::volume, "volume"}};
}

struct ControllerRealtimeInputPointerVector {
  static constexpr std::string_view caseName = "pointerVector";
  MacJoystickVector _0;
  friend bool operator==(const ControllerRealtimeInputPointerVector &,
                         const ControllerRealtimeInputPointerVector &) = default;
};
VESK_JSON_CODABLE(ControllerRealtimeInputPointerVector);

// Same payload type as the pointer vector, so only the struct's type keeps scrolling apart from
// pointer movement.
struct ControllerRealtimeInputScrollVector {
  static constexpr std::string_view caseName = "scrollVector";
  MacJoystickVector _0;
  friend bool operator==(const ControllerRealtimeInputScrollVector &,
                         const ControllerRealtimeInputScrollVector &) = default;
};
VESK_JSON_CODABLE(ControllerRealtimeInputScrollVector);

struct ControllerRealtimeInputArrowDirection {
  static constexpr std::string_view caseName = "arrowDirection";
  // The braces value-initialise the direction; a plain enum member would otherwise start out
  // indeterminate.
  MacJoystickDirection _0{};
  friend bool operator==(const ControllerRealtimeInputArrowDirection &,
                         const ControllerRealtimeInputArrowDirection &) = default;
};
VESK_JSON_CODABLE(ControllerRealtimeInputArrowDirection);

// The joystick came back to rest: all joystick motion stops.
struct ControllerRealtimeInputJoystickRelease {
  // With no fields, any two releases compare equal, and there is no payload to declare as JSON.
  static constexpr std::string_view caseName = "joystickRelease";
  friend bool operator==(const ControllerRealtimeInputJoystickRelease &,
                         const ControllerRealtimeInputJoystickRelease &) = default;
};

struct ControllerRealtimeInputBrightnessDelta {
  static constexpr std::string_view caseName = "brightnessDelta";
  // Signed, so one field can hold a change in either direction.
  std::int64_t _0 = 0;
  friend bool operator==(const ControllerRealtimeInputBrightnessDelta &,
                         const ControllerRealtimeInputBrightnessDelta &) = default;
};
VESK_JSON_CODABLE(ControllerRealtimeInputBrightnessDelta);

// A type of its own although it matches the brightness delta: stream() tells the dials apart by
// type, since the number does not say which was turned.
struct ControllerRealtimeInputVolumeDelta {
  static constexpr std::string_view caseName = "volumeDelta";
  std::int64_t _0 = 0;
  friend bool operator==(const ControllerRealtimeInputVolumeDelta &,
                         const ControllerRealtimeInputVolumeDelta &) = default;
};
VESK_JSON_CODABLE(ControllerRealtimeInputVolumeDelta);

using ControllerRealtimeInput =
    std::variant<ControllerRealtimeInputPointerVector, ControllerRealtimeInputScrollVector,
                 ControllerRealtimeInputArrowDirection, ControllerRealtimeInputJoystickRelease,
                 ControllerRealtimeInputBrightnessDelta, ControllerRealtimeInputVolumeDelta>;

// Looks at the held type and not at the payload, so a delta of 0 still belongs to its dial's
// stream.
ControllerRealtimeStream stream(const ControllerRealtimeInput &input);
// Needed beside stream(), which puts a release in the same stream as the motion it ends.
bool isJoystickRelease(const ControllerRealtimeInput &input);

} // namespace vesk::domain
