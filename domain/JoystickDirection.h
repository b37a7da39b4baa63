#pragma once

#include <array>
#include <string_view>

#include "core/EnumNames.h"

namespace vesk::domain {

// The directions of a joystick gesture; the press of the stick comes last.
enum class JoystickDirection { up, right, down, left, press };

constexpr auto enumNames(JoystickDirection) {
  using N = core::EnumName<JoystickDirection>;
  return std::array{N{JoystickDirection::up, "up"}, N{JoystickDirection::right, "right"},
                    N{JoystickDirection::down, "down"}, N{JoystickDirection::left, "left"},
                    N{JoystickDirection::press, "press"}};
}

// The raw value with its first letter capitalised ("Up").
constexpr std::string_view title(JoystickDirection direction) {
  switch (direction) {
  case JoystickDirection::up:
    return "Up";
  case JoystickDirection::right:
    return "Right";
  case JoystickDirection::down:
    return "Down";
  case JoystickDirection::left:
    return "Left";
  case JoystickDirection::press:
    return "Press";
  }
  return {};
}

constexpr std::array<JoystickDirection, 5> allJoystickDirections = {
    JoystickDirection::up, JoystickDirection::right, JoystickDirection::down,
    JoystickDirection::left, JoystickDirection::press};

} // namespace vesk::domain
