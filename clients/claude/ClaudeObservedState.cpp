/*
 * Converts the observed state and the pending permissions for the journal's JSON. The state's time
 * passes through a plain number of seconds in both directions, so the two functions must change
 * together.
 */
#include "clients/claude/ClaudeObservedState.h"

#include "core/JsonCoding.h"

namespace vesk::clients {

void encodeJson(json::Value &out, const ClaudeObservedState &value) {
  json::ObjectWriter(out)
      .field("phase", value.phase)
      .field("updatedAt", core::secondsSinceReferenceDate(value.updatedAt));
}

void decodeJson(const json::Value &in, ClaudeObservedState &value) {
  json::ObjectReader reader(in);
  double seconds = 0;
  reader.field("phase", value.phase).field("updatedAt", seconds);
  value.updatedAt = core::dateFromSecondsSinceReferenceDate(seconds);
}

VESK_JSON_FIELDS(ClaudePendingPermission, localSessionID, toolName)

} // namespace vesk::clients
