#pragma once

// The two default tables that a controller's new preferences start with.
// Each call builds a new map, so a caller may change its copy freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "domain/JoystickDirection.h"

namespace vesk::domain {

// Acrylic key index to slot number: key i shows slot i + 1.
std::map<std::int64_t, std::int64_t> defaultAcrylicSlotAssignments();

// The behaviour a joystick direction runs by default; the press of the
// stick runs none.
std::optional<std::string> defaultCommandID(JoystickDirection direction);

// Joystick direction to behaviour id; the press of the stick has no entry.
std::map<JoystickDirection, std::string> defaultJoystickAssignments();

} // namespace vesk::domain
