/*
 * Builds the starting values of the three client profiles. Each function keeps its profile in a
 * local static, set up during the first call, so a caller may change the copy it receives without
 * affecting what later calls return.
 */
#include "controller/ClientProfileState.h"

namespace vesk::controller {

MacClientProfileState MacClientProfileState::empty() {
  static const MacClientProfileState profile = [] {
    MacClientProfileState built;
    for (std::size_t index = 0; index < profileSlotCount; ++index)
      built.slots.push_back(
          {static_cast<std::int64_t>(index), std::nullopt, "Unassigned", MacApplicationSlotPhase::unassigned});
    return built;
  }();
  return profile;
}

CodexClientProfileState CodexClientProfileState::empty() {
  // The braces fill the members in declaration order, so reordering the struct's fields changes
  // this line's meaning.
  static const CodexClientProfileState profile{std::nullopt, std::vector<std::optional<std::string>>(profileSlotCount),
                                               std::nullopt, std::nullopt};
  return profile;
}

ClaudeClientProfileState ClaudeClientProfileState::empty() {
  static const ClaudeClientProfileState profile{std::nullopt, std::vector<std::optional<std::string>>(profileSlotCount),
                                                std::nullopt, std::nullopt};
  return profile;
}

} // namespace vesk::controller
