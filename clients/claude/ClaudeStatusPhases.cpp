/*
 * Keeps the latest phase of every CLI session and every local session, and carries changes between
 * the two maps. A hook event passes through claudeStatusEventPhase and applyEventPhase to
 * setCLIPhase, a log line through applyMainLogLine to setLocalPhase; both setters write through
 * store(), copy the same phase and time across cliToLocal_ and then call save_. reconcile builds
 * that mapping from the records, so before its first run nothing is mirrored and every session
 * counts as unnamed. mayDropAgedStates compares revision_ with the value reconcile left, to tell
 * whether another run could matter.
 */
#include "clients/claude/ClaudeStatusPhases.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/JsonCoding.h"

namespace vesk::clients {

namespace {

// States of sessions that no record names are kept this long: a task that
// Claude Desktop has not listed yet keeps what its hook events said.
constexpr core::Seconds unnamedStateRetention{300.0};

// The pointer refers into `object`, so it holds only while that value lives unchanged. A missing
// key and a value of another type both give null, so callers need a single test.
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
  // One element of another type voids the whole array: with [{}, 1] a Stop reads as
  // completedUnread, with [{}] as active.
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
  // From here on the flag is false: these events replace whatever phase the session has, while
  // SessionStart above must not reset a session that already has one.
  if (name == "UserPromptSubmit" || name == "ElicitationResult")
    return std::pair{Phase::active, false};
  // A missing or non-string "tool_name" fails the comparison, so the request counts as one for
  // approval.
  if (name == "PermissionRequest")
    return std::pair{isMember(event, "tool_name", "AskUserQuestion") ? Phase::waitingForInput
                                                                      : Phase::waitingForApproval,
                     false};
  if (name == "PermissionDenied" || name == "SessionEnd")
    return std::pair{Phase::idle, false};
  if (name == "Elicitation")
    return std::pair{Phase::waitingForInput, false};
  // A notification without a type, or with one not listed here, gives none and leaves the stored
  // phase alone.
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

// The size is in bytes, not characters: 128 bytes pass, 129 do not.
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

ClaudeStatusPhases::ClaudeStatusPhases(const core::WallClock &now, std::function<void()> save)
    : now_(now), save_(std::move(save)) {}

// A stored state of whatever phase and age blocks a SessionStart, so a session at completedUnread
// stays there. Once reconcile or the bound on unnamed states has dropped the state, the session
// counts as unobserved again.
bool ClaudeStatusPhases::applyEventPhase(const ClaudeStatusEventPhase &observed) {
  if (observed.onlyForUnobservedSession && cliStates_.contains(observed.sessionID))
    return false;
  return setCLIPhase(observed.phase, observed.sessionID, std::nullopt);
}

bool ClaudeStatusPhases::applyMainLogLine(const ClaudeMainLogLine &line) {
  if (const auto *session = std::get_if<ClaudeMainLogSessionLine>(&line)) {
    switch (session->activity) {
    case ClaudeMainLogSessionActivity::started:
      return setLocalPhase(ClaudeObservedPhase::active, session->localSessionID, std::nullopt);
    case ClaudeMainLogSessionActivity::interrupted:
      return setLocalPhase(ClaudeObservedPhase::idle, session->localSessionID, std::nullopt);
    case ClaudeMainLogSessionActivity::queryCompleted:
      return setLocalPhase(ClaudeObservedPhase::completedUnread, session->localSessionID, std::nullopt);
    }
    // Reached only by an activity value outside the three cases, which changes nothing.
    return false;
  }
  if (const auto *request = std::get_if<ClaudePermissionRequestLine>(&line)) {
    // Pending even when the phase does not change.
    pendingPermissions_[request->requestKey] = ClaudePendingPermission{request->localSessionID, request->toolName};
    return setLocalPhase(request->asksUserQuestion() ? ClaudeObservedPhase::waitingForInput
                                                     : ClaudeObservedPhase::waitingForApproval,
                         request->localSessionID, std::nullopt);
  }
  if (const auto *response = std::get_if<ClaudePermissionResponseLine>(&line)) {
    auto pending = pendingPermissions_.find(response->requestKey);
    if (pending == pendingPermissions_.end())
      return false; // an answer to nothing open changes nothing
    // Taken out before the erase, which destroys the entry `pending` points to. The request is
    // closed even when setLocalPhase then refuses the phase because a later state is stored.
    std::string session = std::move(pending->second.localSessionID);
    pendingPermissions_.erase(pending);
    return setLocalPhase(response->denies() ? ClaudeObservedPhase::idle : ClaudeObservedPhase::active, session,
                         std::nullopt);
  }
  return false;
}

// Tells the two maps apart by address, so it must be given the member itself: a copy of cliStates_
// would be looked up among the local ids.
bool ClaudeStatusPhases::isNamed(const States &states, const std::string &id) const {
  return &states == &cliStates_ ? isNamedCLISession(id) : isNamedLocalSession(id);
}

void ClaudeStatusPhases::boundUnnamedStates(States &states, const std::string &kept) {
  // A cheap way out: when the whole map fits the bound, its unnamed part does too, and nothing has
  // to be collected.
  if (states.size() <= maximumUnnamedClaudeSessionStates)
    return;
  using Entry = States::iterator;
  // Iterators of a std::map stay valid while other entries are erased, so they can be gathered
  // here and erased one by one below.
  std::vector<Entry> unnamed;
  for (auto state = states.begin(); state != states.end(); ++state)
    if (state->first != kept && !isNamed(states, state->first))
      unnamed.push_back(state);
  // `kept` is unnamed too when it is counted against the bound.
  std::size_t count = unnamed.size() + (isNamed(states, kept) ? 0 : 1);
  if (count <= maximumUnnamedClaudeSessionStates)
    return;
  // With 1024 other unnamed states and an unnamed `kept`, count is 1025 and excess 1, so one old
  // state goes and 1024 stay. The return above guarantees an excess of at least 1, without which
  // `excess - 1` below would wrap around.
  std::size_t excess = std::min(count - maximumUnnamedClaudeSessionStates, unnamed.size());
  // A full sort is not needed: this puts the `excess` oldest entries in front, in no particular
  // order.
  std::nth_element(unnamed.begin(), unnamed.begin() + static_cast<std::ptrdiff_t>(excess - 1), unnamed.end(),
                   [](Entry a, Entry b) { return a->second.updatedAt < b->second.updatedAt; });
  for (std::size_t index = 0; index < excess; ++index)
    states.erase(unnamed[index]);
}

// With (active, 10) stored: (idle, 9) and (active, 10) give none, (active, 12) is stored and gives
// false, (idle, 10) is stored and gives true. None tells the setters to stop before mirroring and
// saving.
std::optional<bool> ClaudeStatusPhases::store(States &states, const std::string &id, ClaudeObservedState state) {
  bool changed = true;
  if (auto stored = states.find(id); stored != states.end()) {
    if (stored->second.updatedAt > state.updatedAt)
      return std::nullopt;
    if (stored->second.phase == state.phase) {
      if (stored->second.updatedAt == state.updatedAt)
        return std::nullopt;
      changed = false;
    }
  }
  states[id] = state;
  ++revision_;
  boundUnnamedStates(states, id);
  return changed;
}

bool ClaudeStatusPhases::setCLIPhase(ClaudeObservedPhase phase, const std::string &cliSessionID,
                                     std::optional<core::Date> time) {
  if (!isClaudeSessionID(cliSessionID))
    return false;
  // The clock is read once, so that both maps receive an identical pair; settleAnsweredRequests
  // finds mirrored states by that equality.
  const ClaudeObservedState state{phase, time ? *time : now_()};
  auto cliChanged = store(cliStates_, cliSessionID, state);
  if (!cliChanged)
    return false;

  bool localChanged = false;
  // The mapped id need not begin with "local_" here.
  if (auto mapped = cliToLocal_.find(cliSessionID); mapped != cliToLocal_.end()) {
    // This write goes around store(): the mapped id comes from a record, so the bound on unnamed
    // states does not concern it, and store() has already moved revision_. On equal times the CLI
    // state wins.
    auto local = localStates_.find(mapped->second);
    if (local == localStates_.end() || !(local->second.updatedAt > state.updatedAt)) {
      // Worked out before the assignment, since `local` may point to the very entry that is
      // overwritten next.
      localChanged = local == localStates_.end() || local->second.phase != phase;
      localStates_[mapped->second] = state;
    }
  }
  save_();
  return *cliChanged || localChanged;
}

bool ClaudeStatusPhases::setLocalPhase(ClaudeObservedPhase phase, const std::string &localSessionID,
                                       std::optional<core::Date> time) {
  if (!localSessionID.starts_with("local_") || !isClaudeSessionID(localSessionID))
    return false;
  const ClaudeObservedState state{phase, time ? *time : now_()};
  auto changed = store(localStates_, localSessionID, state);
  if (!changed)
    return false;

  // One CLI session mapped to it, the first in id order; the mirror keeps
  // the same (phase, time) pair, which lets the pending-permission rebuild
  // find it again, and never counts as a change.
  for (const auto &[cliSessionID, mappedLocalID] : cliToLocal_) {
    if (mappedLocalID != localSessionID)
      continue;
    auto cli = cliStates_.find(cliSessionID);
    if (cli == cliStates_.end() || !(cli->second.updatedAt > state.updatedAt))
      cliStates_[cliSessionID] = state;
    // The break stands outside the time test: when the first mapped CLI session holds a later
    // state, no second one is tried in its place.
    break;
  }
  save_();
  return *changed;
}

void ClaudeStatusPhases::reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) {
  // Compares length and order as well as ids. Order matters because the last record naming a CLI
  // session gets the mapping, so the same records in another order must rebuild it.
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
    // Phase and time are compared together: a state that differs only in its time is saved too,
    // while copying an identical pair again counts as nothing.
    if (local == localStates_.end() || local->second != cli->second)
      changed = true;
    localStates_[record.sessionId] = cli->second;
  }

