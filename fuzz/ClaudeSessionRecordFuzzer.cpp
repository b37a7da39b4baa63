#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "core/JsonCoding.h"

using namespace vesk;
using namespace vesk::clients;

// A record file's bytes. What decodes, and encodes again (a time at the end
// of the double range may not come back), decodes to a record with the same
// keys.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto record = decodeClaudeDesktopSessionRecord(text);
  if (!record) {
    if (record.error().message().empty())
      __builtin_trap();
    return 0;
  }
  auto encoded = json::encode(*record, json::Style::plain);
  if (!encoded)
    return 0;
  auto again = decodeClaudeDesktopSessionRecord(*encoded);
  if (!again || again->sessionId != record->sessionId || again->cwd != record->cwd ||
      again->cliSessionId != record->cliSessionId || again->bridgeSessionIds != record->bridgeSessionIds ||
      again->isArchived != record->isArchived || again->completedTurns != record->completedTurns ||
      again->error != record->error)
    __builtin_trap();
  return 0;
}
