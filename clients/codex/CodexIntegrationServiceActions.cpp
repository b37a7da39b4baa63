// The Codex service's actions: the lanes that run them, the dispatcher
// that carries each out, and the selection that the task-selection cases
// persist.

#include <string>
#include <utility>
#include <variant>

#include "clients/codex/CodexIntegrationService.h"
#include "core/JsonCoding.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::clients {

using domain::CodexActionFailure;
using observability::ObservabilitySeverity;

namespace {

// Call-site numbers of the queue's diagnostics, one per kind of error.
constexpr std::uint32_t messageErrorLine = 310;
// The three values below reach the log through reportOf, as its report's diagnosticLine. Zero is
// kept free there to mean that nothing is logged, so no kind of error may be given 0.
constexpr std::uint32_t bareFailureLine = 321;
constexpr std::uint32_t transcriptionErrorLine = 332;
constexpr std::uint32_t otherErrorLine = 343;

// Shared by supersededResult, for an action that never started, and by reportOf, for one cancelled
// midway, so the controller reads the same words in both cases.
constexpr const char *supersededMessage = "Superseded by a newer task selection";
// The composer target that each task selection goes back to, so that a walk begun in one task's
// composer is not carried on in the next.
constexpr const char *reasoningTargetID = "reasoning";
// The sidebar positions a slot press can name.
constexpr std::int64_t highestSlotIndex = 5;

// Picks the lane in handle. A case listed here skips the wait for the action in progress and can
// be cancelled by the next selection, so it must stand both; the other cases run one after
// another.
bool isTaskSelection(const domain::CodexAction &action) {
  return std::holds_alternative<domain::CodexActionActivateVisibleSlot>(action) ||
         std::holds_alternative<domain::CodexActionActivateAgentSlot>(action) ||
         std::holds_alternative<domain::CodexActionOpenNewTask>(action);
}

// Accepts the error types that have a thrownFrom overload, and gives a value that converts to a
// failed CodexActionOutcome of whatever type the caller returns.
template <class E>
core::Unexpected<CodexActionThrown> passedOn(E error) {
  return core::Unexpected<CodexActionThrown>(thrownFrom(error));
}

// A task error hidden inside the shortcut failure is taken out and passed on as itself. Turned
// into text, a cancellation would reach reportOf as an internal failure and be logged as an error.
core::Unexpected<CodexActionThrown> passedOnShortcut(const ChatGPTKeyboardShortcutFailure &failure) {
  if (const auto *task = std::get_if<core::TaskError>(&failure.cause))
    return passedOn(*task);
  return core::Unexpected<CodexActionThrown>(CodexActionThrown(CodexActionOtherError{failure.message()}));
}

// Folds two layers into one. The outer result says whether the child task ran to its end, the
// inner one how the action itself went; a failure of either comes out as a CodexActionThrown.
template <class T>
CodexActionOutcome<T> outcomeOf(core::TaskResult<CodexActionOutcome<T>> awaited) {
  if (!awaited)
    return passedOn(awaited.error());
  return std::move(*awaited);
}

// Every case of the action has its branch below; a new case must be given
// one.
static_assert(std::variant_size_v<domain::CodexAction> == 24);

} // namespace

// Without a detail the bare kind is passed on and reportOf fills in its default message. With one,
// the text is joined here, so a default of "X" and a detail of "y" read "X: y".
CodexActionThrown thrownFrom(const domain::CodexActionError &error) {
  if (error.detail.empty())
    return error.kind;
  // The detail follows the controller's text, not the error model's.
  return domain::CodexActionMessageError{error.kind,
                                         std::string(domain::defaultMessage(error.kind)) + ": " + error.detail};
}

// A cancellation keeps its type, because reportOf must still recognise it and answer as
// superseded. Other task errors are reduced to their message.
CodexActionThrown thrownFrom(const core::TaskError &error) {
  if (error.kind == core::TaskFailure::cancelled)
    return error;
  return CodexActionOtherError{error.message()};
}

