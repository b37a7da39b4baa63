#pragma once

// What each Claude Desktop task is doing: idle, working, waiting for a tool
// approval or an answer, finished but not yet viewed, or failed. Claude
// Desktop's session records carry no live activity, so the observer learns
// it from Claude Code's hook events and Claude Desktop's main.log, keeps the
// latest phase of every local session ("local_…", a record's `sessionId`)
// and every CLI session (the Claude Code session behind a task: a record's
// `cliSessionId`, a hook event's "session_id"), and persists them in its
// journal (ClaudeStatusJournal.h) so that they survive a restart. How
// events move the phases is its phase model's (ClaudeStatusPhases.h); how
// the journal is read and written, its file's (ClaudeStatusJournalFile.h);
// the observer itself reads the files and folders and applies what they
// hold.
//
// Threads: the observer's state lives on the main executor, where the
// Claude service lives. Given that executor, the observer does its file
// work (the hook's installation, the intake of event files, the reads of
// main.log) on a serial queue of its own and applies what it found back on
// the main executor, in the order the work was asked for; the two file
// watchers only post there. Without one (tests of single steps) every step
// runs inline and nothing is watched. The journal is loaded while the
// observer is made and rewritten synchronously after every change (a few
// kilobytes, atomically).
//
// Time: every phase carries the observer's clock at the moment it is
// applied; a stored state whose time is later than the clock (the clock was
// set back) is never overwritten.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeHookError.h"
#include "clients/claude/ClaudeMainLog.h"
#include "clients/claude/ClaudeObservedState.h"
#include "clients/claude/ClaudeStatusPhases.h"
#include "core/EventLoop.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::core {
class Executor;
class SerialQueue;
} // namespace vesk::core

namespace vesk::automation {
class ReadOnlyFileObserver;
}

namespace vesk::clients {

// The line of the report of a failed hook installation at start.
inline constexpr std::uint32_t claudeHookInstallFailedLine = 134;

// The saved read cursor in Claude Desktop's main.log: the file number (inode) of
// the log it belongs to, when known, and the byte offset.
struct ClaudeSavedMainLogCursor {
  std::optional<std::uint64_t> fileNumber;
  std::uint64_t offset = 0;
  friend bool operator==(const ClaudeSavedMainLogCursor &, const ClaudeSavedMainLogCursor &) = default;
};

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
    // Makes the (not yet started) watcher of an item that exists, calling
    // the handler on a change.
    std::function<std::unique_ptr<automation::ReadOnlyFileObserver>(const std::filesystem::path &,
                                                                    std::function<void()>)>
        makeWatcher;
  };

  static constexpr const char *fileQueueLabel = "com.tarnel.vesknimbo.claude.status";

  // Where the observer is used and where its file work runs (see Threads
  // above): the main executor, which must outlive the observer, and a
  // serial queue of its own that its owner made (`fileQueueLabel`).
  struct Executors {
    core::Executor &main;
    std::unique_ptr<core::SerialQueue> files;
  };

  // Loads the journal before it returns. Without `executors` every step
  // runs inline and nothing is watched.
  ClaudeStatusEventObserver(Locations locations, core::WallClock now, Replacements replacements = {},
                            std::optional<Executors> executors = std::nullopt);
  ~ClaudeStatusEventObserver();
  ClaudeStatusEventObserver(const ClaudeStatusEventObserver &) = delete;
  ClaudeStatusEventObserver &operator=(const ClaudeStatusEventObserver &) = delete;

  // Called when an operation run with notify true changed a phase.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // Once until the next stop: installs the hook (a failure is logged, and
  // the observer goes on without hook events), catches up with main.log,
  // takes in the waiting hook events without notification, then arms both
  // watchers. With a main executor the steps after the first complete later,
  // in that order.
  void start();
  // Drops both watchers; a start begun and not complete arms none. The
  // states and the cursor stay; nothing is saved.
  void stop();
  bool isStarted() const { return started_; }

  // Makes the support and event folders (0700; the event folder must be
  // this user's own real folder), writes the script and registers it in
  // Claude Code's settings; the first failing step's error. Touches files
  // only, so any thread may run it.
  ClaudeHookResult<void> installHook() const;
  // Takes in the event folder once, applying every event without
  // notification; `onChange` once at the end when asked and a phase
  // changed. `done` gets whether one did.
  void ingestHookEvents(bool notify, std::function<void(bool)> done = {});
  // At start: the lines logged since the saved cursor (none: nothing of the
  // log before), at most its last 16 MiB. Saves whenever it set the cursor.
  void catchUpMainLog(std::function<void()> done = {});
  // The lines appended since the cursor (none, or another or a shorter
  // file: from the start); saves whenever it set the cursor, and calls
  // `onChange` once when asked and a line changed a phase.
  void readMainLog(bool notify, std::function<void(bool)> done = {});
  // Arm the watcher of the event folder, of main.log, unless one is armed;
  // a missing item arms nothing (the service's refresh tries again) and
  // costs a stat: no watcher is made for it. Only with a main executor.
  void watchHookEvents();
  void watchMainLog();
  bool isWatchingHookEvents() const { return hookDirectorySource_ != nullptr; }
  bool isWatchingMainLog() const { return mainLogSource_ != nullptr; }
  std::optional<std::filesystem::path> hookEventFolderURL() const;
  std::optional<std::filesystem::path> hookScriptURL() const;

  // The phases and the open permission requests, and how events, log lines
  // and records move them: every change made there is saved in the
  // journal; none calls `onChange`.
  ClaudeStatusPhases &phases() { return *phases_; }
  const ClaudeStatusPhases &phases() const { return *phases_; }
  // A viewed task that was completedUnread becomes idle; whether it
  // changed, and then `onChange` when asked.
  bool markSessionViewed(const std::string &sessionID, bool notify);
  // Records the phase one hook event asks for (claudeStatusEventPhase);
  // whether a phase changed, and then `onChange` when asked.
  bool applyHookEvent(const json::Value &event, bool notify);

  // Reads the journal into the observer; an unreadable or undecodable one
  // changes nothing and stays as it is. A journal without the pending
  // permissions has them rebuilt; one before version 2 is migrated
  // (completedUnread becomes idle now, the cursor is dropped) and saved.
  void loadJournal();
  // Writes the whole state, making the support folder (0700) when needed.
  // Failures are silent: the next change tries again. A state that would
  // not be read back (past claudeStatusJournalMaximumBytes) is written
  // without its oldest entries until it fits: first the states of sessions
  // no record names, then the open permission requests, then the rest.
  void saveJournal() const;
  // For a journal that has no table of open permission requests: replays
  // the requests and responses of main.log (its last 16 MiB), keeps the
  // open requests of the sessions waiting for an approval or an answer, and
  // settles at now the waiting sessions whose requests were all answered
  // (the last answer: active, or idle for a denial), moving with them the
  // CLI states that mirror them (equal phase and time). Saves; without a
  // readable log nothing changes.
  void rebuildPendingPermissions();

  const std::optional<std::filesystem::path> &applicationSupportRoot() const { return applicationSupportRoot_; }
  std::optional<std::filesystem::path> journalURL() const;
  const std::filesystem::path &claudeSettingsURL() const { return claudeSettingsURL_; }
  const std::filesystem::path &claudeMainLogURL() const { return claudeMainLogURL_; }
  const observability::ObservabilityLog &logger() const { return logger_; }

  const std::optional<ClaudeSavedMainLogCursor> &mainLogCursor() const { return mainLogCursor_; }
  // The cursor the journal keeps: where a read of main.log after a restart
  // starts, at the start of a line not finished yet (none: no cursor, so
  // the next catch-up starts at the log's end). Set while loading, and by
  // tests before start.
  void setMainLogCursor(std::optional<ClaudeSavedMainLogCursor> cursor);

