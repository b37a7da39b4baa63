/*
 * Derives two answers from a Codex snapshot, whether fast mode is on and what to compare before
 * publishing, and defines the JSON fields of the snapshot and its parts. Both methods leave the
 * snapshot unchanged.
 */
#include "domain/CodexStateSnapshot.h"

#include <algorithm>

#include "core/JsonCoding.h"

namespace vesk::domain {

bool CodexStateSnapshot::isFastModeEnabled() const {
  if (!selectedServiceTierID || modelCatalog.empty())
    return false;
  auto model = modelCatalog.end();
  if (selectedModelID) {
    model = std::find_if(modelCatalog.begin(), modelCatalog.end(),
                         [&](const AgentModelDescriptor &m) { return m.id == *selectedModelID; });
  }
  // The end iterator stands for "not found yet", whether no model was selected or its id is not in
  // the catalogue, so both cases try the default next.
  if (model == modelCatalog.end()) {
    model = std::find_if(modelCatalog.begin(), modelCatalog.end(),
                         [](const AgentModelDescriptor &m) { return m.isDefault; });
  }
  // The catalogue is not empty here, so begin() can be dereferenced.
  if (model == modelCatalog.end())
    model = modelCatalog.begin();
  auto fastTier = model->fastServiceTier();
  return fastTier && fastTier->id == *selectedServiceTierID;
}

CodexStateSnapshot CodexStateSnapshot::publicationKey() const {
  CodexStateSnapshot key = *this;
  key.sequence = 0;
  for (CodexThreadDescriptor &slot : key.agentSlots)
    slot.updatedAt = core::Date{};
  return key;
}

VESK_JSON_FIELDS(CodexThreadDescriptor, id, title, cwd, updatedAt, phase, latestTurnID, isPinned)
VESK_JSON_FIELDS(CodexServiceStatus, phase, runtimePath, runtimeVersion, accountDescription, detail)
VESK_JSON_FIELDS(CodexStateSnapshot, service, agentSlots, selectedThreadID, mappingRevision,
                 sequence, transcription, composerNavigation, modelCatalog, selectedModelID,
                 selectedReasoningEffort, selectedServiceTierID, permissionCatalog,
                 selectedPermissionID)

} // namespace vesk::domain