// Turns each alternative of the thrown value into the failure, text and log number that runAction
// reports. The last step takes CodexActionOtherError without testing, so a new alternative needs
// its own branch above it or std::get throws.
CodexActionFailureReport reportOf(const CodexActionThrown &thrown) {
  if (const auto *task = std::get_if<core::TaskError>(&thrown)) {
    // Being replaced is an ordinary end, not an error: the number 0 keeps runAction from logging
    // it.
    if (task->kind == core::TaskFailure::cancelled)
      return {CodexActionFailure::timeout, supersededMessage, 0};
    // thrownFrom lets only cancellations through as task errors; this covers a task error stored
    // in the variant directly.
    return {CodexActionFailure::internalFailure, task->message(), otherErrorLine};
  }
  if (const auto *message = std::get_if<domain::CodexActionMessageError>(&thrown))
    return {message->failure, message->message, messageErrorLine};
  if (const auto *failure = std::get_if<CodexActionFailure>(&thrown))
    return {*failure, std::string(domain::defaultMessage(*failure)), bareFailureLine};
  if (const auto *transcription = std::get_if<dictation::LocalTranscriptionError>(&thrown))
    return {CodexActionFailure::transcriptionUnavailable, dictation::userText(*transcription), transcriptionErrorLine};
  return {CodexActionFailure::internalFailure, std::get<CodexActionOtherError>(thrown).description, otherErrorLine};
}

// ---- The lanes.

void CodexIntegrationService::handle(domain::CodexAction action, core::Uuid requestID) {
  // The generation taken here is the one in force on arrival; a task selection replaces it below
  // with its own.
  QueuedAction queued{std::move(action), requestID, selections_.generation(), false, nullptr};
  if (!isTaskSelection(queued.action)) {
    // The lambda captures by reference and moves queued away, which relies on enqueue calling it
    // before returning. The slot it receives is the task this action must wait for.
    actions_.enqueue([&](TaskSlot predecessor) {
      queued.predecessor = std::move(predecessor);
      return runAction(weak_from_this(), std::move(queued));
    });
    return;
  }
  // The steps from here on happen within this call, before the selection's task is made. Advancing
  // the generation makes older selections, and dictations that noted the old number, fail their
  // later comparisons.
  queued.isTaskSelection = true;
  queued.generation = selections_.advance();
  abandonDictationForNavigation();
  // Opening the chosen thread sets this again. Until then no thread counts as one whose approval
  // request the user has seen.
  reviewedApprovalThreadID_.reset();
  dependencies_.foregroundComposer->setSelectedNavigationTargetID(reasoningTargetID);
  // The published navigation belongs to the composer of the task being left. The snapshot is
  // copied, edited and published whole rather than changed in place.
  auto candidate = snapshot_;
  candidate.composerNavigation.reset();
  publishSnapshot(std::move(candidate));
  // A count and not a flag, since a superseded selection still runs to its end. Two quick presses
  // raise it to 2; the first task's end lowers it to 1, and only the second's brings it back to 0.
  ++latencySensitiveActionCount_;
  // A refresh already under way started from the old selection. runAction asks for a new one when
  // this selection ends.
  cancelAndClear(refreshTask_);
  // A selection waits for nothing and cancels the one before it; the next
  // ordinary action waits for it.
  actions_.append(selections_.supersede(runAction(weak_from_this(), std::move(queued))));
}

// Holds the service weakly while it waits, so a queued action does not keep it alive, and takes a
// strong reference for the work itself. Each action that finds the service alive is reported once,
// as superseded or with its outcome.
core::Task<void> CodexIntegrationService::runAction(Weak weak, QueuedAction queued) {
  // Only child tasks are awaited here, so a cancellation ends the wait in
  // hand and this body still runs to its end to report.
  std::stop_token stop = co_await core::currentStopToken();
  // How the predecessor ended does not matter, only that it has. Cancellation of this action is
  // read from the stop token below.
  auto waited = co_await ActionQueueLane::awaitTurn(std::move(queued.predecessor));
  (void)waited;
  auto self = weak.lock();
  if (!self)
    co_return;
  // The stop token shows that this task was cancelled; the generation shows that a newer selection
  // has arrived. Ordinary actions skip the second test, so a selection made while they wait does
  // not discard them.
  bool superseded = stop.stop_requested() ||
                    (queued.isTaskSelection && !self->selections_.isCurrent(queued.generation));
  if (superseded) {
    self->reportResult(self->supersededResult(queued.requestID));
  } else {
    observability::ObservabilityTraceContext trace(queued.requestID, std::nullopt, std::nullopt, "codex");
    auto performed = co_await self->perform(queued.action, queued.requestID, trace);
    CodexActionOutcome<std::string> outcome =
        performed ? std::move(*performed) : CodexActionOutcome<std::string>(passedOn(performed.error()));

    // Taken out of the map whatever the outcome, so that no entry outlives its request; it is
    // attached only to a success.
    auto preview = self->resultPreviews_.extract(queued.requestID);
    domain::CodexActionResult result;
    result.requestID = queued.requestID;
    if (outcome) {
      result.success = true;
      result.message = std::move(*outcome);
      if (preview)
        result.threadPreview = std::move(preview.mapped());
    } else {
      // A cancellation that struck while the action was running arrives here as an error, and
      // reportOf gives it the same failure and message as one that never started.
      auto report = reportOf(outcome.error());
      if (report.diagnosticLine != 0)
        self->logger_.log(ObservabilitySeverity::error, report.diagnosticLine);
      result.success = false;
      result.failure = report.failure;
      result.message = std::move(report.message);
    }
    // Read after the action has run, so the controller receives the state the action itself
    // published.
    result.resultingState = self->snapshot_;
    self->reportResult(std::move(result));
  }
  if (queued.isTaskSelection) {
    // Superseded selections come through here too, because handle raised the count and cancelled
    // the refresh for them as well. The count is lowered before the refresh is asked for, as a
    // standing count holds refreshes back.
    if (self->latencySensitiveActionCount_ > 0)
      --self->latencySensitiveActionCount_;
    self->requestRefresh();
  }
}

