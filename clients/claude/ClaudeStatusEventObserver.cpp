#include "clients/claude/ClaudeStatusEventObserver.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include "automation/ReadOnlyStorage.h"
#include "clients/claude/ClaudeHookEventIntake.h"
#include "clients/claude/ClaudeHookRegistration.h"
#include "clients/claude/ClaudeMainLogReader.h"
#include "clients/claude/ClaudeStatusJournal.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

namespace {

// States of sessions that no record names are kept this long: a task that
// Claude Desktop has not listed yet keeps what its hook events said.
constexpr core::Seconds unnamedStateRetention{300.0};

const std::string *stringMember(const json::Value &object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return nullptr;
  return &found->get_ref<const std::string &>();
}

bool isMember(const json::Value &object, std::string_view key, std::string_view text) {
  const std::string *value = stringMember(object, key);
  return value && *value == text;
}

// "background_tasks" counts only as an array of objects; an array holding
// anything else counts as empty.
bool hasBackgroundTasks(const json::Value &event) {
  auto tasks = event.find("background_tasks");
  if (tasks == event.end() || !tasks->is_array() || tasks->empty())
    return false;
  for (const auto &task : *tasks)
    if (!task.is_object())
      return false;
  return true;
}

using Phase = ClaudeObservedPhase;

// The phase of an event, by its name; none when the table ignores it.
std::optional<std::pair<Phase, bool>> phaseForEvent(const std::string &name, const json::Value &event) {
  // The ten events the hook is registered for.
  if (name == "SessionStart")
    return std::pair{Phase::idle, true};
  if (name == "UserPromptSubmit" || name == "ElicitationResult")
    return std::pair{Phase::active, false};
  if (name == "PermissionRequest")
    return std::pair{isMember(event, "tool_name", "AskUserQuestion") ? Phase::waitingForInput
                                                                      : Phase::waitingForApproval,
                     false};
  if (name == "PermissionDenied" || name == "SessionEnd")
    return std::pair{Phase::idle, false};
  if (name == "Elicitation")
    return std::pair{Phase::waitingForInput, false};
  if (name == "Notification") {
    const std::string *type = stringMember(event, "notification_type");
    if (!type)
      return std::nullopt;
    if (*type == "permission_prompt")
      return std::pair{Phase::waitingForApproval, false};
    if (*type == "agent_needs_input" || *type == "elicitation_dialog")
      return std::pair{Phase::waitingForInput, false};
    if (*type == "idle_prompt")
      return std::pair{Phase::completedUnread, false};
    return std::nullopt;
  }
  if (name == "Stop")
    return std::pair{hasBackgroundTasks(event) ? Phase::active : Phase::completedUnread, false};
  if (name == "StopFailure")
    return std::pair{Phase::failed, false};
  return std::nullopt;
}

} // namespace

bool isClaudeSessionID(std::string_view id) {
  return !id.empty() && id.size() <= maximumClaudeSessionIDBytes && id.find('\0') == std::string_view::npos &&
         id.find('/') == std::string_view::npos;
}

std::optional<ClaudeStatusEventPhase> claudeStatusEventPhase(const json::Value &event) {
  if (!event.is_object())
    return std::nullopt;
  const std::string *name = stringMember(event, "hook_event_name");
  const std::string *sessionID = stringMember(event, "session_id");
  if (!name || !sessionID || !isClaudeSessionID(*sessionID))
    return std::nullopt;
  auto phase = phaseForEvent(*name, event);
  if (!phase)
    return std::nullopt;
  return ClaudeStatusEventPhase{*sessionID, phase->first, phase->second};
}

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
                                                     Replacements replacements, core::Executor *mainExecutor)
    : applicationSupportRoot_(locations.applicationSupportRoot
                                  ? std::move(locations.applicationSupportRoot)
                                  : platform::hostSupportDirectory(platform::mainBundle())),
      claudeSettingsURL_(locations.claudeSettingsURL.value_or(platform::homeDirectory() / ".claude" /
                                                              "settings.json")),
      claudeMainLogURL_(locations.claudeMainLogURL.value_or(platform::homeDirectory() / "Library" / "Logs" /
                                                            "Claude" / "main.log")),
      now_(std::move(now)), replacements_(std::move(replacements)), mainExecutor_(mainExecutor),
      fileSide_(std::make_shared<FileSide>()) {
  if (mainExecutor_)
    fileQueue_ = std::make_unique<core::SerialQueue>("com.tarnel.vesknimbo.claude.status");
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
      changed = applyEventPhase(event) || changed;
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
      changed = applyMainLogLine(line) || changed;
    // Every pass that set the cursor saves it, changed or not, and with it
    // a change of the pending requests alone.
    if (pass.outcome == ClaudeMainLogReadOutcome::read)
      saveJournal();
  }
  return changed;
}

