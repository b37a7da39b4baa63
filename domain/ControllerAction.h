/*
 * Models a request to the Mac as one variant, ControllerAction, whose alternatives are small
 * structs. Each struct has a caseName that identifies it in text, and those that need a parameter
 * hold it in a member, mostly named _0. The parameter types are enums with name tables, a
 * keep-awake duration valued in seconds, and a nested variant for joystick actions. Every struct
 * compares by value, so whole actions can be compared too.
 */
#pragma once

// Everything a controller can ask of the Mac itself, and the parameter types
// that the Mac controls take: media keys, system commands, keep-awake
// durations, joystick actions, deflections and arrow directions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

// The first enumerator has the value zero, so a value-initialised command is previous.
enum class MacMediaCommand { previous, playPause, next };
// The parameter is unnamed because only its type matters: it selects the table for this enum among
// the overloads.
constexpr auto enumNames(MacMediaCommand) {
  using E = core::EnumName<MacMediaCommand>;
  // Nothing derives these texts from the enumerators, so a new enumerator needs its own pair here.
  return std::array{E{MacMediaCommand::previous, "previous"},
                    E{MacMediaCommand::playPause, "playPause"}, E{MacMediaCommand::next, "next"}};
}

enum class MacSystemCommand {
  lockScreen,
  sleepDisplay,
  screenshot,
  showDesktop,
  missionControl,
  spotlight,
  escape,
};
// Selected by argument type like the table above, and to be extended together with the enum.
constexpr auto enumNames(MacSystemCommand) {
  using E = core::EnumName<MacSystemCommand>;
  return std::array{E{MacSystemCommand::lockScreen, "lockScreen"},
                    E{MacSystemCommand::sleepDisplay, "sleepDisplay"},
                    E{MacSystemCommand::screenshot, "screenshot"},
                    E{MacSystemCommand::showDesktop, "showDesktop"},
                    E{MacSystemCommand::missionControl, "missionControl"},
                    E{MacSystemCommand::spotlight, "spotlight"},
                    E{MacSystemCommand::escape, "escape"}};
}

// Has four directions and no press, unlike JoystickDirection, so the two types cannot stand in for
// each other.
enum class MacJoystickDirection { up, right, down, left };
constexpr auto enumNames(MacJoystickDirection) {
  using E = core::EnumName<MacJoystickDirection>;
  return std::array{E{MacJoystickDirection::up, "up"}, E{MacJoystickDirection::right, "right"},
                    E{MacJoystickDirection::down, "down"}, E{MacJoystickDirection::left, "left"}};
}

// Carried by MacJoystickActionWindow, where it tells which window operation the joystick asks for.
enum class MacWindowAction { tileLeft, tileRight, maximize, restore, minimize };
constexpr auto enumNames(MacWindowAction) {
  using E = core::EnumName<MacWindowAction>;
  return std::array{E{MacWindowAction::tileLeft, "tileLeft"},
                    E{MacWindowAction::tileRight, "tileRight"},
                    E{MacWindowAction::maximize, "maximize"},
                    E{MacWindowAction::restore, "restore"},
                    E{MacWindowAction::minimize, "minimize"}};
}

// How long the Mac stays awake. Its raw value, and its JSON form, is the
// number of seconds; the host's options name durations by that number too.
enum class MacKeepAwakeDuration : std::int64_t {
  // Zero makes off the value-initialised duration, which ControllerActionSetKeepAwake relies on
  // for its default.
  off = 0,
  fifteenMinutes = 900,
  thirtyMinutes = 1800,
  oneHour = 3600,
  twoHours = 7200,
  fourHours = 14400,
};
// Declares its own JSON functions because the value is written as a number, where the other enums
// here have name tables.
VESK_JSON_CODABLE(MacKeepAwakeDuration);

// Kept in ascending order, because advanced steps by position and stops at the first and last
// entries. A duration left out of this list would also be refused when read from JSON.
inline constexpr std::array allMacKeepAwakeDurations{
    MacKeepAwakeDuration::off,     MacKeepAwakeDuration::fifteenMinutes,
    MacKeepAwakeDuration::thirtyMinutes, MacKeepAwakeDuration::oneHour,
    MacKeepAwakeDuration::twoHours, MacKeepAwakeDuration::fourHours};

constexpr std::int64_t seconds(MacKeepAwakeDuration duration) {
  return static_cast<std::int64_t>(duration);
}
// The duration of exactly `seconds` seconds; any other number names none.
std::optional<MacKeepAwakeDuration> macKeepAwakeDurationFromSeconds(std::int64_t seconds);
// The two titles differ in length only: fifteenMinutes is "15 min" here and "15M" in the short
// form. Both return views of string literals, so the text outlives any caller.
std::string_view title(MacKeepAwakeDuration duration);
std::string_view shortTitle(MacKeepAwakeDuration duration);
// The duration `offset` places further along the list, stopping at its ends
// for any offset, however large.
MacKeepAwakeDuration advanced(MacKeepAwakeDuration duration, std::int64_t offset);

