#pragma once

// What the app-server says of the signed-in account, the models with their
// reasoning efforts and service tiers, and the permission profiles, read
// into the records of the Codex state snapshot; the rules that keep the
// snapshot's model selection consistent with its catalogue; and the titles
// shown for permission profiles, hyphenated names and desktop commands.
//
// The results come from another process, so nothing here fails: a member
// of the wrong kind is skipped, or becomes empty or none. A member is
// "present" when it exists with the expected JSON kind, and a string
// counts only when it is not blank; strings are kept as they came, because
// the runtime expects its own ids back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ClientValue.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/CodexStateSnapshot.h"

namespace vesk::clients {

// The "account" member of the "account/read" result: its "email" when that
// is a string, else its "type" when that is one.
std::optional<std::string> accountDescription(const domain::ClientValue &account);

// Every model of the "model/list" result's "data" that `parseModel`
// reads, in order.
std::vector<domain::AgentModelDescriptor> parseModelCatalog(const domain::ClientValue &result);
// None unless the value is an object with a non-blank "id" and "displayName".
std::optional<domain::AgentModelDescriptor> parseModel(const domain::ClientValue &model);

// Selects the catalogue's default model (else its first) and that model's
// default effort (else its first); clears both with an empty catalogue.
// The service tier is left alone.
void selectDefaultModel(domain::CodexStateSnapshot &snapshot);
// A thread's own model and effort when the catalogue knows them. An effort
// the model does not support gives the model's default effort, never its
// first one; an unknown or missing model falls back to the default
// selection.
void applyThreadSettings(const std::optional<std::string> &modelID,
                              const std::optional<std::string> &effortID,
                              domain::CodexStateSnapshot &snapshot);
// The first model marked default; unlike the selection, no first-model
// fallback.
std::optional<domain::AgentModelDescriptor>
defaultModel(const std::vector<domain::AgentModelDescriptor> &catalog);
bool supportsEffort(const std::vector<domain::AgentReasoningEffortDescriptor> &efforts,
                         std::string_view effortID);

// The profiles of a "permissionProfile/list" result whose "allowed" is the
// Boolean true.
std::vector<domain::AgentPermissionDescriptor> parsePermissionProfiles(const domain::ClientValue &result);

// "workspace-write" gives "Workspace Write", ":read_only:" gives "Read Only".
std::string permissionTitle(std::string_view permissionID);
// "extra-high" gives "Extra High".
std::string hyphenatedTitle(std::string_view text);
// The desktop commands' titles; any other id is its own title.
std::string desktopCommandTitle(std::string_view commandID);

} // namespace vesk::clients
