#include "clients/claude/ClaudeStatusEventObserver.h"

#include <map>
#include <system_error>
#include <type_traits>
#include <utility>

#include "automation/ReadOnlyStorage.h"
#include "clients/claude/ClaudeHookEventIntake.h"
#include "clients/claude/ClaudeHookRegistration.h"
#include "clients/claude/ClaudeMainLogReader.h"
#include "clients/claude/ClaudeStatusJournalFile.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

struct ClaudeStatusEventObserver::FileSide {
  ClaudeMainLogCursor cursor;
};

// What one pass over main.log found: the cursor it left (its unfinished
// line stays with the file side) and the lines that state something.
struct ClaudeStatusEventObserver::MainLogPass {
  ClaudeMainLogReadOutcome outcome = ClaudeMainLogReadOutcome::notRead;
  ClaudeMainLogCursor cursor;
  // The bytes of the unfinished last line, which end at the cursor.
  std::uint64_t unfinishedBytes = 0;
  std::vector<ClaudeMainLogLine> lines;
};

namespace {

ClaudeMainLogCursor readCursor(const std::optional<ClaudeSavedMainLogCursor> &saved) {
  if (!saved)
    return {};
  return ClaudeMainLogCursor{saved->fileNumber, saved->offset, true, {}};
}

// Only the lines that state something are kept: a catch-up over a busy log
// holds a few of them rather than 16 MiB of text.
template <class Pass>
Pass passOverMainLog(const std::filesystem::path &path, ClaudeMainLogPass kind, ClaudeMainLogCursor &cursor) {
  Pass pass;
  pass.outcome = readClaudeMainLog(path, kind, cursor, [&pass](std::string_view line) {
    auto classified = classifyClaudeMainLogLine(line);
    if (!std::holds_alternative<std::monostate>(classified))
      pass.lines.push_back(std::move(classified));
  });
  pass.cursor = cursor;
  pass.unfinishedBytes = cursor.remainder.size();
  pass.cursor.remainder.clear();
  return pass;
}

// Decoded here, on the file queue: only what each event asks for reaches
// the main executor, not the events' JSON.
std::vector<ClaudeStatusEventPhase> takeHookEvents(const std::optional<std::filesystem::path> &folder,
                                                   core::Date now) {
  std::vector<ClaudeStatusEventPhase> events;
  if (folder)
    (void)takeClaudeHookEvents(*folder, now, [&events](const json::Value &event) {
      if (auto observed = claudeStatusEventPhase(event))
        events.push_back(std::move(*observed));
    });
  return events;
}

ClaudeHookResult<void> installClaudeHook(const std::optional<std::filesystem::path> &support,
                                         const std::filesystem::path &settings) {
  if (!support)
    return core::Unexpected(ClaudeHookError(ClaudeHookFailure::eventFolderUnavailable, "no support folder"));
  if (auto made = platform::createPrivateDirectories(*support); !made)
    return core::Unexpected(ClaudeHookError(ClaudeHookFailure::eventFolderUnavailable, made.error().message(),
                                            made.error().errorNumber));
  auto folder = *support / claudeHookEventFolderName;
  if (auto made = platform::createPrivateDirectories(folder); !made)
    return core::Unexpected(ClaudeHookError(ClaudeHookFailure::eventFolderUnavailable, made.error().message(),
                                            made.error().errorNumber));
  if (auto checked = checkClaudeHookEventFolder(folder); !checked)
    return checked;
  auto script = *support / claudeHookScriptName;
  if (auto written = writeClaudeHookScript(script, folder); !written)
    return written;
  auto registered = registerClaudeHook(settings, claudeHookCommand(script));
  if (!registered)
    return core::Unexpected(std::move(registered).error());
  return {};
}

} // namespace

ClaudeStatusEventObserver::ClaudeStatusEventObserver(Locations locations, core::WallClock now,
                                                     Replacements replacements, std::optional<Executors> executors)
    : applicationSupportRoot_(locations.applicationSupportRoot
                                  ? std::move(locations.applicationSupportRoot)
                                  : platform::hostSupportDirectory(platform::mainBundle())),
      claudeSettingsURL_(locations.claudeSettingsURL.value_or(platform::homeDirectory() / ".claude" /
                                                              "settings.json")),
      claudeMainLogURL_(locations.claudeMainLogURL.value_or(platform::homeDirectory() / "Library" / "Logs" /
                                                            "Claude" / "main.log")),
      now_(std::move(now)), replacements_(std::move(replacements)),
      phases_(std::make_unique<ClaudeStatusPhases>(now_, [this] { saveJournal(); })),
      mainExecutor_(executors ? &executors->main : nullptr), fileSide_(std::make_shared<FileSide>()),
      fileQueue_(executors ? std::move(executors->files) : nullptr) {
  loadJournal();
}

