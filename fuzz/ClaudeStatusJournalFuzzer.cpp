#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/claude/ClaudeStatusJournal.h"

using namespace vesk;
using namespace vesk::clients;

// A journal file's bytes. What decodes encodes again, and that decodes to
// the same sessions, phases, requests and cursor.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto journal = decodeClaudeStatusJournal(text);
  if (!journal) {
    if (journal.error().message().empty())
      __builtin_trap();
    return 0;
  }
  auto encoded = encodeClaudeStatusJournal(*journal);
  if (!encoded)
    __builtin_trap();
  auto again = decodeClaudeStatusJournal(*encoded);
  if (!again || again->version != journal->version || again->pendingPermissions != journal->pendingPermissions ||
      again->mainLogFileNumber != journal->mainLogFileNumber || again->mainLogOffset != journal->mainLogOffset)
    __builtin_trap();
  // Times go through seconds since 2001 and may move by a rounding step.
  for (const auto *states : {&journal->localStates, &journal->cliStates}) {
    const auto &other = states == &journal->localStates ? again->localStates : again->cliStates;
    if (other.size() != states->size())
      __builtin_trap();
    for (const auto &[id, state] : *states) {
      auto found = other.find(id);
      if (found == other.end() || found->second.phase != state.phase)
        __builtin_trap();
    }
  }
  return 0;
}
