/*
 * Lists the JSON fields of each Claude action that has any; opening a new task and cancelling a
 * composer control have none and so no entry.
 */
#include "domain/ClaudeAction.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

// Each name serves as the JSON key too, so renaming a member changes the format.
VESK_JSON_FIELDS(ClaudeActionActivateSession, slotIndex, sessionID, mappingRevision, focusWindow)
VESK_JSON_FIELDS(ClaudeActionSubmitComposer, sessionID)
VESK_JSON_FIELDS(ClaudeActionRespondToApproval, sessionID, decision)
VESK_JSON_FIELDS(ClaudeActionRequestTaskPreview, sessionID)
VESK_JSON_FIELDS(ClaudeActionUpdateSessionSettings, modelID, reasoningEffort)
VESK_JSON_FIELDS(ClaudeActionUpdatePermissions, permissionID)
VESK_JSON_FIELDS(ClaudeActionUpdateFastMode, enabled)
VESK_JSON_FIELDS(ClaudeActionNavigateComposer, delta)
VESK_JSON_FIELDS(ClaudeActionActivateComposerControl, targetID, optionTitle)
VESK_JSON_FIELDS(ClaudeActionInvokeDesktopCommand, commandID)

} // namespace vesk::domain
