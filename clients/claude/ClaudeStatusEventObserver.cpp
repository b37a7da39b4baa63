#include "clients/claude/ClaudeStatusEventObserver.h"

#include <set>
#include <utility>

#include "clients/claude/ClaudeStatusJournal.h"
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

std::optional<ClaudeStatusEventPhase> claudeStatusEventPhase(const json::Value &event) {
  if (!event.is_object())
    return std::nullopt;
  const std::string *name = stringMember(event, "hook_event_name");
  const std::string *sessionID = stringMember(event, "session_id");
  if (!name || !sessionID || sessionID->empty())
    return std::nullopt;
  auto phase = phaseForEvent(*name, event);
  if (!phase)
    return std::nullopt;
  return ClaudeStatusEventPhase{*sessionID, phase->first, phase->second};
}

ClaudeStatusEventObserver::ClaudeStatusEventObserver(Locations locations, core::WallClock now,
                                                     Replacements replacements)
    : applicationSupportRoot_(locations.applicationSupportRoot
                                  ? std::move(locations.applicationSupportRoot)
                                  : platform::hostSupportDirectory(platform::mainBundle())),
      claudeSettingsURL_(locations.claudeSettingsURL.value_or(platform::homeDirectory() / ".claude" /
                                                              "settings.json")),
      claudeMainLogURL_(locations.claudeMainLogURL.value_or(platform::homeDirectory() / "Library" / "Logs" /
                                                            "Claude" / "main.log")),
      now_(std::move(now)), replacements_(std::move(replacements)) {
  loadJournal();
}

std::optional<std::filesystem::path> ClaudeStatusEventObserver::journalURL() const {
  if (!applicationSupportRoot_)
    return std::nullopt;
  return *applicationSupportRoot_ / claudeStatusJournalFileName;
}

void ClaudeStatusEventObserver::reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) {
  std::set<std::string> knownLocalIDs;
  std::map<std::string, std::string> cliToLocal;
  for (const auto &record : records) {
    knownLocalIDs.insert(record.sessionId);
    if (record.cliSessionId)
      cliToLocal[*record.cliSessionId] = record.sessionId; // a later record replaces the mapping
  }
  cliToLocal_ = std::move(cliToLocal);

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
  auto dropUnnamed = [&](std::map<std::string, ClaudeObservedState> &states, const auto &isNamed) {
    for (auto state = states.begin(); state != states.end();) {
      if (!isNamed(state->first) && state->second.updatedAt < cutoff) {
        state = states.erase(state);
        dropped = true;
      } else {
        ++state;
      }
    }
  };
  dropUnnamed(localStates_, [&](const std::string &id) { return knownLocalIDs.contains(id); });
  dropUnnamed(cliStates_, [&](const std::string &id) { return cliToLocal_.contains(id); });

  if (changed || dropped)
    saveJournal();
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
  if (observed->onlyForUnobservedSession && cliStates_.contains(observed->sessionID))
    return false;
  bool changed = setCLIPhase(observed->phase, observed->sessionID);
  if (changed && notify && onChange_)
    onChange_();
  return changed;
}

bool ClaudeStatusEventObserver::setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID,
                                            std::optional<core::Date> time) {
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
  if (!localSessionID.starts_with("local_"))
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
  bool hasPendingPermissions = journal->pendingPermissions.has_value();
  pendingPermissions_ = std::move(journal->pendingPermissions).value_or(decltype(pendingPermissions_){});
  if (journal->mainLogFileNumber && journal->mainLogOffset)
    mainLogCursor_ = ClaudeSavedMainLogCursor{journal->mainLogFileNumber, *journal->mainLogOffset};
  else
    mainLogCursor_.reset();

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
  mainLogCursor_.reset();
  saveJournal();
}

void ClaudeStatusEventObserver::saveJournal() const {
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
  // Failures are silent: the in-memory state stands, and the next change
  // writes the whole journal again.
  (void)platform::createPrivateDirectories(*applicationSupportRoot_);
  (void)platform::writeFileAtomically(*url, *text);
}

void ClaudeStatusEventObserver::rebuildPendingPermissions() {
  if (replacements_.rebuildPendingPermissions)
    replacements_.rebuildPendingPermissions();
}

} // namespace vesk::clients
