/*
 * Turns one thread object of the thread list into a slot descriptor and decides the slot's phase.
 * parseThread reads the object's members through small lookups that give null for a missing member
 * and for one of the wrong kind, so malformed data falls back to a default instead of failing. It
 * then settles recency, last turn and unread mark, in that order where one needs the other, and
 * hands them to the phase rules. Those rules also stand alone, for callers that have no thread
 * object at hand. Nothing is kept between calls.
 */
#include "clients/codex/CodexSlotDescriptors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::clients {

using domain::ClientValue;
using domain::CodexThreadPhase;

namespace {

// The pointer leads into `object`, so it holds only while that object lives unchanged.
const ClientValue *member(const ClientValue::Object &object, const char *key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Folds "missing" and "not a string" into one null, which lets callers go on to their next choice
// with a single test.
const std::string *slotStringMember(const ClientValue::Object &object, const char *key) {
  const ClientValue *value = member(object, key);
  return value ? value->asString() : nullptr;
}

// A recency that the wire could not carry counts as none: dates travel as
// milliseconds, and one that is not finite there (seconds past about
// 1.8e305, or a non-finite value built in code) would make every snapshot
// holding the slot fail to encode, so the controller would see no slots.
std::optional<double> secondsMember(const ClientValue::Object &object, const char *key) {
  const ClientValue *value = member(object, key);
  const double *number = value ? value->asNumber() : nullptr;
  // The test runs on the converted value, not on the seconds: 1e306 is a finite double, but times
  // 1000 it overflows to infinity and is refused, while 1e300 becomes 1e303 and passes.
  if (!number || !std::isfinite(core::millisecondsSince1970(core::dateFromSecondsSince1970(*number))))
    return std::nullopt;
  return *number;
}

std::string titleOf(const ClientValue::Object &thread) {
  // The order of the keys is the order of preference. The blank test only chooses between them;
  // the chosen text keeps its own spaces.
  for (const char *key : {"name", "preview"})
    if (const std::string *text = slotStringMember(thread, key); text && domain::nonBlankString(*text))
      return *text;
  return std::string(codexUntitledThreadTitle);
}

} // namespace

CodexThreadPhase deriveThreadPhase(ChatGPTThreadAttention attention,
                                   const std::optional<CodexObservedPhaseKind> &observed,
                                   std::string_view statusType, const std::optional<std::string> &lastTurnStatus,
                                   bool unread) {
  // Neither switch has a default, so a value without a case of its own would drop through to the
  // later rules.
  switch (attention) {
  case ChatGPTThreadAttention::waitingForInput:
    return CodexThreadPhase::waitingForInput;
  case ChatGPTThreadAttention::waitingForApproval:
    return CodexThreadPhase::waitingForApproval;
  case ChatGPTThreadAttention::none:
    break;
  }
  if (observed) {
    switch (*observed) {
    case CodexObservedPhaseKind::active:
      return CodexThreadPhase::active;
    case CodexObservedPhaseKind::waitingForInput:
      return CodexThreadPhase::waitingForInput;
    case CodexObservedPhaseKind::waitingForApproval:
      return CodexThreadPhase::waitingForApproval;
    case CodexObservedPhaseKind::failed:
      return CodexThreadPhase::failed;
    // The log's only result that depends on `unread`: once read, it says nothing more about the
    // slot, and an older failure in the thread list can show again.
    case CodexObservedPhaseKind::completed:
      if (unread)
        return CodexThreadPhase::completedUnread;
      break;
    case CodexObservedPhaseKind::idle:
      break;
    }
  }
  // A completed turn already read, an idle log or no log at all: the thread
  // list decides.
  if (statusType == "systemError")
    return CodexThreadPhase::failed;
  // An empty optional compares unequal to any text, so a thread without a known last turn passes
  // this rule with no extra check.
  if (lastTurnStatus == "failed")
    return CodexThreadPhase::failed;
  // Stands after the failures so that a failed thread is not shown as completed, and before "idle"
  // because a thread with an unseen result is usually idle as well.
  if (unread)
    return CodexThreadPhase::completedUnread;
  if (statusType == "idle")
    return CodexThreadPhase::idle;
  // A list status of "active" ends here too: only the session log can make a slot active.
  return CodexThreadPhase::notLoaded;
}

// Missing entries become "none" and an empty optional, the values that let the rules pass on to
// the next source. Of an observed phase only its kind is used.
CodexThreadPhase deriveThreadPhase(const CodexThreadKnowledge &knowledge, const std::string &threadID,
                                   std::string_view statusType, const std::optional<std::string> &lastTurnStatus,
                                   bool unread) {
  ChatGPTThreadAttention attention = ChatGPTThreadAttention::none;
  if (auto found = knowledge.desktopAttentionByThreadID.find(threadID);
      found != knowledge.desktopAttentionByThreadID.end())
    attention = found->second;
  std::optional<CodexObservedPhaseKind> observed;
  if (auto found = knowledge.observedPhasesByThreadID.find(threadID);
      found != knowledge.observedPhasesByThreadID.end())
    observed = found->second.kind;
  return deriveThreadPhase(attention, observed, statusType, lastTurnStatus, unread);
}

// Works through pointers into `value` and copies what it keeps, so the descriptor may outlive the
// parsed object.
std::optional<domain::CodexThreadDescriptor> parseThread(const ClientValue &value, const ChatGPTSidebarState &sidebar,
                                                         const CodexThreadKnowledge &knowledge) {
  const ClientValue::Object *thread = value.asObject();
  if (!thread || thread->empty())
    return std::nullopt;
  const std::string *id = slotStringMember(*thread, "id");
  if (!id)
    return std::nullopt;

  std::optional<double> recency = secondsMember(*thread, "recencyAt");
  if (!recency)
    recency = secondsMember(*thread, "updatedAt");
  // Tests presence, not value, so a recency of 0 is kept. The clock is called only when both
  // members gave nothing.
  double recencySeconds = recency ? *recency : core::secondsSince1970(knowledge.wallClock());

  // This default matches none of the texts the phase rules compare, so an absent or malformed
  // status decides nothing.
  std::string statusType = "notLoaded";
  if (const ClientValue *status = member(*thread, "status"))
    if (const ClientValue::Object *fields = status->asObject())
      if (const std::string *type = slotStringMember(*fields, "type"))
        statusType = *type;

  // Only the last element counts. If it is not an object this stays null, and no earlier turn is
  // searched for an id or a status.
  const ClientValue::Object *lastTurn = nullptr;
  if (const ClientValue *turns = member(*thread, "turns"))
    if (const ClientValue::Array *list = turns->asArray(); list && !list->empty())
      lastTurn = list->back().asObject();

  // The notifications know a newer turn than the list may; the status stays
  // the list's own.
  std::optional<std::string> latestTurnID;
  if (auto found = knowledge.latestTurnIDsByThread.find(*id); found != knowledge.latestTurnIDsByThread.end())
    latestTurnID = found->second;
  else if (const std::string *turnID = lastTurn ? slotStringMember(*lastTurn, "id") : nullptr)
    latestTurnID = *turnID;
  std::optional<std::string> lastTurnStatus;
  if (const std::string *status = lastTurn ? slotStringMember(*lastTurn, "status") : nullptr)
    lastTurnStatus = *status;

  // The host's own mark holds without a look at the recency. The sidebar's mark must also be newer
  // than what the user acknowledged.
  bool unread = knowledge.helperUnreadThreadIDs.contains(*id);
  if (!unread && sidebar.unreadThreadIDs.contains(*id)) {
    double acknowledged = -std::numeric_limits<double>::infinity();
    if (auto found = knowledge.acknowledgedRecencyByThread.find(*id);
        found != knowledge.acknowledgedRecencyByThread.end())
      acknowledged = found->second;
    // Strictly newer: with 100 acknowledged, a recency of 100 is read and 100.5 is unread. Without
    // an acknowledgement the bound is minus infinity, which any finite recency exceeds.
    unread = acknowledged < recencySeconds;
  }

  domain::CodexThreadDescriptor descriptor;
  descriptor.id = *id;
  descriptor.title = titleOf(*thread);
  const std::string *cwd = slotStringMember(*thread, "cwd");
  descriptor.cwd = cwd ? *cwd : std::string();
  descriptor.updatedAt = core::dateFromSecondsSince1970(recencySeconds);
  descriptor.phase = deriveThreadPhase(knowledge, *id, statusType, lastTurnStatus, unread);
  descriptor.latestTurnID = std::move(latestTurnID);
  descriptor.isPinned = std::find(sidebar.pinnedThreadIDs.begin(), sidebar.pinnedThreadIDs.end(), *id) !=
                        sidebar.pinnedThreadIDs.end();
  return descriptor;
}

} // namespace vesk::clients
