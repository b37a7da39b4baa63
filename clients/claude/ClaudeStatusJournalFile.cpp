#include "clients/claude/ClaudeStatusJournalFile.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeStatusPhases.h"
#include "platform/files/Files.h"

namespace vesk::clients {

namespace {

// The text of `journal`, now `size` bytes, without its oldest entries, so
// that it fits claudeStatusJournalMaximumBytes: the states of sessions no
// record names first, then the open permission requests, then the other
// states. Each entry is reckoned at its key's and value's bytes and a
// margin for the JSON around them, so one round drops enough for all but
// keys full of escaped characters; such a journal takes another round.
std::optional<std::string> readableClaudeStatusJournalText(ClaudeStatusJournal journal, std::size_t size,
                                                           const ClaudeStatusPhases &phases) {
  constexpr std::size_t entryMargin = 96;
  // Room for what does not shrink: the cursor, the version, the braces.
  constexpr std::size_t target = claudeStatusJournalMaximumBytes - 4096;
  using States = std::map<std::string, ClaudeObservedState>;
  using Requests = std::map<std::string, ClaudePendingPermission>;
  auto isNamed = [&](const States *states, const std::string &id) {
    return states == &journal.cliStates ? phases.isNamedCLISession(id) : phases.isNamedLocalSession(id);
  };
  for (int round = 0; round < 8; ++round) {
    struct Candidate {
      int rank; // 0 unnamed, 1 permission request, 2 named
      core::Date at;
      States *states; // none: a permission request
      States::iterator state;
      Requests::iterator request;
      std::size_t bytes;
    };
    std::vector<Candidate> candidates;
    for (States *states : {&journal.localStates, &journal.cliStates})
      for (auto state = states->begin(); state != states->end(); ++state)
        candidates.push_back({isNamed(states, state->first) ? 2 : 0, state->second.updatedAt, states, state, {},
                              state->first.size() + entryMargin});
    if (journal.pendingPermissions)
      for (auto request = journal.pendingPermissions->begin(); request != journal.pendingPermissions->end(); ++request)
        candidates.push_back({1, core::Date{}, nullptr, {}, request,
                              request->first.size() + request->second.localSessionID.size() +
                                  request->second.toolName.size() + entryMargin});
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
      return a.rank != b.rank ? a.rank < b.rank : a.at < b.at;
    });
    std::size_t excess = size - target;
    std::size_t dropped = 0;
    for (const auto &candidate : candidates) {
      if (dropped >= excess)
        break;
      if (candidate.states)
        candidate.states->erase(candidate.state);
      else
        journal.pendingPermissions->erase(candidate.request);
      dropped += candidate.bytes;
    }
    auto text = encodeClaudeStatusJournal(journal);
    if (!text)
      return std::nullopt;
    if (text->size() <= claudeStatusJournalMaximumBytes)
      return std::move(*text);
    size = text->size();
  }
  return std::nullopt;
}

} // namespace

std::optional<ClaudeStatusJournal> readClaudeStatusJournal(const std::filesystem::path &url) {
  auto bytes = platform::readFile(url, claudeStatusJournalMaximumBytes);
  if (!bytes)
    return std::nullopt;
  auto journal = decodeClaudeStatusJournal(*bytes);
  if (!journal)
    return std::nullopt;
  return std::move(*journal);
}

void writeClaudeStatusJournal(const std::filesystem::path &supportFolder, const std::filesystem::path &url,
                              ClaudeStatusJournal journal, const ClaudeStatusPhases &phases) {
  auto text = encodeClaudeStatusJournal(journal);
  if (!text)
    return;
  if (text->size() > claudeStatusJournalMaximumBytes) {
    auto trimmed = readableClaudeStatusJournalText(std::move(journal), text->size(), phases);
    if (!trimmed)
      return; // the journal on disk stays as it was
    text = std::move(*trimmed);
  }
  // Failures are silent: the in-memory state stands, and the next change
  // writes the whole journal again.
  (void)platform::createPrivateDirectories(supportFolder);
  (void)platform::writeFileAtomically(url, *text);
}

} // namespace vesk::clients
