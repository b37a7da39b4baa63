#pragma once

// The status observer's phase model: the latest phase of every local and
// every CLI session, the map from CLI sessions to local ones, and the open
// permission requests, with the rules by which a hook event, a main.log
// line, a viewed task or a new listing of records moves them. It reads and
// writes no file: every change it makes is followed by a call of `save`,
// which the status observer (ClaudeStatusEventObserver.h) turns into a
// rewrite of its journal. The observer owns one and hands it out
// (`phases()`); the service and the tests read and move it there.
//
// Threads: it lives on the main executor with its observer, and is called
// there only.
//
// Time: every phase carries the injected clock's time at the moment it is
// applied unless the caller gives one; a stored state whose time is later
// (the clock was set back) is never overwritten.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeMainLog.h"
#include "clients/claude/ClaudeObservedState.h"
#include "core/JsonFwd.h"
#include "core/Time.h"

namespace vesk::clients {

// The phase one hook event asks for, decoded from the event's JSON alone.
struct ClaudeStatusEventPhase {
  std::string sessionID; // the CLI session id, never empty
  ClaudeObservedPhase phase = ClaudeObservedPhase::idle;
  // "SessionStart": recorded only for a session not observed yet.
  bool onlyForUnobservedSession = false;
  friend bool operator==(const ClaudeStatusEventPhase &, const ClaudeStatusEventPhase &) = default;
};

// A session id is held in memory, in the journal and in every snapshot, and
// hook events come from any process that can write to the event folder:
// Claude Code's ids are UUIDs and Claude Desktop's "local_" and one, so
// anything longer than this is no real session's.
inline constexpr std::size_t maximumClaudeSessionIDBytes = 128;
// Whether `id` may name a session: 1 to maximumClaudeSessionIDBytes bytes,
// without NUL or "/".
bool isClaudeSessionID(std::string_view id);

// How many states of sessions that no record names each map holds at most
// (the CLI states and the local ones); past it the oldest are dropped. They
// are kept 300 s for a task Claude Desktop has not listed yet, and no one
// starts a thousand tasks in five minutes.
inline constexpr std::size_t maximumUnnamedClaudeSessionStates = 1024;

// One table for the ten events the hook is registered for; names and
// values compare exactly. None for an event that is no object, has no
// string "hook_event_name" or no "session_id" that isClaudeSessionID, or
// that the table ignores. Pure: it reads the event alone.
std::optional<ClaudeStatusEventPhase> claudeStatusEventPhase(const json::Value &event);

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
  // Applies one classified main.log line: the session lines' phases, and
  // the table of open permission requests; whether a local phase changed
  // (a change of the table alone is none, and is not saved by itself).
  bool applyMainLogLine(const ClaudeMainLogLine &line);
  // Records a phase for a CLI session at `time` (by default the clock's
  // now) and mirrors it onto the local session mapped to it; whether
  // either changed. A later stored time wins and nothing is saved; the same
  // phase at the same time changes nothing and saves nothing; the same
  // phase at a new time is stored and saved without counting as a change.
  // An id that is no isClaudeSessionID is ignored. A new state of a
  // session no record names may drop the oldest such states (at most
  // maximumUnnamedClaudeSessionStates of them stay).
  bool setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID,
                   std::optional<core::Date> time = std::nullopt);
  // The same for a local session ("local_…" only), mirrored onto the first
  // CLI session mapped to it; the mirror never counts as a change.
  bool setLocalPhase(ClaudeObservedPhase phase, const std::string &localSessionID,
                     std::optional<core::Date> time = std::nullopt);
  // Runs on every refresh with the records just read: maps each CLI id to
  // the local session of the (last) record that names it, carries CLI
  // states onto every record's local session naming that CLI id (a tie goes
  // to the CLI state), and drops the states of sessions no record names
  // once they are more than 300 s old. Saves only when a state changed or
  // was dropped.
  void reconcile(const std::vector<ClaudeDesktopSessionRecord> &records);
  // Whether reconcile, given the records of the last reconciliation again,
  // may change anything: a state changed since it ran, or a state of a
  // session no record names has aged past its retention since.
  bool mayDropAgedStates() const;
  // A completedUnread local session becomes idle; whether it changed.
  bool markViewed(const std::string &sessionID);
  // A non-empty `error` is failed; else the local state's phase, else the
  // CLI state's, else idle.
  ClaudeObservedPhase observedPhase(const ClaudeDesktopSessionRecord &record) const;
  // By session id; of two records sharing one, the first counts.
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
  // Moves whenever a local or CLI state is stored, changed or dropped. The
  // phases of the same records read only those states, never the clock, so
  // they stay what they were while it stands.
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
