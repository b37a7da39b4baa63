/*
 * Lists, for each Codex action that carries data, the members that take part in its JSON form.
 * Actions without members have no entry.
 */
#include "domain/CodexAction.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

// An entry here pairs with a `VESK_JSON_CODABLE` line in the header. A member added to one of
// these structs must be added to its list as well, since the list is written by hand.
VESK_JSON_FIELDS(CodexActionActivateVisibleSlot, slotIndex, focusWindow)
VESK_JSON_FIELDS(CodexActionActivateAgentSlot, slotIndex, threadID, mappingRevision, focusWindow)
VESK_JSON_FIELDS(CodexActionFinishIPhoneDictation, audioData, fileExtension)
VESK_JSON_FIELDS(CodexActionSelectTranscriptionInput, deviceID)
VESK_JSON_FIELDS(CodexActionSelectTranscriptionEngine, providerID)
VESK_JSON_FIELDS(CodexActionSelectTranscriptionModel, modelID)
VESK_JSON_FIELDS(CodexActionDownloadTranscriptionModel, modelID)
VESK_JSON_FIELDS(CodexActionRemoveTranscriptionModel, modelID)
VESK_JSON_FIELDS(CodexActionUpdateThreadSettings, modelID, reasoningEffort)
VESK_JSON_FIELDS(CodexActionUpdatePermissions, permissionID)
VESK_JSON_FIELDS(CodexActionUpdateFastMode, enabled)
VESK_JSON_FIELDS(CodexActionRespondToApproval, decision)
VESK_JSON_FIELDS(CodexActionRequestThreadPreview, threadID)
VESK_JSON_FIELDS(CodexActionNavigateComposer, delta)
VESK_JSON_FIELDS(CodexActionInvokeDesktopCommand, commandID)

} // namespace vesk::domain