  // A state exactly at the cutoff survives.
  core::Date cutoff = now_() - unnamedStateRetention;
  // With the clock at 1000 the cutoff is 700: an unnamed state from 700 stays, one from 699 goes.
  bool dropped = false;
  // Shared by both passes below, so it ends as the oldest unnamed state left in either map. Named
  // states do not enter it, as they do not age out.
  std::optional<core::Date> oldestKept;
  auto dropUnnamed = [&](States &states, const auto &isNamed) {
    for (auto state = states.begin(); state != states.end();) {
      if (isNamed(state->first)) {
        ++state;
      } else if (state->second.updatedAt < cutoff) {
        // erase returns the next entry, so this branch must not advance the iterator itself.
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
  // Taken after the increment, so that the changes made by this run do not make mayDropAgedStates
  // ask for another.
  reconciledRevision_ = revision_;
  oldestUnnamedState_ = oldestKept;
  if (changed || dropped)
    save_();
}

bool ClaudeStatusPhases::mayDropAgedStates() const {
  // Before the first reconciliation the left side is empty, which differs from every revision, so
  // the answer is true.
  if (reconciledRevision_ != revision_)
    return true;
  // The same strict comparison as in reconcile: a state exactly 300 s old would survive there, so
  // it gives no reason to run.
  return oldestUnnamedState_ && *oldestUnnamedState_ < now_() - unnamedStateRetention;
}

bool ClaudeStatusPhases::markViewed(const std::string &sessionID) {
  auto state = localStates_.find(sessionID);
  if (state == localStates_.end() || state->second.phase != ClaudeObservedPhase::completedUnread)
    return false;
  // Going through setLocalPhase also carries the idle phase to the mapped CLI session and saves
  // it. If the stored state is later than the clock, it stays and the result is false.
  return setLocalPhase(ClaudeObservedPhase::idle, sessionID, std::nullopt);
}

// The local state is taken without comparing its time to the CLI state's: a newer CLI phase shows
// here once setCLIPhase or reconcile has copied it over.
ClaudeObservedPhase ClaudeStatusPhases::observedPhase(const ClaudeDesktopSessionRecord &record) const {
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
ClaudeStatusPhases::observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const {
  std::map<std::string, ClaudeObservedPhase> phases;
  for (const auto &record : records)
    phases.emplace(record.sessionId, observedPhase(record)); // the first record of an id stays
  return phases;
}

void ClaudeStatusPhases::restore(States localStates, States cliStates,
                                 std::map<std::string, ClaudePendingPermission> pending) {
  localStates_ = std::move(localStates);
  cliStates_ = std::move(cliStates);
  // Makes mayDropAgedStates true, so the restored states get matched against the records even when
  // the list of records is unchanged.
  ++revision_;
  pendingPermissions_ = std::move(pending);
}

// Both maps get the same time, so a local state and a CLI state that were equal pairs remain
// equal.
void ClaudeStatusPhases::settleUnread(core::Date at) {
  for (auto *states : {&localStates_, &cliStates_})
    for (auto &[id, state] : *states)
      if (state.phase == ClaudeObservedPhase::completedUnread)
        state = ClaudeObservedState{ClaudeObservedPhase::idle, at};
}

void ClaudeStatusPhases::settleAnsweredRequests(std::map<std::string, ClaudePendingPermission> requests,
                                                const std::map<std::string, bool> &lastAnswers) {
  std::set<std::string> waiting;
  for (const auto &[id, state] : localStates_)
    if (state.phase == ClaudeObservedPhase::waitingForApproval || state.phase == ClaudeObservedPhase::waitingForInput)
      waiting.insert(id);
  // The table is rebuilt from `requests` alone; those of sessions that are no longer waiting are
  // left out.
  pendingPermissions_.clear();
  std::set<std::string> stillAsking;
  for (auto &[key, request] : requests) {
    if (!waiting.contains(request.localSessionID))
      continue;
    // Must come before the move below, which may empty the id.
    stillAsking.insert(request.localSessionID);
    pendingPermissions_.emplace(key, std::move(request));
  }

  core::Date now = now_();
  // A waiting session with two requests, one answered and one open, is in stillAsking and keeps
  // waiting. With both answered and the last one allowed it becomes active, with the last one
  // denied idle. Without a recorded answer it also stays as it is.
  for (const auto &session : waiting) {
    if (stillAsking.contains(session))
      continue;
    auto answer = lastAnswers.find(session);
    if (answer == lastAnswers.end())
      continue;
    // A copy, since the entry is overwritten before the CLI states are compared with it. A CLI
    // state holding the same (waitingForApproval, 50) is settled along with it, without need of
    // cliToLocal_.
    ClaudeObservedState old = localStates_.at(session);
    ClaudeObservedState settled{answer->second ? ClaudeObservedPhase::active : ClaudeObservedPhase::idle, now};
    localStates_[session] = settled;
    // The CLI states that mirror it were recorded with the same phase and
    // time (setLocalPhase and setCLIPhase store one pair in both).
    for (auto &[cliID, state] : cliStates_)
      if (state == old)
        state = settled;
  }
  // Done even when no session was settled, because the table of open requests was replaced and has
  // to be saved.
  ++revision_;
  save_();
}

} // namespace vesk::clients