bool ClaudeStatusEventObserver::handleMainLogLine(std::string_view line) {
  return applyMainLogLine(classifyClaudeMainLogLine(line));
}

bool ClaudeStatusEventObserver::applyMainLogLine(const ClaudeMainLogLine &line) {
  if (const auto *session = std::get_if<ClaudeMainLogSessionLine>(&line)) {
    switch (session->activity) {
    case ClaudeMainLogSessionActivity::started:
      return setLocalPhase(ClaudeObservedPhase::active, session->localSessionID);
    case ClaudeMainLogSessionActivity::interrupted:
      return setLocalPhase(ClaudeObservedPhase::idle, session->localSessionID);
    case ClaudeMainLogSessionActivity::queryCompleted:
      return setLocalPhase(ClaudeObservedPhase::completedUnread, session->localSessionID);
    }
    return false;
  }
  if (const auto *request = std::get_if<ClaudePermissionRequestLine>(&line)) {
    // Pending even when the phase does not change.
    pendingPermissions_[request->requestKey] = ClaudePendingPermission{request->localSessionID, request->toolName};
    return setLocalPhase(request->asksUserQuestion() ? ClaudeObservedPhase::waitingForInput
                                                     : ClaudeObservedPhase::waitingForApproval,
                         request->localSessionID);
  }
  if (const auto *response = std::get_if<ClaudePermissionResponseLine>(&line)) {
    auto pending = pendingPermissions_.find(response->requestKey);
    if (pending == pendingPermissions_.end())
      return false; // an answer to nothing open changes nothing
    std::string session = std::move(pending->second.localSessionID);
    pendingPermissions_.erase(pending);
    return setLocalPhase(response->denies() ? ClaudeObservedPhase::idle : ClaudeObservedPhase::active, session);
  }
  return false;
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

void ClaudeStatusEventObserver::reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) {
  const bool sameIDs = std::equal(records.begin(), records.end(), reconciledIDs_.begin(), reconciledIDs_.end(),
                                  [](const ClaudeDesktopSessionRecord &record, const auto &ids) {
                                    return record.sessionId == ids.first && record.cliSessionId == ids.second;
                                  });
  if (!sameIDs) {
    std::set<std::string> knownLocalIDs;
    std::map<std::string, std::string> cliToLocal;
    reconciledIDs_.clear();
    reconciledIDs_.reserve(records.size());
    for (const auto &record : records) {
      knownLocalIDs.insert(record.sessionId);
      if (record.cliSessionId)
        cliToLocal[*record.cliSessionId] = record.sessionId; // a later record replaces the mapping
      reconciledIDs_.emplace_back(record.sessionId, record.cliSessionId);
    }
    cliToLocal_ = std::move(cliToLocal);
    namedLocalIDs_ = std::move(knownLocalIDs); // for the bound on unnamed states until the next reconciliation
  }
  const std::set<std::string> &knownLocalIDs = namedLocalIDs_;

  // Every record naming a CLI session gets its state, even when the
  // mapping went to a later record.
  bool changed = false;
  for (const auto &record : records) {
    if (!record.cliSessionId)
      continue;
    auto cli = cliStates_.find(*record.cliSessionId);
    if (cli == cliStates_.end())
      continue;
    auto local = localStates_.find(record.sessionId);
    if (local != localStates_.end() && cli->second.updatedAt < local->second.updatedAt)
      continue;
    if (local == localStates_.end() || local->second != cli->second)
      changed = true;
    localStates_[record.sessionId] = cli->second;
  }

  // A state exactly at the cutoff survives.
  core::Date cutoff = now_() - unnamedStateRetention;
  bool dropped = false;
  std::optional<core::Date> oldestKept;
  auto dropUnnamed = [&](std::map<std::string, ClaudeObservedState> &states, const auto &isNamed) {
    for (auto state = states.begin(); state != states.end();) {
      if (isNamed(state->first)) {
        ++state;
      } else if (state->second.updatedAt < cutoff) {
        state = states.erase(state);
        dropped = true;
      } else {
        if (!oldestKept || state->second.updatedAt < *oldestKept)
          oldestKept = state->second.updatedAt;
        ++state;
      }
    }
  };
  dropUnnamed(localStates_, [&](const std::string &id) { return knownLocalIDs.contains(id); });
  dropUnnamed(cliStates_, [&](const std::string &id) { return cliToLocal_.contains(id); });

  if (changed || dropped)
    ++revision_;
  reconciledRevision_ = revision_;
  oldestUnnamedState_ = oldestKept;
  if (changed || dropped)
    saveJournal();
}

