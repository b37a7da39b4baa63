#pragma once

// What a client can do with a control: behaviour descriptors, assignments of
// behaviours to controls, and the JSON form of a map keyed by control id.

#include <array>
#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ControlInput.h"
#include "domain/ControlTypes.h"

namespace vesk::domain {

enum class CommandCategory { chat, navigation, panels, workspace, skills, settings, app };

constexpr auto enumNames(CommandCategory) {
  using C = CommandCategory;
  using N = core::EnumName<C>;
  return std::array{N{C::chat, "chat"},           N{C::navigation, "navigation"},
                    N{C::panels, "panels"},       N{C::workspace, "workspace"},
                    N{C::skills, "skills"},       N{C::settings, "settings"},
                    N{C::app, "app"}};
}

constexpr std::array<CommandCategory, 7> allCommandCategories = {
    CommandCategory::chat,   CommandCategory::navigation, CommandCategory::panels,
    CommandCategory::workspace, CommandCategory::skills,  CommandCategory::settings,
    CommandCategory::app};

// The catalogue's group heading; the controller's search matches it too.
std::string_view title(CommandCategory category);

enum class CommandAvailability { simulated, requiresHost };

// Peers know the host by its older name here: the raw value stays
// "requiresHelper".
constexpr auto enumNames(CommandAvailability) {
  using N = core::EnumName<CommandAvailability>;
  return std::array{N{CommandAvailability::simulated, "simulated"},
                    N{CommandAvailability::requiresHost, "requiresHelper"}};
}

struct ControlBehaviorDescriptor {
  std::string id;
  std::string title;
  std::string description;
  CommandCategory category = CommandCategory::chat;
  CommandAvailability availability = CommandAvailability::requiresHost;
  std::string symbol;
  std::set<ControlType> compatibleControlTypes;
  ControlInteractionStyle interactionStyle = ControlInteractionStyle::trigger;
  std::optional<ControlLiveStatePresentation> liveStatePresentation;
  std::optional<std::string> keycap;
  bool isAvailable = true;

  friend bool operator==(const ControlBehaviorDescriptor &,
                         const ControlBehaviorDescriptor &) = default;
};
VESK_JSON_CODABLE(ControlBehaviorDescriptor);

struct ControlBehaviorAssignment {
  std::string behaviorID;
  std::optional<std::string> symbolOverride;

  ControlBehaviorAssignment() = default;
  explicit ControlBehaviorAssignment(std::string behavior,
                                     std::optional<std::string> symbol = std::nullopt)
      : behaviorID(std::move(behavior)), symbolOverride(std::move(symbol)) {}

  friend auto operator<=>(const ControlBehaviorAssignment &,
                          const ControlBehaviorAssignment &) = default;
};
VESK_JSON_CODABLE(ControlBehaviorAssignment);

// Keyed by control id; written as an object keyed by the ids' raw values. On
// reading, a key that names no control fails the whole map with
// "Unknown control ID " and the key.
using ControlAssignmentMap = std::map<ControlID, ControlBehaviorAssignment>;
VESK_JSON_CODABLE(ControlAssignmentMap);

} // namespace vesk::domain
