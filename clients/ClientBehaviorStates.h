#pragma once

// The settings, fast mode and approval states that the agent clients show
// beside their tasks, built from the catalogues their services publish.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ClientStateSnapshot.h"
#include "domain/AgentModelDescriptor.h"

namespace vesk::clients {

// Six states keyed by behaviour id: "settings.model", "settings.reasoning",
// "settings.permissions", "composer.toggleFastMode", "approval.approve" and
// "approval.decline". The reasoning options are those of the selected
// model, else of the first one.
std::map<std::string, domain::ClientBehaviorState>
clientBehaviorStates(const std::vector<domain::AgentModelDescriptor> &modelCatalog,
                     const std::optional<std::string> &selectedModelID,
                     const std::optional<std::string> &selectedReasoningEffort,
                     const std::vector<domain::AgentPermissionDescriptor> &permissionCatalog,
                     const std::optional<std::string> &selectedPermissionID, bool isFastModeEnabled);

// An effort id as the controller shows it: split at "-", empty pieces
// dropped, each piece capitalised ("extra-high" gives "Extra High").
std::string reasoningEffortTitle(std::string_view effortID);

} // namespace vesk::clients