bool ClaudeStatusEventObserver::mayDropAgedStates() const {
  if (reconciledRevision_ != revision_)
    return true;
  return oldestUnnamedState_ && *oldestUnnamedState_ < now_() - unnamedStateRetention;
}

bool ClaudeStatusEventObserver::markSessionViewed(const std::string &sessionID, bool notify) {
  auto state = localStates_.find(sessionID);
  if (state == localStates_.end() || state->second.phase != ClaudeObservedPhase::completedUnread)
    return false;
  bool changed = setLocalPhase(ClaudeObservedPhase::idle, sessionID);
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

ClaudeObservedPhase ClaudeStatusEventObserver::observedPhase(const ClaudeDesktopSessionRecord &record) const {
  if (record.error && !record.error->empty())
    return ClaudeObservedPhase::failed;
  if (auto local = localStates_.find(record.sessionId); local != localStates_.end())
    return local->second.phase;
  if (record.cliSessionId) {
    if (auto cli = cliStates_.find(*record.cliSessionId); cli != cliStates_.end())
      return cli->second.phase;
  }
  return ClaudeObservedPhase::idle;
}

std::map<std::string, ClaudeObservedPhase>
ClaudeStatusEventObserver::observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const {
  std::map<std::string, ClaudeObservedPhase> phases;
  for (const auto &record : records)
    phases.emplace(record.sessionId, observedPhase(record)); // the first record of an id stays
  return phases;
}

bool ClaudeStatusEventObserver::applyHookEvent(const json::Value &event, bool notify) {
  auto observed = claudeStatusEventPhase(event);
  if (!observed)
    return false;
  bool changed = applyEventPhase(*observed);
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

bool ClaudeStatusEventObserver::applyEventPhase(const ClaudeStatusEventPhase &observed) {
  if (observed.onlyForUnobservedSession && cliStates_.contains(observed.sessionID))
    return false;
  return setCLIPhase(observed.phase, observed.sessionID);
}

bool ClaudeStatusEventObserver::isNamed(const std::map<std::string, ClaudeObservedState> &states,
                                        const std::string &id) const {
  return &states == &cliStates_ ? cliToLocal_.contains(id) : namedLocalIDs_.contains(id);
}

void ClaudeStatusEventObserver::boundUnnamedStates(std::map<std::string, ClaudeObservedState> &states,
                                                   const std::string &kept) {
  if (states.size() <= maximumUnnamedClaudeSessionStates)
    return;
  using Entry = std::map<std::string, ClaudeObservedState>::iterator;
  std::vector<Entry> unnamed;
  for (auto state = states.begin(); state != states.end(); ++state)
    if (state->first != kept && !isNamed(states, state->first))
      unnamed.push_back(state);
  // `kept` is unnamed too when it is counted against the bound.
  std::size_t count = unnamed.size() + (isNamed(states, kept) ? 0 : 1);
  if (count <= maximumUnnamedClaudeSessionStates)
    return;
  std::size_t excess = std::min(count - maximumUnnamedClaudeSessionStates, unnamed.size());
  std::nth_element(unnamed.begin(), unnamed.begin() + static_cast<std::ptrdiff_t>(excess - 1), unnamed.end(),
                   [](Entry a, Entry b) { return a->second.updatedAt < b->second.updatedAt; });
  for (std::size_t index = 0; index < excess; ++index)
    states.erase(unnamed[index]);
}

bool ClaudeStatusEventObserver::setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID,
                                            std::optional<core::Date> time) {
  if (!isClaudeSessionID(cliSessionID))
    return false;
  core::Date at = time ? *time : now_();
  bool cliChanged = true;
  if (auto cli = cliStates_.find(cliSessionID); cli != cliStates_.end()) {
    if (cli->second.updatedAt > at)
      return false;
    if (cli->second.phase == phase) {
      if (cli->second.updatedAt == at)
        return false;
      cliChanged = false;
    }
  }
  ClaudeObservedState state{phase, at};
  cliStates_[cliSessionID] = state;
  ++revision_;
  boundUnnamedStates(cliStates_, cliSessionID);

  bool localChanged = false;
  // The mapped id need not begin with "local_" here.
  if (auto mapped = cliToLocal_.find(cliSessionID); mapped != cliToLocal_.end()) {
    auto local = localStates_.find(mapped->second);
    if (local == localStates_.end() || !(local->second.updatedAt > at)) {
      localChanged = local == localStates_.end() || local->second.phase != phase;
      localStates_[mapped->second] = state;
    }
  }
  saveJournal();
  return cliChanged || localChanged;
}

bool ClaudeStatusEventObserver::setLocalPhase(ClaudeObservedPhase phase, const std::string &localSessionID,
                                              std::optional<core::Date> time) {
  if (!localSessionID.starts_with("local_") || !isClaudeSessionID(localSessionID))
    return false;
  core::Date at = time ? *time : now_();
  bool changed = true;
  if (auto local = localStates_.find(localSessionID); local != localStates_.end()) {
    if (local->second.updatedAt > at)
      return false;
    if (local->second.phase == phase) {
      if (local->second.updatedAt == at)
        return false;
      changed = false;
    }
  }
  ClaudeObservedState state{phase, at};
  localStates_[localSessionID] = state;
  ++revision_;
  boundUnnamedStates(localStates_, localSessionID);

  // One CLI session mapped to it, the first in id order; the mirror keeps
  // the same (phase, time) pair, which lets the pending-permission rebuild
  // find it again, and never counts as a change.
  for (const auto &[cliSessionID, mappedLocalID] : cliToLocal_) {
    if (mappedLocalID != localSessionID)
      continue;
    auto cli = cliStates_.find(cliSessionID);
    if (cli == cliStates_.end() || !(cli->second.updatedAt > at))
      cliStates_[cliSessionID] = state;
    break;
  }
  saveJournal();
  return changed;
}

void ClaudeStatusEventObserver::loadJournal() {
  auto url = journalURL();
  if (!url)
    return;
  auto bytes = platform::readFile(*url, claudeStatusJournalMaximumBytes);
  if (!bytes)
    return;
  auto journal = decodeClaudeStatusJournal(*bytes);
  if (!journal)
    return; // left as it is until the first change rewrites it
  localStates_ = std::move(journal->localStates);
  cliStates_ = std::move(journal->cliStates);
  ++revision_;
  bool hasPendingPermissions = journal->pendingPermissions.has_value();
  pendingPermissions_ = std::move(journal->pendingPermissions).value_or(decltype(pendingPermissions_){});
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
  core::Date now = now_();
  for (auto *states : {&localStates_, &cliStates_})
    for (auto &[id, state] : *states)
      if (state.phase == ClaudeObservedPhase::completedUnread)
        state = ClaudeObservedState{ClaudeObservedPhase::idle, now};
  setMainLogCursor(std::nullopt);
  saveJournal();
}

// The text of `journal`, now `size` bytes, without its oldest entries, so
// that it fits claudeStatusJournalMaximumBytes: the states of sessions no
// record names first, then the open permission requests, then the other
// states. Each entry is reckoned at its key's and value's bytes and a
// margin for the JSON around them, so one round drops enough for all but
// keys full of escaped characters; such a journal takes another round.
std::optional<std::string> ClaudeStatusEventObserver::readableJournalText(ClaudeStatusJournal journal,
                                                                          std::size_t size) const {
  constexpr std::size_t entryMargin = 96;
  // Room for what does not shrink: the cursor, the version, the braces.
  constexpr std::size_t target = claudeStatusJournalMaximumBytes - 4096;
  for (int round = 0; round < 8; ++round) {
    using States = std::map<std::string, ClaudeObservedState>;
    using Requests = std::map<std::string, ClaudePendingPermission>;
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
        candidates.push_back({isNamed(states == &journal.cliStates ? cliStates_ : localStates_, state->first) ? 2 : 0,
                              state->second.updatedAt, states, state, {}, state->first.size() + entryMargin});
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

void ClaudeStatusEventObserver::saveJournal() const {
  if (savesDeferred_) {
    savePending_ = true;
    return;
  }
  auto url = journalURL();
  if (!url)
    return;
  ClaudeStatusJournal journal{claudeStatusJournalVersion, localStates_, cliStates_, pendingPermissions_,
                              std::nullopt, std::nullopt};
  if (mainLogCursor_) {
    journal.mainLogFileNumber = mainLogCursor_->fileNumber;
    journal.mainLogOffset = mainLogCursor_->offset;
  }
  auto text = encodeClaudeStatusJournal(journal);
  if (!text)
    return;
  if (text->size() > claudeStatusJournalMaximumBytes) {
    auto trimmed = readableJournalText(std::move(journal), text->size());
    if (!trimmed)
      return; // the journal on disk stays as it was
    text = std::move(*trimmed);
  }
  // Failures are silent: the in-memory state stands, and the next change
  // writes the whole journal again.
  (void)platform::createPrivateDirectories(*applicationSupportRoot_);
  (void)platform::writeFileAtomically(*url, *text);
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
          applyRebuild(std::move(replayed.requests), std::move(replayed.lastAnswers));
      });
}

void ClaudeStatusEventObserver::applyRebuild(std::map<std::string, ClaudePendingPermission> requests,
                                             std::map<std::string, bool> lastAnswers) {
  std::set<std::string> waiting;
  for (const auto &[id, state] : localStates_)
    if (state.phase == ClaudeObservedPhase::waitingForApproval || state.phase == ClaudeObservedPhase::waitingForInput)
      waiting.insert(id);
  pendingPermissions_.clear();
  std::set<std::string> stillAsking;
  for (auto &[key, request] : requests) {
    if (!waiting.contains(request.localSessionID))
      continue;
    stillAsking.insert(request.localSessionID);
    pendingPermissions_.emplace(key, std::move(request));
  }

  core::Date now = now_();
  for (const auto &session : waiting) {
    if (stillAsking.contains(session))
      continue;
    auto answer = lastAnswers.find(session);
    if (answer == lastAnswers.end())
      continue;
    ClaudeObservedState old = localStates_.at(session);
    ClaudeObservedState settled{answer->second ? ClaudeObservedPhase::active : ClaudeObservedPhase::idle, now};
    localStates_[session] = settled;
    // The CLI states that mirror it were recorded with the same phase and
    // time (setLocalPhase and setCLIPhase store one pair in both).
    for (auto &[cliID, state] : cliStates_)
      if (state == old)
        state = settled;
  }
  ++revision_;
  saveJournal();
}

} // namespace vesk::clients
