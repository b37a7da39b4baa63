#pragma once

// The choices the controller offers: the reasoning effort, the composer's
// controls, how the acrylic slots are filled, and what the joystick does on
// the Mac and in the agent clients, with the gesture mapping of the latter.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ControlInput.h"
#include "domain/ControllerAction.h"
#include "domain/ControllerRealtimeInput.h"

namespace vesk::controller {

// Equal only when both the id and the title are.
struct ReasoningEffort {
  std::string id;
  std::string title;

  static ReasoningEffort low();
  static ReasoningEffort medium();
  static ReasoningEffort high();
  static ReasoningEffort max();
  // [low, medium, high, max]
  static std::vector<ReasoningEffort> standardEfforts();

  friend bool operator==(const ReasoningEffort &, const ReasoningEffort &) = default;
};
VESK_JSON_CODABLE(ReasoningEffort);

struct ComposerOption {
  std::string id;
  std::string title;

  friend bool operator==(const ComposerOption &, const ComposerOption &) = default;
};
VESK_JSON_CODABLE(ComposerOption);

// One control of an agent's composer, with the options of its menu.
struct ComposerControl {
  std::string id;
  std::string title;
  std::string symbol;
  std::vector<ComposerOption> options;

  friend bool operator==(const ComposerControl &, const ComposerControl &) = default;
};
VESK_JSON_CODABLE(ComposerControl);

// The three modes below are stored as their raw strings; a string that
// names no mode fails to decode.

// Which chats the six acrylic slots show.
enum class AcrylicSlotMode { recent, pinned, priority, custom };
constexpr auto enumNames(AcrylicSlotMode) {
  using M = AcrylicSlotMode;
  using N = core::EnumName<M>;
  return std::array{N{M::recent, "recent"}, N{M::pinned, "pinned"}, N{M::priority, "priority"},
                    N{M::custom, "custom"}};
}
inline constexpr std::array allAcrylicSlotModes{AcrylicSlotMode::recent, AcrylicSlotMode::pinned,
                                                AcrylicSlotMode::priority, AcrylicSlotMode::custom};
std::string_view title(AcrylicSlotMode mode);

// What the joystick does while the Mac client is active.
enum class MacJoystickMode { windowManagement, pointer, scroll, arrowKeys };
constexpr auto enumNames(MacJoystickMode) {
  using M = MacJoystickMode;
  using N = core::EnumName<M>;
  return std::array{N{M::windowManagement, "windowManagement"}, N{M::pointer, "pointer"}, N{M::scroll, "scroll"},
                    N{M::arrowKeys, "arrowKeys"}};
}
inline constexpr std::array allMacJoystickModes{MacJoystickMode::windowManagement, MacJoystickMode::pointer,
                                                MacJoystickMode::scroll, MacJoystickMode::arrowKeys};
std::string_view title(MacJoystickMode mode);
std::string_view symbol(MacJoystickMode mode); // a system symbol's name
std::string_view detail(MacJoystickMode mode);

// What the joystick does while an agent client is active.
enum class ClientJoystickMode { commands, pointer, scroll };
constexpr auto enumNames(ClientJoystickMode) {
  using M = ClientJoystickMode;
  using N = core::EnumName<M>;
  return std::array{N{M::commands, "commands"}, N{M::pointer, "pointer"}, N{M::scroll, "scroll"}};
}
inline constexpr std::array allClientJoystickModes{ClientJoystickMode::commands, ClientJoystickMode::pointer,
                                                   ClientJoystickMode::scroll};
std::string_view title(ClientJoystickMode mode);
std::string_view symbol(ClientJoystickMode mode);
std::string_view detail(ClientJoystickMode mode);
bool isContinuous(ClientJoystickMode mode);

// The realtime input a gesture gives in a client joystick mode: in pointer
// and scroll mode a move gives the vector of its displacement (within the
// unit disc, (0, 0) when not finite) and a release the joystick release;
// commands mode and every other gesture give nothing (the directions run
// their assigned commands instead).
std::optional<domain::ControllerRealtimeInput> realtimeInput(ClientJoystickMode mode, const domain::ControlInput &input);
// The Mac action a centre press gives: a pointer click in pointer mode,
// nothing otherwise.
std::optional<domain::ControllerAction> centerPressAction(ClientJoystickMode mode, const domain::ControlInput &input);

} // namespace vesk::controller
