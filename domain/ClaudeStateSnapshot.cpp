/*
 * Names the members of the three Claude records that take part in JSON coding; a member added to
 * one of the structs has to be listed here too.
 */
#include "domain/ClaudeStateSnapshot.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ClaudeSessionDescriptor, id, cliSessionID, bridgeSessionID, title, cwd, updatedAt,
                 phase, model, effort, permissionMode, completedTurns)
VESK_JSON_FIELDS(ClaudeServiceStatus, phase, desktopVersion, runtimeVersion, detail)
VESK_JSON_FIELDS(ClaudeStateSnapshot, service, sessions, selectedSessionID, mappingRevision, sequence,
                 composerNavigation, modelCatalog, selectedModelID, selectedReasoningEffort,
                 permissionCatalog, selectedPermissionID, isFastModeEnabled)

} // namespace vesk::domain