ClaudeStatusEventObserver::~ClaudeStatusEventObserver() {
  alive_.reset();
  stop();
  fileQueue_.reset(); // the running work ends; what it posts finds the observer gone
}

template <class Work, class Apply>
void ClaudeStatusEventObserver::runFileWork(Work work, Apply apply) {
  if (!fileQueue_) {
    apply(work());
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  core::Executor *main = mainExecutor_;
  fileQueue_->post([work = std::move(work), apply = std::move(apply), alive, main]() mutable {
    using Result = std::decay_t<decltype(work())>;
    auto result = std::make_shared<Result>(work());
    main->post([apply, alive, result] {
      if (alive.lock())
        apply(std::move(*result));
    });
  });
}

void ClaudeStatusEventObserver::setMainLogCursor(std::optional<ClaudeSavedMainLogCursor> cursor) {
  mainLogCursor_ = cursor;
  fileSide_->cursor = readCursor(cursor);
}

std::optional<std::filesystem::path> ClaudeStatusEventObserver::hookEventFolderURL() const {
  if (!applicationSupportRoot_)
    return std::nullopt;
  return *applicationSupportRoot_ / claudeHookEventFolderName;
}

std::optional<std::filesystem::path> ClaudeStatusEventObserver::hookScriptURL() const {
  if (!applicationSupportRoot_)
    return std::nullopt;
  return *applicationSupportRoot_ / claudeHookScriptName;
}

void ClaudeStatusEventObserver::start() {
  if (started_)
    return;
  started_ = true;
  std::uint64_t generation = generation_;
  // One piece of file work, so that the lines logged meanwhile are applied
  // before the hook events, and the folder exists before it is watched.
  struct Started {
    ClaudeHookResult<void> installed;
    MainLogPass caughtUp;
    std::vector<ClaudeStatusEventPhase> events;
  };
  runFileWork(
      [support = applicationSupportRoot_, settings = claudeSettingsURL_, log = claudeMainLogURL_,
       folder = hookEventFolderURL(), fileSide = fileSide_, now = now_()] {
        Started result{installClaudeHook(support, settings), {}, {}};
        result.caughtUp = passOverMainLog<MainLogPass>(log, ClaudeMainLogPass::catchUp, fileSide->cursor);
        result.events = takeHookEvents(folder, now);
        return result;
      },
      [this, generation](Started result) {
        if (!result.installed)
          logger_.error(claudeHookInstallFailedLine);
        (void)applyMainLogPass(std::move(result.caughtUp));
        (void)applyHookEvents(result.events, false);
        if (!started_ || generation != generation_)
          return; // stopped meanwhile
        watchHookEvents();
        watchMainLog();
      });
}

void ClaudeStatusEventObserver::stop() {
  if (hookDirectorySource_) {
    hookDirectorySource_->stop();
    hookDirectorySource_.reset();
  }
  if (mainLogSource_) {
    mainLogSource_->stop();
    mainLogSource_.reset();
  }
  started_ = false;
  ++generation_;
}

ClaudeHookResult<void> ClaudeStatusEventObserver::installHook() const {
  return installClaudeHook(applicationSupportRoot_, claudeSettingsURL_);
}

void ClaudeStatusEventObserver::ingestHookEvents(bool notify, std::function<void(bool)> done) {
  runFileWork([folder = hookEventFolderURL(), now = now_()] { return takeHookEvents(folder, now); },
              [this, notify, done = std::move(done)](std::vector<ClaudeStatusEventPhase> events) {
                bool changed = applyHookEvents(events, notify);
                if (done)
                  done(changed);
              });
}

bool ClaudeStatusEventObserver::applyHookEvents(const std::vector<ClaudeStatusEventPhase> &events, bool notify) {
  bool changed = false;
  {
    DeferredSaves deferred(*this);
    for (const auto &event : events)
      changed = phases_->applyEventPhase(event) || changed;
  }
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

void ClaudeStatusEventObserver::catchUpMainLog(std::function<void()> done) {
  runFileWork(
      [log = claudeMainLogURL_, fileSide = fileSide_] {
        return passOverMainLog<MainLogPass>(log, ClaudeMainLogPass::catchUp, fileSide->cursor);
      },
      [this, done = std::move(done)](MainLogPass pass) {
        (void)applyMainLogPass(std::move(pass));
        if (done)
          done();
      });
}

void ClaudeStatusEventObserver::readMainLog(bool notify, std::function<void(bool)> done) {
  runFileWork(
      [log = claudeMainLogURL_, fileSide = fileSide_] {
        return passOverMainLog<MainLogPass>(log, ClaudeMainLogPass::read, fileSide->cursor);
      },
      [this, notify, done = std::move(done)](MainLogPass pass) {
        bool changed = applyMainLogPass(std::move(pass));
        if (changed && notify && onChange_)
          onChange_();
        if (done)
          done(changed);
      });
}

bool ClaudeStatusEventObserver::applyMainLogPass(MainLogPass pass) {
  // The unfinished line is held in memory only, so the saved cursor stays
  // at its start: a host that restarts before its line feed reads it again
  // whole rather than only its end.
  if (pass.cursor.hasCursor)
    mainLogCursor_ = ClaudeSavedMainLogCursor{pass.cursor.fileNumber, pass.cursor.offset - pass.unfinishedBytes};
  bool changed = false;
  {
    // One save for the pass rather than one per line: a catch-up may apply
    // thousands of lines.
    DeferredSaves deferred(*this);
    for (const auto &line : pass.lines)
      changed = phases_->applyMainLogLine(line) || changed;
    // Every pass that set the cursor saves it, changed or not, and with it
    // a change of the pending requests alone.
    if (pass.outcome == ClaudeMainLogReadOutcome::read)
      saveJournal();
  }
  return changed;
}

std::unique_ptr<automation::ReadOnlyFileObserver>
ClaudeStatusEventObserver::makeWatcher(const std::filesystem::path &path,
                                       void (ClaudeStatusEventObserver::*changed)()) {
  // The refresh asks again every second while the item is missing (Claude
  // Desktop never run leaves no main.log): a stat answers that, where a
  // watcher would start and join its thread each time only to fail.
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    return nullptr;
  // The handler runs on the watcher's queue: it only posts the change task
  // to the main executor, where it finds the observer gone, or the watcher
  // of another start, and then does nothing.
  std::weak_ptr<bool> alive = alive_;
  core::Executor *main = mainExecutor_;
  std::uint64_t generation = generation_;
  std::function<void()> handler = [this, alive, main, generation, changed] {
    main->post([this, alive, generation, changed] {
      if (alive.lock() && generation == generation_)
        (this->*changed)();
    });
  };
  auto watcher = replacements_.makeWatcher
                     ? replacements_.makeWatcher(path, std::move(handler))
                     : std::make_unique<automation::ReadOnlyFileObserver>(path, std::move(handler));
  if (!watcher || !watcher->start())
    return nullptr; // missing: the service's refresh arms it later
  return watcher;
}

void ClaudeStatusEventObserver::watchHookEvents() {
  auto folder = hookEventFolderURL();
  if (hookDirectorySource_ || !mainExecutor_ || !folder)
    return;
  hookDirectorySource_ = makeWatcher(*folder, &ClaudeStatusEventObserver::hookEventFolderChanged);
}

void ClaudeStatusEventObserver::watchMainLog() {
  if (mainLogSource_ || !mainExecutor_)
    return;
  mainLogSource_ = makeWatcher(claudeMainLogURL_, &ClaudeStatusEventObserver::mainLogChanged);
}

void ClaudeStatusEventObserver::hookEventFolderChanged() {
  // The folder may have been deleted or replaced: after the intake it is
  // made again (0700) and the new one watched. Making it is file work, done
  // with the intake; the old watch is on the folder that was there until
  // the result below replaces it.
  struct Intake {
    std::vector<ClaudeStatusEventPhase> events;
    bool folderMade = false;
  };
  std::uint64_t generation = generation_;
  runFileWork(
      [folder = hookEventFolderURL(), now = now_()] {
        Intake intake{takeHookEvents(folder, now)};
        intake.folderMade = folder && platform::createPrivateDirectories(*folder).has_value();
        return intake;
      },
      [this, generation](Intake intake) {
        (void)applyHookEvents(intake.events, true);
        if (generation != generation_)
          return;
        if (hookDirectorySource_) {
          hookDirectorySource_->stop();
          hookDirectorySource_.reset();
        }
        watchHookEvents();
        // Stopping the old watch drops what it had not reported yet, the
        // folder's deletion among them: a folder this intake made that is
        // gone again by now is made again by another intake, since no
        // report of its loss may still come.
        if (!hookDirectorySource_ && intake.folderMade) {
          std::error_code error;
          if (auto folder = hookEventFolderURL(); folder && !std::filesystem::exists(*folder, error))
            hookEventFolderChanged();
        }
      });
}

void ClaudeStatusEventObserver::mainLogChanged() {
  std::uint64_t generation = generation_;
  readMainLog(true, [this, generation](bool) {
    if (generation != generation_)
      return;
    if (mainLogSource_) {
      mainLogSource_->stop();
      mainLogSource_.reset();
    }
    watchMainLog();
  });
}

std::optional<std::filesystem::path> ClaudeStatusEventObserver::journalURL() const {
  if (!applicationSupportRoot_)
    return std::nullopt;
  return *applicationSupportRoot_ / claudeStatusJournalFileName;
}

bool ClaudeStatusEventObserver::markSessionViewed(const std::string &sessionID, bool notify) {
  bool changed = phases_->markViewed(sessionID);
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

bool ClaudeStatusEventObserver::applyHookEvent(const json::Value &event, bool notify) {
  auto observed = claudeStatusEventPhase(event);
  if (!observed)
    return false;
  bool changed = phases_->applyEventPhase(*observed);
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

void ClaudeStatusEventObserver::loadJournal() {
  auto url = journalURL();
  if (!url)
    return;
  auto journal = readClaudeStatusJournal(*url);
  if (!journal)
    return; // left as it is until the first change rewrites it
  bool hasPendingPermissions = journal->pendingPermissions.has_value();
  phases_->restore(std::move(journal->localStates), std::move(journal->cliStates),
                   std::move(journal->pendingPermissions).value_or(std::map<std::string, ClaudePendingPermission>{}));
  if (journal->mainLogFileNumber && journal->mainLogOffset)
    setMainLogCursor(ClaudeSavedMainLogCursor{journal->mainLogFileNumber, *journal->mainLogOffset});
  else
    setMainLogCursor(std::nullopt);

  if (!hasPendingPermissions)
    rebuildPendingPermissions();

  if (journal->version && *journal->version >= claudeStatusJournalVersion)
    return;
  // An older journal: a finished turn it holds counts as viewed now, and its
  // cursor is dropped, so the next catch-up starts at the log's end.
  phases_->settleUnread(now_());
  setMainLogCursor(std::nullopt);
  saveJournal();
}

void ClaudeStatusEventObserver::saveJournal() const {
  if (savesDeferred_) {
    savePending_ = true;
    return;
  }
  auto url = journalURL();
  if (!url)
    return;
  ClaudeStatusJournal journal{claudeStatusJournalVersion,   phases_->localStates(), phases_->cliStates(),
                              phases_->pendingPermissions(), std::nullopt,           std::nullopt};
  if (mainLogCursor_) {
    journal.mainLogFileNumber = mainLogCursor_->fileNumber;
    journal.mainLogOffset = mainLogCursor_->offset;
  }
  writeClaudeStatusJournal(*applicationSupportRoot_, *url, std::move(journal), *phases_);
}

void ClaudeStatusEventObserver::rebuildPendingPermissions() {
  if (replacements_.rebuildPendingPermissions) {
    replacements_.rebuildPendingPermissions();
    return;
  }
  struct Replayed {
    bool read = false;
    std::map<std::string, ClaudePendingPermission> requests;
    std::map<std::string, bool> lastAnswers; // by session: true when it allowed
  };
  runFileWork(
      [log = claudeMainLogURL_] {
        Replayed replayed;
        replayed.read = readClaudeMainLogWindow(log, [&replayed](std::string_view line) {
          // Only requests and responses; no phase is recorded.
          if (auto request = parsePermissionRequestLine(line)) {
            replayed.requests[request->requestKey] = ClaudePendingPermission{request->localSessionID, request->toolName};
          } else if (auto response = parsePermissionResponseLine(line)) {
            auto pending = replayed.requests.find(response->requestKey);
            if (pending == replayed.requests.end())
              return; // an answer before its request, or to none
            replayed.lastAnswers[pending->second.localSessionID] = !response->denies();
            replayed.requests.erase(pending);
          }
        });
        return replayed;
      },
      [this](Replayed replayed) {
        if (replayed.read)
          phases_->settleAnsweredRequests(std::move(replayed.requests), replayed.lastAnswers);
      });
}

} // namespace vesk::clients