// A joystick deflection. One built from components lies within the unit
// disc and is finite; one read from JSON is kept as written, and whoever
// acts on it builds a new one from its components.
class MacJoystickVector {
public:
  // Gives the centred stick, (0, 0).
  MacJoystickVector() = default;
  // Not finite in either component gives (0, 0); longer than 1 is shortened in the same direction,
  // so (0, -2) becomes (0, -1).
  MacJoystickVector(double x, double y);

  double x() const { return x_; }
  double y() const { return y_; }

  // Compares the doubles exactly, without a tolerance, so two deflections that differ by rounding
  // are unequal.
  friend bool operator==(const MacJoystickVector &, const MacJoystickVector &) = default;
  // Needs access to the members because going through the constructor would alter the values that
  // were written.
  friend void decodeJson(const json::Value &in, MacJoystickVector &value);

private:
  // These defaults are also the result when the constructor rejects its components.
  double x_ = 0;
  double y_ = 0;
};
VESK_JSON_CODABLE(MacJoystickVector);

struct MacJoystickActionWindow {
  static constexpr std::string_view caseName = "window";
  // Value-initialised to the first enumerator, tileLeft, until a caller sets it.
  MacWindowAction _0{};
  friend bool operator==(const MacJoystickActionWindow &, const MacJoystickActionWindow &) = default;
};
VESK_JSON_CODABLE(MacJoystickActionWindow);

// Has no payload, so two objects of this type are always equal; within the variant, the held
// alternative alone decides.
struct MacJoystickActionPointerClick {
  static constexpr std::string_view caseName = "pointerClick";
  friend bool operator==(const MacJoystickActionPointerClick &,
                         const MacJoystickActionPointerClick &) = default;
};

struct MacJoystickActionArrowReturn {
  static constexpr std::string_view caseName = "arrowReturn";
  friend bool operator==(const MacJoystickActionArrowReturn &,
                         const MacJoystickActionArrowReturn &) = default;
};

using MacJoystickAction =
    std::variant<MacJoystickActionWindow, MacJoystickActionPointerClick, MacJoystickActionArrowReturn>;

struct ControllerActionLaunchOrFocus {
  static constexpr std::string_view caseName = "launchOrFocus";
  // Empty by default and not checked here, so whoever builds the action must fill it in.
  std::string bundleIdentifier;
  friend bool operator==(const ControllerActionLaunchOrFocus &,
                         const ControllerActionLaunchOrFocus &) = default;
};
VESK_JSON_CODABLE(ControllerActionLaunchOrFocus);

struct ControllerActionToggleMute {
  static constexpr std::string_view caseName = "toggleMute";
  friend bool operator==(const ControllerActionToggleMute &,
                         const ControllerActionToggleMute &) = default;
};

struct ControllerActionMedia {
  static constexpr std::string_view caseName = "media";
  // Starts as previous, the enumerator with value zero.
  MacMediaCommand _0{};
  friend bool operator==(const ControllerActionMedia &, const ControllerActionMedia &) = default;
};
VESK_JSON_CODABLE(ControllerActionMedia);

struct ControllerActionSystem {
  static constexpr std::string_view caseName = "system";
  // Starts as lockScreen, so a default-built action already names a real command and should be set
  // before use.
  MacSystemCommand _0{};
  friend bool operator==(const ControllerActionSystem &, const ControllerActionSystem &) = default;
};
VESK_JSON_CODABLE(ControllerActionSystem);

// Carries no parameter: being the held alternative is the whole message.
struct ControllerActionPressReturn {
  static constexpr std::string_view caseName = "pressReturn";
  friend bool operator==(const ControllerActionPressReturn &,
                         const ControllerActionPressReturn &) = default;
};

struct ControllerActionTriggerSiri {
  static constexpr std::string_view caseName = "triggerSiri";
  friend bool operator==(const ControllerActionTriggerSiri &,
                         const ControllerActionTriggerSiri &) = default;
};

struct ControllerActionJoystick {
  static constexpr std::string_view caseName = "joystick";
  // A default-built value holds the variant's first alternative, a window action with tileLeft.
  // Reordering the alternatives would change that default.
  MacJoystickAction _0;
  friend bool operator==(const ControllerActionJoystick &, const ControllerActionJoystick &) = default;
};
VESK_JSON_CODABLE(ControllerActionJoystick);

struct ControllerActionSetKeepAwake {
  static constexpr std::string_view caseName = "setKeepAwake";
  // Starts as off, the duration with zero seconds.
  MacKeepAwakeDuration _0{};
  friend bool operator==(const ControllerActionSetKeepAwake &,
                         const ControllerActionSetKeepAwake &) = default;
};
VESK_JSON_CODABLE(ControllerActionSetKeepAwake);

using ControllerAction =
    std::variant<ControllerActionLaunchOrFocus, ControllerActionToggleMute, ControllerActionMedia,
                 ControllerActionSystem, ControllerActionPressReturn, ControllerActionTriggerSiri,
                 ControllerActionJoystick, ControllerActionSetKeepAwake>;

} // namespace vesk::domain
