#pragma once

// What each Claude Desktop task is doing: idle, working, waiting for a tool
// approval or an answer, finished but not yet viewed, or failed. Claude
// Desktop's session records carry no live activity, so the observer learns
// it from Claude Code's hook events and Claude Desktop's main.log, keeps the
// latest phase of every local session ("local_…", a record's `sessionId`)
// and every CLI session (the Claude Code session behind a task: a record's
// `cliSessionId`, a hook event's "session_id"), and persists them in its
// journal (ClaudeStatusJournal.h) so that they survive a restart.
//
// Threads: everything runs on the main executor, where the Claude service
// lives. The journal is loaded while the observer is made and rewritten
// synchronously after every change (a few kilobytes, atomically).
//
// Time: every phase carries the observer's clock at the moment it is
// applied; a stored state whose time is later than the clock (the clock was
// set back) is never overwritten.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeObservedState.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::clients {

// The saved read cursor in Claude Desktop's main.log: the file number (inode) of
// the log it belongs to, when known, and the byte offset.
struct ClaudeSavedMainLogCursor {
  std::optional<std::uint64_t> fileNumber;
  std::uint64_t offset = 0;
  friend bool operator==(const ClaudeSavedMainLogCursor &, const ClaudeSavedMainLogCursor &) = default;
};

// The phase one hook event asks for, decoded from the event's JSON alone.
struct ClaudeStatusEventPhase {
  std::string sessionID; // the CLI session id, never empty
  ClaudeObservedPhase phase = ClaudeObservedPhase::idle;
  // "SessionStart": recorded only for a session not observed yet.
  bool onlyForUnobservedSession = false;
  friend bool operator==(const ClaudeStatusEventPhase &, const ClaudeStatusEventPhase &) = default;
};

// One table for the ten events the hook is registered for; names and
// values compare exactly. None for an event that is no object, has no
// string "hook_event_name" or no non-empty string "session_id", or that the
// table ignores.
std::optional<ClaudeStatusEventPhase> claudeStatusEventPhase(const json::Value &event);

class ClaudeStatusEventObserver {
public:
  // Where the observer's files are; each defaults when not given.
  struct Locations {
    // The host's support folder (journal, hook script, hook event folder):
    // by default platform::hostSupportDirectory, and with none at all the
    // journal is neither read nor written.
    std::optional<std::filesystem::path> applicationSupportRoot;
    // Claude Code's user settings: by default ".claude/settings.json" in
    // the home folder.
    std::optional<std::filesystem::path> claudeSettingsURL;
    // Claude Desktop's log: by default "Library/Logs/Claude/main.log" in the
    // home folder.
    std::optional<std::filesystem::path> claudeMainLogURL;
  };
  // Replacement hooks: each, when set, takes the place of the operation's
  // own work (tests). The host leaves them unset.
  struct Replacements {
    std::function<void()> rebuildPendingPermissions;
  };

  // Loads the journal before it returns.
  ClaudeStatusEventObserver(Locations locations, core::WallClock now, Replacements replacements = {});
  ClaudeStatusEventObserver(const ClaudeStatusEventObserver &) = delete;
  ClaudeStatusEventObserver &operator=(const ClaudeStatusEventObserver &) = delete;

  // Called when an operation run with notify true changed a phase.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // Runs on every refresh with the records just read: maps each CLI id to
  // the local session of the (last) record that names it, carries CLI
  // states onto every record's local session naming that CLI id (a tie goes
  // to the CLI state), and drops the states of sessions no record names
  // once they are more than 300 s old. Saves only when a state changed or
  // was dropped.
  void reconcile(const std::vector<ClaudeDesktopSessionRecord> &records);
  // A viewed task that was completedUnread becomes idle; whether it changed.
  bool markSessionViewed(const std::string &sessionID, bool notify);
  // A non-empty `error` is failed; else the local state's phase, else the
  // CLI state's, else idle.
  ClaudeObservedPhase observedPhase(const ClaudeDesktopSessionRecord &record) const;
  // By session id; of two records sharing one, the first counts.
  std::map<std::string, ClaudeObservedPhase>
  observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const;

  // Records the phase one hook event asks for; whether a phase changed.
  bool applyHookEvent(const json::Value &event, bool notify);
  // Records a phase for a CLI session at `time` (by default the clock's
  // now) and mirrors it onto the local session mapped to it; whether
  // either changed. A later stored time wins and nothing is saved; the same
  // phase at the same time changes nothing and saves nothing; the same
  // phase at a new time is stored and saved without counting as a change.
  bool setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID,
                   std::optional<core::Date> time = std::nullopt);
  // The same for a local session ("local_…" only), mirrored onto the first
  // CLI session mapped to it; the mirror never counts as a change.
  bool setLocalPhase(ClaudeObservedPhase phase, const std::string &localSessionID,
                     std::optional<core::Date> time = std::nullopt);

  // Reads the journal into the observer; an unreadable or undecodable one
  // changes nothing and stays as it is. A journal without the pending
  // permissions has them rebuilt; one before version 2 is migrated
  // (completedUnread becomes idle now, the cursor is dropped) and saved.
  void loadJournal();
  // Writes the whole state, making the support folder (0700) when needed.
  // Failures are silent: the next change tries again.
  void saveJournal() const;
  // Replays main.log to find the permission requests still open, for a
  // journal that has no table of them. (Nothing yet: the log reader comes
  // with the hook intake.)
  void rebuildPendingPermissions();

  const std::optional<std::filesystem::path> &applicationSupportRoot() const { return applicationSupportRoot_; }
  std::optional<std::filesystem::path> journalURL() const;
  const std::filesystem::path &claudeSettingsURL() const { return claudeSettingsURL_; }
  const std::filesystem::path &claudeMainLogURL() const { return claudeMainLogURL_; }
  const observability::ObservabilityLog &logger() const { return logger_; }

  const std::map<std::string, ClaudeObservedState> &localStates() const { return localStates_; }
  const std::map<std::string, ClaudeObservedState> &cliStates() const { return cliStates_; }
  const std::map<std::string, std::string> &cliToLocal() const { return cliToLocal_; }
  const std::map<std::string, ClaudePendingPermission> &pendingPermissions() const { return pendingPermissions_; }
  const std::optional<ClaudeSavedMainLogCursor> &mainLogCursor() const { return mainLogCursor_; }
  // The log reader's: where the next read of main.log starts (none: no
  // cursor, so the next catch-up starts at the log's end).
  void setMainLogCursor(std::optional<ClaudeSavedMainLogCursor> cursor) { mainLogCursor_ = cursor; }

private:
  std::function<void()> onChange_;
  std::optional<std::filesystem::path> applicationSupportRoot_;
  std::filesystem::path claudeSettingsURL_;
  std::filesystem::path claudeMainLogURL_;
  core::WallClock now_;
  Replacements replacements_;
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::claude, "claude.status"};
  std::map<std::string, ClaudeObservedState> localStates_;
  std::map<std::string, ClaudeObservedState> cliStates_;
  std::map<std::string, std::string> cliToLocal_;
  std::map<std::string, ClaudePendingPermission> pendingPermissions_;
  std::optional<ClaudeSavedMainLogCursor> mainLogCursor_;
};

} // namespace vesk::clients