// With no callback set, the result is dropped.
void CodexIntegrationService::reportResult(domain::CodexActionResult result) {
  if (onActionResult)
    onActionResult(result);
}

domain::CodexActionResult CodexIntegrationService::supersededResult(const core::Uuid &requestID) const {
  return domain::CodexActionResult{requestID, false, CodexActionFailure::timeout, supersededMessage, snapshot_,
                                   std::nullopt};
}

// Clears the engine's state and every field of the hand-off together, so no later send can match a
// leftover target or generation. The flag decides whether the engine is told to drop a recording
// and which text it shows.
void CodexIntegrationService::cancelDictation(bool wasRecording) {
  auto &engine = *dependencies_.transcription;
  if (wasRecording)
    engine.cancelRecording();
  engine.clearExternalInputSourceName();
  engine.setState(domain::TranscriptionPhase::idle, std::nullopt,
                  wasRecording ? "Dictation cancelled" : "Local Whisper ready");
  dictationTarget_.reset();
  hasPastedForegroundTranscript_ = false;
  dictationNavigationGeneration_.reset();
  pastedTranscriptGeneration_.reset();
  pendingForegroundSubmissionAcceptance_.reset();
}

// A set target means a hand-off is in progress whatever the engine's phase. Without one, only
// recording, processing and ready need undoing; in other phases the engine keeps its state and
// text.
void CodexIntegrationService::abandonDictationForNavigation() {
  auto phase = dependencies_.transcription->state().phase;
  bool recording = phase == domain::TranscriptionPhase::recording;
  if (dictationTarget_) {
    dictationTarget_.reset();
    cancelDictation(recording);
    return;
  }
  if (recording || phase == domain::TranscriptionPhase::processing || phase == domain::TranscriptionPhase::ready)
    cancelDictation(recording);
}

// Gives back a copy, which stays valid after a new snapshot replaces the list it was found in.
std::optional<domain::CodexThreadDescriptor>
CodexIntegrationService::findThread(const std::string &threadID,
                                    const std::vector<domain::CodexThreadDescriptor> &slots) {
  for (const auto &slot : slots)
    if (slot.id == threadID)
      return slot;
  return std::nullopt;
}