private:
  struct FileSide;
  // While one lives, saves are gathered into one, made when it ends.
  class DeferredSaves {
  public:
    explicit DeferredSaves(const ClaudeStatusEventObserver &observer) : observer_(observer) {
      observer_.savesDeferred_ = true;
    }
    ~DeferredSaves() {
      observer_.savesDeferred_ = false;
      if (observer_.savePending_) {
        observer_.savePending_ = false;
        observer_.saveJournal();
      }
    }
    DeferredSaves(const DeferredSaves &) = delete;
    DeferredSaves &operator=(const DeferredSaves &) = delete;

  private:
    const ClaudeStatusEventObserver &observer_;
  };
  struct MainLogPass;
  template <class Work, class Apply>
  void runFileWork(Work work, Apply apply);
  bool applyMainLogPass(MainLogPass pass);
  bool applyHookEvents(const std::vector<ClaudeStatusEventPhase> &events, bool notify);
  void hookEventFolderChanged();
  void mainLogChanged();
  std::unique_ptr<automation::ReadOnlyFileObserver> makeWatcher(const std::filesystem::path &path,
                                                               void (ClaudeStatusEventObserver::*changed)());


  std::function<void()> onChange_;
  std::optional<std::filesystem::path> applicationSupportRoot_;
  std::filesystem::path claudeSettingsURL_;
  std::filesystem::path claudeMainLogURL_;
  core::WallClock now_;
  Replacements replacements_;
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::claude, "claude.status"};
  // The phases and the open permission requests, and how events move them
  // (ClaudeStatusPhases.h); each change it makes calls saveJournal.
  std::unique_ptr<ClaudeStatusPhases> phases_;
  std::optional<ClaudeSavedMainLogCursor> mainLogCursor_;
  bool started_ = false;
  mutable bool savesDeferred_ = false;
  mutable bool savePending_ = false;
  // Counts the stops: work of an earlier start, and tasks of watchers since
  // dropped, arm nothing.
  std::uint64_t generation_ = 0;
  core::Executor *mainExecutor_ = nullptr;
  // The read side of the log cursor (with the unfinished line), touched
  // only by file work, so on the file queue when there is one.
  std::shared_ptr<FileSide> fileSide_;
  std::unique_ptr<automation::ReadOnlyFileObserver> hookDirectorySource_;
  std::unique_ptr<automation::ReadOnlyFileObserver> mainLogSource_;
  // Expires with the observer: tasks posted to the main executor check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<core::SerialQueue> fileQueue_; // last: joined first
};

} // namespace vesk::clients
