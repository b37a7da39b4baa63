/*
 * Folds app-server events into one pending batch and hands that batch over whole. `add` and `take`
 * share the batch under one lock, and `add` reports when the batch went from empty to filled,
 * which is the caller's cue to schedule a `take`.
 */
#include "clients/codex/CodexAppServerEventIntake.h"

#include <utility>

namespace vesk::clients {

using domain::ClientValue;

namespace {

const std::string *stringMember(const ClientValue::Object &object, const char *key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : found->second.asString();
}

} // namespace

bool CodexAppServerEventBatch::empty() const {
  return latestTurnIDsByThread.empty() && completedThreadIDs.empty() && !sidebarRowsMoved && !refreshWanted &&
         !terminationDetail;
}

void CodexAppServerEventBatch::add(const CodexAppServerEvent &event) {
  if (const auto *terminated = std::get_if<CodexAppServerEventTerminated>(&event)) {
    terminationDetail = terminated->detail;
    return;
  }
  const auto *notification = std::get_if<CodexAppServerEventNotification>(&event);
  if (!notification)
    return; // the host never answers the server's requests
  const std::string &method = notification->method;
  const auto *params = notification->params.asObject();
  if (const std::string *threadID = params ? stringMember(*params, "threadId") : nullptr) {
    const std::string *turnID = nullptr;
    if (auto turn = params->find("turn"); turn != params->end() && turn->second.asObject())
      turnID = stringMember(*turn->second.asObject(), "id");
    if (!turnID)
      turnID = stringMember(*params, "turnId");
    // A thread present in both collections counts twice towards the limit. Threads already
    // recorded bypass this check, so a full batch still takes their newer turn ids.
    auto room = [this] { return latestTurnIDsByThread.size() + completedThreadIDs.size() < maximumThreads; };
    if (turnID) {
      if (auto known = latestTurnIDsByThread.find(*threadID); known != latestTurnIDsByThread.end())
        known->second = *turnID;
      else if (room())
        latestTurnIDsByThread.emplace(*threadID, *turnID);
    }
    if (method == "turn/completed" && (completedThreadIDs.contains(*threadID) || room()))
      completedThreadIDs.insert(*threadID);
  }
  // The sidebar's rows moved: the reader finds the sidebar afresh.
  if (method == "thread/started" || method == "thread/archived" || method == "thread/unarchived")
    sidebarRowsMoved = true;
  // Set from the method alone, outside the thread id block, so a thread turned away by a full
  // batch still leads to a refresh.
  if (method.starts_with("thread/") || method.starts_with("turn/") || method == "error")
    refreshWanted = true;
}

bool CodexAppServerEventIntake::add(const CodexAppServerEvent &event) {
  std::lock_guard guard(lock_);
  const bool wasEmpty = batch_.empty();
  batch_.add(event);
  // An event that leaves nothing behind, such as a server request, returns false even on an empty
  // batch, so no `take` is posted for it.
  return wasEmpty && !batch_.empty();
}

CodexAppServerEventBatch CodexAppServerEventIntake::take() {
  std::lock_guard guard(lock_);
  // Leaves an empty batch behind under the same lock, so the next event that counts returns true
  // again.
  return std::exchange(batch_, {});
}

} // namespace vesk::clients
