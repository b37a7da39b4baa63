/*
 * Turns the journal struct into compact JSON text and back; both directions rest on the one member
 * list, which therefore has to name a new member before it persists.
 */
#include "clients/claude/ClaudeStatusJournal.h"

#include "core/JsonCoding.h"

namespace vesk::clients {

VESK_JSON_FIELDS(ClaudeStatusJournal, version, localStates, cliStates, pendingPermissions, mainLogFileNumber,
                 mainLogOffset)

core::Expected<ClaudeStatusJournal, json::CodingError> decodeClaudeStatusJournal(std::string_view text) {
  return json::decode<ClaudeStatusJournal>(text);
}

core::Expected<std::string, json::CodingError> encodeClaudeStatusJournal(const ClaudeStatusJournal &journal) {
  return json::encode(journal, json::Style::plain);
}

} // namespace vesk::clients
