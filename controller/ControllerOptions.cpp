/*
 * Supplies the texts and symbols of the controller's choices and turns joystick gestures into
 * input for the agent clients. The text functions are plain lookups by mode. A gesture is
 * interpreted by two complementary functions: realtimeInput() handles moves and releases,
 * centerPressAction() the centre press, and no single gesture gets a result from both.
 */
#include "controller/ControllerOptions.h"

#include "core/JsonCoding.h"

namespace vesk::controller {

// Equality covers the title too, so an effort with the id "low" but another title does not equal
// this one.
ReasoningEffort ReasoningEffort::low() { return {"low", "Low"}; }
ReasoningEffort ReasoningEffort::medium() { return {"medium", "Medium"}; }
ReasoningEffort ReasoningEffort::high() { return {"high", "High"}; }
ReasoningEffort ReasoningEffort::max() { return {"max", "Max"}; }

// Builds a new list on each call, from the least effort to the greatest.
std::vector<ReasoningEffort> ReasoningEffort::standardEfforts() { return {low(), medium(), high(), max()}; }

// The members listed here are the ones coded as JSON, so a member added to a struct must be added
// to its list to be stored.
VESK_JSON_FIELDS(ReasoningEffort, id, title)
VESK_JSON_FIELDS(ComposerOption, id, title)
VESK_JSON_FIELDS(ComposerControl, id, title, symbol, options)

std::string_view title(AcrylicSlotMode mode) {
  // There is no default case, so a compiler that warns about incomplete switches can point out a
  // mode added without a title.
  switch (mode) {
  case AcrylicSlotMode::recent:
    return "Most recent chats";
  case AcrylicSlotMode::pinned:
    return "Pinned chats";
  case AcrylicSlotMode::priority:
    return "Priority chats";
  case AcrylicSlotMode::custom:
    return "Custom assignments";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the result
  // is then an empty view.
  return {};
}

std::string_view title(MacJoystickMode mode) {
  switch (mode) {
  case MacJoystickMode::windowManagement:
    return "Window Management";
  case MacJoystickMode::pointer:
    return "Pointer";
  case MacJoystickMode::scroll:
    return "Scroll";
  case MacJoystickMode::arrowKeys:
    return "Arrow Keys";
  }
  return {};
}

// Pointer and scroll use the same symbols as their ClientJoystickMode counterparts, so a change to
// one function usually concerns the other.
std::string_view symbol(MacJoystickMode mode) {
  switch (mode) {
  case MacJoystickMode::windowManagement:
    return "rectangle.split.2x1";
  case MacJoystickMode::pointer:
    return "cursorarrow.motionlines";
  case MacJoystickMode::scroll:
    return "scroll";
  case MacJoystickMode::arrowKeys:
    return "arrow.up.and.down.and.arrow.left.and.right";
  }
  return {};
}

std::string_view detail(MacJoystickMode mode) {
  switch (mode) {
  case MacJoystickMode::windowManagement:
    return "Tile, maximize, restore, or minimize the focused window.";
  case MacJoystickMode::pointer:
    return "Move the pointer proportionally; press the center to click.";
  case MacJoystickMode::scroll:
    return "Scroll smoothly in any direction; release to stop.";
  case MacJoystickMode::arrowKeys:
    return "Hold a direction to repeat it; press the center for Return.";
  }
  return {};
}

std::string_view title(ClientJoystickMode mode) {
  switch (mode) {
  case ClientJoystickMode::commands:
    return "Commands";
  case ClientJoystickMode::pointer:
    return "Pointer";
  case ClientJoystickMode::scroll:
    return "Scroll";
  }
  return {};
}

std::string_view symbol(ClientJoystickMode mode) {
  switch (mode) {
  case ClientJoystickMode::commands:
    return "circle.grid.cross";
  case ClientJoystickMode::pointer:
    return "cursorarrow.motionlines";
  case ClientJoystickMode::scroll:
    return "scroll";
  }
  return {};
}

// The views refer to string literals, which last as long as the program, so callers may keep them.
std::string_view detail(ClientJoystickMode mode) {
  switch (mode) {
  case ClientJoystickMode::commands:
    return "Run the commands assigned to each joystick direction.";
  case ClientJoystickMode::pointer:
    return "Move the Mac pointer proportionally; press the center to click.";
  case ClientJoystickMode::scroll:
    return "Scroll smoothly in any direction; release to stop.";
  }
  return {};
}

// True for the modes in which realtimeInput() can give a result. A newly added mode would count as
// continuous unless excluded here.
bool isContinuous(ClientJoystickMode mode) { return mode != ClientJoystickMode::commands; }

std::optional<domain::ControllerRealtimeInput> realtimeInput(ClientJoystickMode mode,
                                                             const domain::ControlInput &input) {
  if (mode == ClientJoystickMode::commands)
    return std::nullopt;
  // A move carries its displacement, which goes through MacJoystickVector before it is passed on,
  // so the raw x and y never leave this function.
  if (const auto *move = std::get_if<domain::ControlInput::JoystickMove>(&input.gesture)) {
    // The vector's own rule: finite, and within the unit disc.
    domain::MacJoystickVector vector(move->x, move->y);
    // Commands mode has already returned, so whatever is not pointer is taken as scroll; a fourth
    // mode would need its own branch.
    if (mode == ClientJoystickMode::pointer)
      return domain::ControllerRealtimeInputPointerVector{vector};
    return domain::ControllerRealtimeInputScrollVector{vector};
  }
  // The release is the same for pointer and scroll and needs no vector.
  if (std::holds_alternative<domain::ControlInput::JoystickRelease>(input.gesture))
    return domain::ControllerRealtimeInputJoystickRelease{};
  // A centre press ends up here, even in pointer mode; its click comes from centerPressAction().
  return std::nullopt;
}

std::optional<domain::ControllerAction> centerPressAction(ClientJoystickMode mode, const domain::ControlInput &input) {
  // Both conditions must hold: a centre press in scroll mode gives nothing, and neither does a
  // move in pointer mode.
  if (mode == ClientJoystickMode::pointer &&
      std::holds_alternative<domain::ControlInput::JoystickCenterPress>(input.gesture))
    return domain::ControllerActionJoystick{domain::MacJoystickActionPointerClick{}};
  return std::nullopt;
}

} // namespace vesk::controller
