#pragma once

// The status observer's phase model: the latest phase of every local and
// every CLI session, the map from CLI sessions to local ones, and the open
// permission requests, with the rules by which a hook event, a main.log
// line, a viewed task or a new listing of records moves them. It reads and
// writes no file: every change it makes is followed by a call of `save`,
// which the observer (ClaudeStatusEventObserver.h) turns into a rewrite of
// its journal.
//
// Threads: it lives on the main executor with its observer, and is called
// there only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeStatusEventObserver.h"

namespace vesk::clients {

class ClaudeStatusPhases {
public:
  using States = std::map<std::string, ClaudeObservedState>;

  // `now` must outlive the model; `save` is called after every change the
  // journal must keep.
  ClaudeStatusPhases(const core::WallClock &now, std::function<void()> save);
  ClaudeStatusPhases(const ClaudeStatusPhases &) = delete;
  ClaudeStatusPhases &operator=(const ClaudeStatusPhases &) = delete;

  // The phase one decoded hook event asks for; whether a phase changed.
  bool applyEventPhase(const ClaudeStatusEventPhase &observed);
  // One classified main.log line (see ClaudeStatusEventObserver::applyMainLogLine).
  bool applyMainLogLine(const ClaudeMainLogLine &line);
  // See ClaudeStatusEventObserver::setCLIPhase and setLocalPhase.
  bool setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID, std::optional<core::Date> time);
  bool setLocalPhase(ClaudeObservedPhase phase, const std::string &localSessionID, std::optional<core::Date> time);
  // See ClaudeStatusEventObserver::reconcile and mayDropAgedStates.
  void reconcile(const std::vector<ClaudeDesktopSessionRecord> &records);
  bool mayDropAgedStates() const;
  // A completedUnread local session becomes idle; whether it changed.
  bool markViewed(const std::string &sessionID);
  ClaudeObservedPhase observedPhase(const ClaudeDesktopSessionRecord &record) const;
  std::map<std::string, ClaudeObservedPhase>
  observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const;

  // The states and requests read back from the journal, in place of the
  // model's own; nothing is saved.
  void restore(States localStates, States cliStates, std::map<std::string, ClaudePendingPermission> pending);
  // Every completedUnread state becomes idle at `at` (a journal from before
  // unviewed turns were kept); nothing is saved.
  void settleUnread(core::Date at);
  // After a replay of main.log: keeps the open `requests` of the sessions
  // waiting for an approval or an answer, and settles at now the waiting
  // sessions whose requests were all answered (`lastAnswers`, by session:
  // true when the last answer allowed), with the CLI states that mirror
  // them. Saves.
  void settleAnsweredRequests(std::map<std::string, ClaudePendingPermission> requests,
                              const std::map<std::string, bool> &lastAnswers);

  // Whether the last reconciliation's records name the session: a CLI one
  // through the map to local sessions, a local one by its id.
  bool isNamedCLISession(const std::string &id) const { return cliToLocal_.contains(id); }
  bool isNamedLocalSession(const std::string &id) const { return namedLocalIDs_.contains(id); }

  const States &localStates() const { return localStates_; }
  const States &cliStates() const { return cliStates_; }
  const std::map<std::string, std::string> &cliToLocal() const { return cliToLocal_; }
  const std::map<std::string, ClaudePendingPermission> &pendingPermissions() const { return pendingPermissions_; }
  std::uint64_t revision() const { return revision_; }

private:
  bool isNamed(const States &states, const std::string &id) const;
  // Drops the oldest states of sessions no record names past
  // maximumUnnamedClaudeSessionStates, never `kept`.
  void boundUnnamedStates(States &states, const std::string &kept);
  // Stores `state` for `id` unless a later one is stored or the same one
  // (none); else whether the phase changed.
  std::optional<bool> store(States &states, const std::string &id, ClaudeObservedState state);

  const core::WallClock &now_;
  std::function<void()> save_;
  States localStates_;
  States cliStates_;
  std::map<std::string, std::string> cliToLocal_;
  // The local ids of the records of the last reconciliation.
  std::set<std::string> namedLocalIDs_;
  // Each record's local and CLI ids at the last reconciliation, in order:
  // while they stay the same (a refresh every second), the two above are
  // not built again.
  std::vector<std::pair<std::string, std::optional<std::string>>> reconciledIDs_;
  std::map<std::string, ClaudePendingPermission> pendingPermissions_;
  std::uint64_t revision_ = 0;
  // The revision the last reconciliation left, and the oldest state it
  // kept of a session no record names (none: it kept none).
  std::optional<std::uint64_t> reconciledRevision_;
  std::optional<core::Date> oldestUnnamedState_;
};

} // namespace vesk::clients
