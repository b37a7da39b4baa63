/*
 * Builds the default assignments for the acrylic keys and the joystick as fresh maps, which
 * callers may change freely.
 */
#include "domain/ControlDefaults.h"

#include "domain/ControlTypes.h"

namespace vesk::domain {

// Maps each acrylic key's zero-based index to a slot counted from one, so index 0 gets slot 1.
// Every acrylic key must have an index, as it is dereferenced unchecked.
std::map<std::int64_t, std::int64_t> defaultAcrylicSlotAssignments() {
  std::map<std::int64_t, std::int64_t> slots;
  for (ControlID control : allControlIDs)
    if (controlType(control) == ControlType::acrylicKey)
      slots.emplace(*index(control), *index(control) + 1);
  return slots;
}

std::optional<std::string> defaultCommandID(JoystickDirection direction) {
  switch (direction) {
  case JoystickDirection::up:
    return "composer.togglePlanMode";
  case JoystickDirection::right:
    return "navigateForward";
  case JoystickDirection::down:
    return "toggleSidebar";
  case JoystickDirection::left:
    return "navigateBack";
  case JoystickDirection::press:
    return std::nullopt;
  }
  return std::nullopt;
}

// Directions without a default, such as press, get no entry.
std::map<JoystickDirection, std::string> defaultJoystickAssignments() {
  std::map<JoystickDirection, std::string> assignments;
  for (JoystickDirection direction : allJoystickDirections)
    if (auto behavior = defaultCommandID(direction))
      assignments.emplace(direction, std::move(*behavior));
  return assignments;
}

} // namespace vesk::domain
