#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "core/Unicode.h"

using namespace vesk;
using namespace vesk::clients;

// The first byte's low bit says whether the turn is in progress; the rest is
// a transcript's tail. A turn has trimmed text of at most 4,000 characters,
// and no completion while it runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  bool inProgress = (data[0] & 1) != 0;
  std::string_view tail(reinterpret_cast<const char *>(data) + 1, size - 1);
  auto turn = claudeAssistantTurnFromTranscriptTail(tail, inProgress);
  if (!turn)
    return 0;
  if (turn->text.empty() || core::unicode::trimmed(turn->text).empty())
    __builtin_trap();
  if (core::unicode::graphemeCount(turn->text) > claudeAssistantTurnMaximumCharacters)
    __builtin_trap();
  if (inProgress && turn->completedAt)
    __builtin_trap();
  return 0;
}