// ---- The dispatcher.

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::perform(domain::CodexAction action, core::Uuid requestID,
                                 observability::ObservabilityTraceContext trace) {
  // The first matching alternative answers. Steps that are coroutines go through outcomeOf, so a
  // cancelled child ends up as an ordinary failed outcome.
  if (auto *visible = std::get_if<domain::CodexActionActivateVisibleSlot>(&action))
    co_return outcomeOf(co_await activateVisibleSlot(*visible));
  if (auto *agent = std::get_if<domain::CodexActionActivateAgentSlot>(&action))
    co_return outcomeOf(co_await activateAgentSlot(std::move(*agent)));
  if (std::holds_alternative<domain::CodexActionOpenNewTask>(action)) {
    reviewedApprovalThreadID_.reset();
    co_return beginNewTask();
  }
  if (auto *preview = std::get_if<domain::CodexActionRequestThreadPreview>(&action))
    co_return outcomeOf(co_await requestThreadPreview(std::move(preview->threadID), requestID, std::move(trace)));
  // An empty answer means the action is not one of these cases. Parts are moved out of the action
  // only in a branch that matched, so it is still whole for the tests below.
  if (auto composerOrDictation = performComposerOrDictation(action, trace))
    co_return outcomeOf(co_await std::move(*composerOrDictation));
  if (auto *settings = std::get_if<domain::CodexActionUpdateThreadSettings>(&action))
    co_return outcomeOf(co_await updateThreadSettings(std::move(*settings)));
  if (auto *permissions = std::get_if<domain::CodexActionUpdatePermissions>(&action))
    co_return outcomeOf(co_await updatePermissions(std::move(*permissions)));
  if (auto *fastMode = std::get_if<domain::CodexActionUpdateFastMode>(&action))
    co_return outcomeOf(co_await updateFastMode(*fastMode));
  if (auto *approval = std::get_if<domain::CodexActionRespondToApproval>(&action))
    co_return outcomeOf(co_await respondToApproval(*approval));
  if (auto *command = std::get_if<domain::CodexActionInvokeDesktopCommand>(&action))
    co_return outcomeOf(co_await invokeDesktopCommand(std::move(*command)));
  co_return actionFailure(CodexActionFailure::internalFailure);
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::activateVisibleSlot(domain::CodexActionActivateVisibleSlot action) {
  // Positions 0 to 5 are accepted, whether or not a task is listed there; the next test deals with
  // empty positions.
  if (action.slotIndex < 0 || action.slotIndex > highestSlotIndex)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  // Without focusing, the selection is all that happens: a position that
  // holds no task selects nothing, and must not answer as selected.
  if (!action.focusWindow && action.slotIndex >= static_cast<std::int64_t>(snapshot_.agentSlots.size()))
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  // currentMessageTarget prefers a draft to the selected thread. Were the draft left standing, the
  // next message would still be addressed to it.
  leaveNewTaskDraft();
  // When focusing, an empty position acknowledges nothing but is still pressed. With four tasks
  // listed, index 5 falls back to the name "Codex slot 6".
  auto slot = acknowledgeSlot(action.slotIndex);
  std::string name = slot ? slot->title : "Codex slot " + std::to_string(action.slotIndex + 1);
  if (!action.focusWindow)
    co_return "Selected " + name;

  auto shortcuts = dependencies_.keyboardShortcuts;
  auto pressed = co_await shortcuts->selectSidebarItem(static_cast<int>(action.slotIndex));
  if (!pressed)
    co_return passedOn(pressed.error());
  if (!*pressed)
    co_return passedOnShortcut(pressed->error());
  // The sidebar's n-th row is this slot's thread only under the
  // Accessibility order; under any other order the press may have opened
  // another thread, whose approval request the user has not seen.
  if (slot && usesAccessibilityAcrylicOrder_)
    reviewedApprovalThreadID_ = slot->id;
  co_return "Opened " + name;
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::activateAgentSlot(domain::CodexActionActivateAgentSlot action) {
  const auto &slots = snapshot_.agentSlots;
  // The controller may act on an older list. Revision, position and thread must all agree, and the
  // range is tested before the element is read. If thread A has moved from position 2 to 3, a
  // press for A at 2 is refused.
  bool matches = snapshot_.mappingRevision == action.mappingRevision && action.slotIndex >= 0 &&
                 action.slotIndex < static_cast<std::int64_t>(slots.size()) &&
                 slots[static_cast<std::size_t>(action.slotIndex)].id == action.threadID;
  if (!matches) {
    // Started, not awaited: it runs once this selection has ended and no
    // longer holds the refresh gate shut.
    (void)launch(refreshSlots(weak_from_this()));
    co_return actionFailure(CodexActionFailure::staleAgentMapping);
  }
  leaveNewTaskDraft();
  // Copied because slots refers into snapshot_, which publishSnapshot replaces below; slots must
  // not be read after that.
  const std::string title = slots[static_cast<std::size_t>(action.slotIndex)].title;
  // Marks the thread as seen up to its latest update. This comes before persistSelection, which
  // writes the whole map out.
  acknowledgedRecencyByThread_[action.threadID] =
      core::secondsSince1970(slots[static_cast<std::size_t>(action.slotIndex)].updatedAt);
  helperUnreadThreadIDs_.erase(action.threadID);
  persistSelection(action.threadID);
  publishSnapshot(markSelected(snapshot_, action.threadID, action.slotIndex));
  if (!action.focusWindow)
    co_return "Selected " + title;

  auto shortcuts = dependencies_.keyboardShortcuts;
  auto opener = dependencies_.threadOpener;
  if (usesAccessibilityAcrylicOrder_) {
    // Read before the wait, so the answer belongs to the order the press was made under even if a
    // refresh changes the set meanwhile.
    bool ambiguous = ambiguousAccessibilitySlots_.contains(action.slotIndex);
    auto pressed = co_await shortcuts->selectSidebarItem(static_cast<int>(action.slotIndex));
    if (!pressed)
      co_return passedOn(pressed.error());
    if (*pressed) {
      reviewedApprovalThreadID_ = action.threadID;
      co_return "Opened " + title;
    }
    // After a failed press, a slot listed as ambiguous ends in failure; other slots go on to be
    // opened by thread ID.
    if (ambiguous)
      co_return actionFailure(CodexActionFailure::keyboardShortcutUnavailable);
  }
  auto opened = opener->openThread(action.threadID);
  if (!opened)
    co_return passedOn(opened.error());
  reviewedApprovalThreadID_ = action.threadID;
  co_return "Opened " + title;
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::requestThreadPreview(std::string threadID, core::Uuid requestID,
                                              observability::ObservabilityTraceContext trace) {
  if (!messagePreview)
    co_return actionFailure(CodexActionFailure::internalFailure);
  // The copy lives in this coroutine, so replacing the member during the wait does not take away
  // the callable that is still running.
  auto previewing = messagePreview;
  auto preview = co_await previewing(std::move(threadID), std::move(trace));
  if (!preview)
    co_return passedOn(preview.error());
  if (!*preview)
    co_return core::Unexpected<CodexActionThrown>(preview->error());
  // Built before the preview is moved away. The preview waits under the request's ID until
  // runAction takes it into the result.
  std::string message = "Latest message from " + (*preview)->title;
  resultPreviews_[requestID] = std::move(**preview);
  co_return message;
}

// ---- Selection persistence.

domain::CodexStateSnapshot CodexIntegrationService::markSelected(domain::CodexStateSnapshot candidate,
                                                                 const std::string &threadID, std::int64_t index) {
  candidate.selectedThreadID = threadID;
  // Throws if the index is out of range; both callers have checked it against the same snapshot.
  auto &slot = candidate.agentSlots.at(static_cast<std::size_t>(index));
  // Selecting a task counts as reading it. Other phases are kept, so a task still at work does not
  // turn idle.
  if (slot.phase == domain::CodexThreadPhase::completedUnread)
    slot.phase = domain::CodexThreadPhase::idle;
  return candidate;
}

// Clears the flag and its stored copy together, so that the two do not disagree.
void CodexIntegrationService::leaveNewTaskDraft() {
  pendingNewTaskDraft_ = false;
  defaults_.removeValue(pendingNewTaskDraftKey);
}

// Writes the complete recency map each time, as one object of thread ID to seconds, so the caller
// must update the map first.
void CodexIntegrationService::persistSelection(const std::string &threadID) {
  json::Value recency = json::Value::object();
  for (const auto &[id, seconds] : acknowledgedRecencyByThread_)
    recency[id] = seconds;
  defaults_.setValue(acknowledgedRecencyKey, recency);
  defaults_.setString(selectedThreadKey, threadID);
}

// A position without a task changes nothing. The slot handed back was copied before the change, so
// its phase may still read as unread.
std::optional<domain::CodexThreadDescriptor> CodexIntegrationService::acknowledgeSlot(std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(snapshot_.agentSlots.size()))
    return std::nullopt;
  domain::CodexThreadDescriptor slot = snapshot_.agentSlots[static_cast<std::size_t>(index)];
  acknowledgedRecencyByThread_[slot.id] = core::secondsSince1970(slot.updatedAt);
  helperUnreadThreadIDs_.erase(slot.id);
  persistSelection(slot.id);
  publishSnapshot(markSelected(snapshot_, slot.id, index));
  return slot;
}

// Draft and selection exclude each other here: the draft is set and the selected thread cleared,
// in memory and in the defaults, before the window is asked for.
CodexActionOutcome<std::string> CodexIntegrationService::beginNewTask() {
  // A transcript pasted for the previous task must not be sendable from the new draft.
  hasPastedForegroundTranscript_ = false;
  pendingNewTaskDraft_ = true;
  defaults_.setBool(pendingNewTaskDraftKey, true);
  defaults_.removeValue(selectedThreadKey);
  auto candidate = snapshot_;
  candidate.selectedThreadID.reset();
  publishSnapshot(std::move(candidate));
  auto opened = dependencies_.threadOpener->openNewThread();
  if (!opened) {
    // The selection stays cleared: the refresh asked for here chooses one.
    leaveNewTaskDraft();
    requestRefresh();
    return passedOn(opened.error());
  }
  return std::string("New task ready");
}

} // namespace vesk::clients
