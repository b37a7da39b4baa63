/*
 * Turns the catalogues and current selections of an agent client into the behaviour states that
 * the controller shows. Each state is entered in one map under its own id and then filled in
 * place. The effort titles come from a helper that splits the id and capitalises the pieces.
 */
#include "clients/ClientBehaviorStates.h"

#include "core/Unicode.h"

namespace vesk::clients {

std::string reasoningEffortTitle(std::string_view effortID) {
  std::string joined;
  std::size_t start = 0;
  // The bound includes the size, so an empty id or a trailing dash takes one last pass that adds
  // nothing. "extra-high" yields 0 to 5, then 6 to 10, and start becomes 11, which ends the loop.
  while (start <= effortID.size()) {
    auto end = effortID.find('-', start);
    if (end == std::string_view::npos)
      end = effortID.size();
    if (end > start) {
      if (!joined.empty())
        joined += ' ';
      joined += effortID.substr(start, end - start);
    }
    start = end + 1;
  }
  // The pieces hold no white space of their own that could split them
  // further: an effort id is one word per piece.
  return core::unicode::capitalizedWords(joined);
}

std::map<std::string, domain::ClientBehaviorState>
clientBehaviorStates(const std::vector<domain::AgentModelDescriptor> &modelCatalog,
                     const std::optional<std::string> &selectedModelID,
                     const std::optional<std::string> &selectedReasoningEffort,
                     const std::vector<domain::AgentPermissionDescriptor> &permissionCatalog,
                     const std::optional<std::string> &selectedPermissionID, bool isFastModeEnabled) {
  std::map<std::string, domain::ClientBehaviorState> states;
  auto plain = [&](std::string id) -> domain::ClientBehaviorState & {
    // The lookup has to come before the move on the next line, which leaves id unspecified. The
    // returned reference stays valid as further states are added, because a std::map does not move
    // its elements.
    auto &state = states[id];
    state.behaviorID = std::move(id);
    state.isAvailable = true;
    return state;
  };

  auto &model = plain("settings.model");
  for (const auto &entry : modelCatalog)
    model.options.push_back({entry.id, entry.displayName, entry.description, true});
  model.selectedOptionID = selectedModelID;

  auto &reasoning = plain("settings.reasoning");
  // Stays null only when the catalogue is empty; the reasoning state then has no options but is
  // still present. An unset or unknown selection falls to the first model.
  const domain::AgentModelDescriptor *reference = nullptr;
  for (const auto &entry : modelCatalog)
    if (selectedModelID && entry.id == *selectedModelID) {
      reference = &entry;
      break;
    }
  if (!reference && !modelCatalog.empty())
    reference = &modelCatalog.front();
  if (reference)
    for (const auto &effort : reference->supportedReasoningEfforts)
      reasoning.options.push_back({effort.id, reasoningEffortTitle(effort.id), effort.description, true});
  // Passed on as given, even when the reference model does not list that effort.
  reasoning.selectedOptionID = selectedReasoningEffort;

  auto &permissions = plain("settings.permissions");
  for (const auto &entry : permissionCatalog)
    permissions.options.push_back({entry.id, entry.title, entry.description, true});
  permissions.selectedOptionID = selectedPermissionID;

  auto &fastMode = plain("composer.toggleFastMode");
  fastMode.isActive = isFastModeEnabled;
  fastMode.value = domain::ClientValue::boolean(isFastModeEnabled);

  plain("approval.approve");
  plain("approval.decline");
  return states;
}

} // namespace vesk::clients
