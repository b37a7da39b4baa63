#include "domain/AgentTaskPreview.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(AgentTaskPreview, taskID, title, latestAssistantMessage, turnStartedAt,
                 turnCompletedAt)

} // namespace vesk::domain
