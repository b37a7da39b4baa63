// The Claude service's actions: the three lanes they run on, the dispatch
// that carries out each case through the bridge, the store and the status
// observer, and the one result each action ends in.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::clients {

using domain::ClaudeActionFailure;
using observability::ObservabilitySeverity;

// The desktop commands the dispatch knows. (Not file-local: an action's
// frame holds one.)
enum class ClaudeDesktopCommand {
  focus,
  toggleFastMode,
  togglePlanMode,
  realtimeVoice,
  toggleSidebar,
  navigateBack,
  navigateForward,
};

namespace {

// Every case of the action has its branch below; a new case must be given
// one.
static_assert(std::variant_size_v<domain::ClaudeAction> == 12);

// The id under which plan mode appears in `selectedPermissionID`; togglePlanMode compares against
// it to decide which way to switch.
constexpr const char *planModeID = "plan";
// Stands in when no earlier mode is known, both when entering plan mode without a selected
// permission and when leaving it with nothing remembered.
constexpr const char *defaultModeID = "default";

// Maps the command ids that controllers send to the cases of the switch in invokeDesktopCommand.
// Ids are compared whole and case-sensitively, so "togglesidebar" finds nothing and the action
// fails. An added entry does not compile until the 7 is raised, and it needs its own case in that
// switch.
constexpr std::array<std::pair<std::string_view, ClaudeDesktopCommand>, 7> claudeDesktopCommands{{
    {"client.focus", ClaudeDesktopCommand::focus},
    {"composer.toggleFastMode", ClaudeDesktopCommand::toggleFastMode},
    {"composer.togglePlanMode", ClaudeDesktopCommand::togglePlanMode},
    {"realtimeVoice", ClaudeDesktopCommand::realtimeVoice},
    {"toggleSidebar", ClaudeDesktopCommand::toggleSidebar},
    {"navigateBack", ClaudeDesktopCommand::navigateBack},
    {"navigateForward", ClaudeDesktopCommand::navigateForward},
}};

// Wraps an error so that a coroutine can `co_return` it directly as its failed Outcome.
core::Unexpected<ClaudeActionThrown> raised(ClaudeActionThrown thrown) {
  return core::Unexpected<ClaudeActionThrown>(std::move(thrown));
}

core::Unexpected<ClaudeActionThrown> cancelled() { return raised(core::TaskError(core::TaskFailure::cancelled)); }

// A bridge command's or a read's failure as an action's error; none when it
// succeeded.
template <class T>
std::optional<ClaudeActionThrown> failureOf(const core::TaskResult<ClaudeDesktopResult<T>> &ended) {
  // A result has two layers. The outer one says whether the task ran to its end, the inner one
  // whether the bridge or the store did what was asked. The outer must be tested first, because
  // `*ended` has no value to look at when the task itself failed.
  if (!ended)
    return claudeThrownFrom(ended.error());
  if (!*ended)
    return ClaudeActionThrown(ended->error());
  return std::nullopt;
}

// Flattens an awaited sub-action into its plain outcome: a failure of the task becomes an action
// error, while the inner outcome passes through unchanged, be it a text or an error.
ClaudeActionOutcome<std::string> outcomeOf(core::TaskResult<ClaudeActionOutcome<std::string>> &&ended) {
  if (!ended)
    return raised(claudeThrownFrom(ended.error()));
  return std::move(*ended);
}

// Waiting for an approval or for input counts as in progress too, since the turn has not ended.
// requestTaskPreview hands the answer to the store when it asks for the latest assistant turn.
bool isTurnInProgress(domain::ClaudeSessionPhase phase) {
  return phase == domain::ClaudeSessionPhase::active || phase == domain::ClaudeSessionPhase::waitingForApproval ||
         phase == domain::ClaudeSessionPhase::waitingForInput;
}

} // namespace

// ---- The lanes ----------------------------------------------------------------

void ClaudeDesktopIntegrationService::perform(domain::ClaudeAction action, core::Uuid requestID) {
  // Starts as an ordinary queued action with no predecessor. The branches below change the lane
  // before the action is moved into its coroutine, so `queued` and the `command` pointer into it
  // must not be used after that move.
  QueuedAction queued{std::move(action), requestID, Lane::queue, 0, nullptr};
  const auto *command = std::get_if<domain::ClaudeActionInvokeDesktopCommand>(&queued.action);
  if (command && command->commandID == voiceCommandID) {
    // A second voice command is refused at once instead of waiting behind the first. It gets its
    // failed result here, without a task being launched.
    if (isVoiceCommandRunning()) {
      reportResult(domain::ClaudeActionResult{requestID, false, ClaudeActionFailure::desktopControlFailed,
                                              voiceAlreadyStartingMessage, snapshot_, std::nullopt});
      return;
    }
    queued.lane = Lane::voice;
    // The voice command has no predecessor, so it neither waits for the queued actions nor holds
    // them up.
    realtimeVoiceTask_ = ServiceTask::launch(main_, runAction(weak_from_this(), std::move(queued)));
    return;
  }
  if (std::holds_alternative<domain::ClaudeActionActivateSession>(queued.action)) {
    queued.lane = Lane::navigation;
    // The generation is taken before the task is handed over, so that runAction can later tell
    // whether its selection is still the newest. If A is chosen and then B, the number A carries
    // is no longer current, and A ends as cancelled even if its work went through.
    queued.generation = selections_.advance();
    selections_.supersede(runAction(weak_from_this(), std::move(queued)));
    return;
  }
  // Everything else runs in order, each action behind the predecessor it is given. The lambda
  // refers to locals of this method and moves `queued` out, so it has to be called once, and
  // before `enqueue` returns.
  actions_.enqueue([&](std::shared_ptr<ServiceTask> predecessor) {
    queued.predecessor = std::move(predecessor);
    return runAction(weak_from_this(), std::move(queued));
  });
}

// Carries one action from its turn to its result. It holds the service weakly while waiting, so a
// long queue does not keep a stopped service alive; from the lock onwards it holds it strongly
// until the result is reported.
core::Task<void> ClaudeDesktopIntegrationService::runAction(Weak weak, QueuedAction queued) {
  const std::stop_token stop = co_await core::currentStopToken();
  // The result of the wait is dropped on purpose: whether this action may still run is decided by
  // the stop token below.
  auto waited = co_await ActionQueueLane::awaitTurn(std::move(queued.predecessor));
  (void)waited;
  // When the service is gone there is nobody left to report to, and the action ends without a
  // result.
  auto self = weak.lock();
  if (!self)
    co_return;
  // Stopped while still in line: the action is reported as cancelled and nothing is dispatched, so
  // Claude Desktop is not touched.
  if (stop.stop_requested()) {
    self->reportResult(self->cancelledResult(queued.requestID));
    co_return;
  }

  const TraceContext trace =
      observability::ObservabilityTraceContext(queued.requestID, std::nullopt, std::nullopt, std::string("claude"));
  auto dispatching = self->dispatchAction(std::move(queued.action), queued.requestID, trace);
  auto dispatched = co_await std::move(dispatching);
  Outcome outcome = outcomeOf(std::move(dispatched));
  // A bridge command that a cancellation cut short may fail in words of its
  // own; the action reports the cancellation.
  if (stop.stop_requested()) {
    self->reportResult(self->cancelledResult(queued.requestID));
    co_return;
  }
  if (!outcome) {
    // Turns the error into the failure and message the controller gets. A diagnostic line of 0
    // means that there is nothing to log.
    const ClaudeActionFailureReport report = reportOf(outcome.error());
    if (report.diagnosticLine != 0)
      self->logger_.log(ObservabilitySeverity::error, report.diagnosticLine);
    self->reportResult(domain::ClaudeActionResult{queued.requestID, false, report.failure, report.message,
                                                  self->snapshot_, std::nullopt});
    co_return;
  }

  // An activation that focused the window has already refreshed inside activateSession, so this
  // lane skips the refresh below and only checks that no newer selection has replaced it.
  if (queued.lane == Lane::navigation) {
    if (!self->selections_.isCurrent(queued.generation)) {
      self->reportResult(self->cancelledResult(queued.requestID));
      co_return;
    }
  } else {
    // The other lanes refresh first, so that the snapshot in the result can show what the action
    // changed. A failed refresh is ignored, because the action itself has succeeded by then.
    auto refreshing = refreshNow(weak);
    auto refreshed = co_await std::move(refreshing);
    (void)refreshed;
  }
  std::optional<domain::AgentTaskPreview> preview;
  // requestTaskPreview leaves its preview under the request id. Extracting it removes the entry
  // from the map, so finished requests do not pile up; for other actions there is nothing to find
  // and the preview stays empty.
  if (auto entry = self->resultPreviews_.extract(queued.requestID))
    preview = std::move(entry.mapped());
  self->reportResult(
      domain::ClaudeActionResult{queued.requestID, true, std::nullopt, std::move(*outcome), self->snapshot_, preview});
}

void ClaudeDesktopIntegrationService::reportResult(domain::ClaudeActionResult result) {
  if (onActionResult)
    onActionResult(result);
}

// Builds the one answer for stopped and superseded actions. They are reported with the `timeout`
// failure, and the message says what happened.
domain::ClaudeActionResult ClaudeDesktopIntegrationService::cancelledResult(const core::Uuid &requestID) {
  // The action may have stored its preview before the stop was noticed, and nobody would collect
  // it after this result. Erasing an id that is not there does nothing.
  resultPreviews_.erase(requestID);
  return domain::ClaudeActionResult{requestID, false, ClaudeActionFailure::timeout, claudeSupersededMessage, snapshot_,
                                    std::nullopt};
}

// Publishes a change that the caller has already made to `snapshot_`. The number is raised before
// the callback runs, so each publication from here carries a higher sequence than the one before.
// Callers compare first and come here only when a value really differs.
void ClaudeDesktopIntegrationService::publishInPlace() {
  ++sequence_;
  snapshot_.sequence = sequence_;
  if (onSnapshot)
    onSnapshot(snapshot_);
}

// Returns a pointer into `snapshot_`, or null for an unknown id. A refresh can replace the
// snapshot, so the pointer must not be used after a `co_await`; copy what is needed before it, as
// activateSession does with the title.
const domain::ClaudeSessionDescriptor *
ClaudeDesktopIntegrationService::sessionDescriptor(const std::string &sessionID) const {
  for (const auto &session : snapshot_.sessions)
    if (session.id == sessionID)
      return &session;
  return nullptr;
}

// ---- The dispatch ---------------------------------------------------------------

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::dispatchAction(domain::ClaudeAction action, core::Uuid requestID,
                                                TraceContext trace) {
  // The bridge outlives every command awaited here, whatever the service
  // swaps meanwhile.
  std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;

  // The branches test the cases one by one, and each returns before the next is tried. That is why
  // a branch may move the action's fields and the trace away.
  if (auto *selection = std::get_if<domain::ClaudeActionActivateSession>(&action)) {
    auto activating = activateSession(std::move(*selection), std::move(trace));
    auto activatingEnded = co_await std::move(activating);
    co_return outcomeOf(std::move(activatingEnded));
  }
  if (std::holds_alternative<domain::ClaudeActionOpenNewTask>(action)) {
    auto opening = bridge->openNewTask(std::move(trace));
    auto openingEnded = co_await std::move(opening);
    if (auto failure = failureOf(openingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Opened a new Claude task");
  }
  if (std::holds_alternative<domain::ClaudeActionSubmitComposer>(action)) {
    // The session id is not compared: the visible composer is sent.
    auto submitting = bridge->submitComposer();
    auto submittingEnded = co_await std::move(submitting);
    if (auto failure = failureOf(submittingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Sent Claude's visible composer");
  }
  if (auto *approval = std::get_if<domain::ClaudeActionRespondToApproval>(&action)) {
    auto responding = respondToApproval(std::move(*approval), std::move(trace));
    auto respondingEnded = co_await std::move(responding);
    co_return outcomeOf(std::move(respondingEnded));
  }
  // The request id goes along because the preview text does not fit into the outcome, which is
  // only a string. It is stored under that id for runAction to pick up.
  if (auto *preview = std::get_if<domain::ClaudeActionRequestTaskPreview>(&action)) {
    auto previewing = requestTaskPreview(std::move(preview->sessionID), requestID);
    auto previewingEnded = co_await std::move(previewing);
    co_return outcomeOf(std::move(previewingEnded));
  }
  // This case fails without asking the bridge for anything.
  if (std::holds_alternative<domain::ClaudeActionUpdateSessionSettings>(action)) {
    // No composer control changes the model and the effort together.
    logger_.log(ObservabilitySeverity::error, claudeSessionSettingsLine);
    co_return actionFailure(ClaudeActionFailure::composerNavigationUnavailable);
  }
  if (auto *permissions = std::get_if<domain::ClaudeActionUpdatePermissions>(&action)) {
    auto updating = updatePermissions(std::move(permissions->permissionID), std::move(trace));
    auto updatingEnded = co_await std::move(updating);
    co_return outcomeOf(std::move(updatingEnded));
  }
  if (auto *fastMode = std::get_if<domain::ClaudeActionUpdateFastMode>(&action)) {
    // The wanted state is passed on, so that a repeated request leaves Fast
    // mode as asked instead of toggling it back.
    auto toggling = bridge->toggleFastMode(fastMode->enabled, std::move(trace));
    auto togglingEnded = co_await std::move(toggling);
    if (auto failure = failureOf(togglingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Toggled Claude Fast mode");
  }
  if (auto *command = std::get_if<domain::ClaudeActionInvokeDesktopCommand>(&action)) {
    auto invoking = invokeDesktopCommand(std::move(command->commandID), std::move(trace));
    auto invokingEnded = co_await std::move(invoking);
    co_return outcomeOf(std::move(invokingEnded));
  }

  // The composer controls: their navigation state is published.
  core::TaskResult<ClaudeDesktopInspecting::NavigationResult> navigated =
      core::Unexpected(core::TaskError(core::TaskFailure::failed));
  if (auto *move = std::get_if<domain::ClaudeActionNavigateComposer>(&action)) {
    auto navigating = bridge->navigateComposer(move->delta);
    navigated = co_await std::move(navigating);
  } else if (auto *control = std::get_if<domain::ClaudeActionActivateComposerControl>(&action)) {
    auto activating =
        bridge->activateComposerControl(std::move(control->targetID), std::move(control->optionTitle), trace);
    navigated = co_await std::move(activating);
  } else {
    // The last `else` stands for cancelling a control, the one case left of the twelve. A new case
    // without a branch of its own would land here and cancel whatever control is open, which is
    // what the assertion on the variant's size guards against.
    auto cancelling = bridge->cancelComposerControl();
    navigated = co_await std::move(cancelling);
  }
  if (auto failure = failureOf(navigated))
    co_return raised(std::move(*failure));
  domain::AgentComposerNavigationSnapshot navigation = std::move(**navigated);
  // Copied out first, because the navigation may be moved into the snapshot just below while its
  // title is still needed as the action's text.
  std::string title = navigation.title;
  // An unchanged navigation state is not published again, so repeating a command without effect
  // leaves the sequence number alone.
  if (snapshot_.composerNavigation != navigation) {
    snapshot_.composerNavigation = std::move(navigation);
    publishInPlace();
  }
  co_return title;
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::activateSession(domain::ClaudeActionActivateSession action, TraceContext trace) {
  const std::stop_token stop = co_await core::currentStopToken();
  // Superseded before it began: it leaves without touching Claude Desktop, the snapshot or the
  // stored selection.
  if (stop.stop_requested())
    co_return cancelled();
  // The mapping revision was checked by the server before `perform`.
  const domain::ClaudeSessionDescriptor *session = sessionDescriptor(action.sessionID);
  // The session may have left the snapshot between the request and this point.
  if (!session)
    co_return actionFailure(ClaudeActionFailure::staleSessionMapping);
  // A copy, since `session` points into the snapshot and may dangle after the awaits below.
  const std::string title = session->title;

  if (action.focusWindow) {
    // The slot's shortcut opens whatever task the sidebar shows in that row:
    // the command waits for this session's composer, so that another task on
    // screen is never selected, marked viewed or stored as this one.
    std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;
    auto selecting = bridge->selectSessionSlot(action.slotIndex, action.sessionID, std::move(trace));
    auto selectingEnded = co_await std::move(selecting);
    if (auto failure = failureOf(selectingEnded))
      co_return raised(std::move(*failure));
    // A newer selection may have arrived while the bridge was working. Leaving here keeps this
    // session from being published, marked viewed or stored over it.
    if (stop.stop_requested())
      co_return cancelled();
  }

  if (snapshot_.selectedSessionID != action.sessionID) {
    snapshot_.selectedSessionID = action.sessionID;
    publishInPlace();
  }
  // Without focus only the service's own selection moves: Claude Desktop stays as it is and the
  // session is not marked viewed.
  if (!action.focusWindow) {
    defaults_.setString(selectedSessionKey, action.sessionID);
    co_return "Selected " + title;
  }
  // Marked before the refresh, so that the refresh runs with the mark already in place.
  dependencies_.observer->markSessionViewed(action.sessionID, false);
  auto refreshing = refreshNow(weak_from_this());
  auto refreshed = co_await std::move(refreshing);
  (void)refreshed;
  // Stores the id that was asked for, not the snapshot's selection, which the refresh may have
  // changed.
  defaults_.setString(selectedSessionKey, action.sessionID);
  co_return "Opened " + title + " in Claude";
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::respondToApproval(domain::ClaudeActionRespondToApproval action, TraceContext trace) {
  std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;
  // The keys answer whatever request Claude Desktop shows: they are posted
  // only while it shows the task the controller means, waiting for an
  // approval.
  auto activating = bridge->activateClaude();
  auto activatingEnded = co_await std::move(activating);
  if (auto failure = failureOf(activatingEnded))
    co_return raised(std::move(*failure));
  const std::optional<ClaudeVisibleComposerInspection> inspection = bridge->inspectVisibleComposer(trace);
  // Stays empty when no composer could be inspected, or when the visible one belongs to no
  // session. Both end in `noApprovalRequest` below.
  const std::optional<std::string> shown =
      inspection ? inspection->target.sessionID() : std::optional<std::string>();
  const domain::ClaudeSessionDescriptor *session = shown ? sessionDescriptor(*shown) : nullptr;
  // The order of the tests matters: a session is found only when `shown` has a value, so `*shown`
  // is read only then. If the request names "a" while "b" is on screen, nothing is posted. A
  // request without a session id accepts whichever task is shown, provided it waits for an
  // approval.
  if (!session || (action.sessionID && *action.sessionID != *shown) ||
      session->phase != domain::ClaudeSessionPhase::waitingForApproval)
    co_return actionFailure(ClaudeActionFailure::noApprovalRequest);

  auto responding = bridge->respondToApproval(action.decision);
  auto respondingEnded = co_await std::move(responding);
  if (auto failure = failureOf(respondingEnded))
    co_return raised(std::move(*failure));
  co_return std::string(action.decision == domain::ClaudeApprovalDecision::approve ? "Approved Claude's request"
                                                                                   : "Declined Claude's request");
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::requestTaskPreview(std::string sessionID, core::Uuid requestID) {
  const domain::ClaudeSessionDescriptor *found = sessionDescriptor(sessionID);
  if (!found)
    co_return actionFailure(ClaudeActionFailure::messagePreviewUnavailable);
  // A copy: a refresh may replace the snapshot while the files are read.
  const domain::ClaudeSessionDescriptor session = *found;

  std::shared_ptr<ClaudeSessionRecordSource> store = dependencies_.store;
  // The store is held by its own pointer, so it stays alive across both reads.
  auto loading = store->loadSessionRecords();
  auto records = co_await std::move(loading);
  if (!records)
    co_return raised(claudeThrownFrom(records.error()));
  // Points into `records`, which lives in this coroutine's frame until the end, so it remains
  // valid during the second read.
  const ClaudeDesktopSessionRecord *record = nullptr;
  for (const auto &candidate : **records)
    if (candidate.sessionId == session.id) {
      record = &candidate;
      break;
    }
  // A session can be listed in the snapshot and still have no record in the store; then there is
  // nothing to read a turn from.
  if (!record)
    co_return actionFailure(ClaudeActionFailure::messagePreviewUnavailable);

  auto reading = store->loadLatestAssistantTurn(*record, isTurnInProgress(session.phase));
  auto turn = co_await std::move(reading);
  if (!turn)
    co_return raised(claudeThrownFrom(turn.error()));
  // The read succeeded but found no assistant turn. That is answered as an unavailable preview,
  // unlike the failed read above, which passes on its own error.
  if (!*turn)
    co_return actionFailure(ClaudeActionFailure::messagePreviewUnavailable);
  // Only left here: runAction attaches it to the result, or cancelledResult discards it.
  resultPreviews_[requestID] =
      domain::AgentTaskPreview{session.id, session.title, (*turn)->text, (*turn)->startedAt, (*turn)->completedAt};
  co_return std::string("Loaded task preview");
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::updatePermissions(std::string permissionID, TraceContext trace) {
  // "bypassPermissions" is offered like every mode: only controllers the
  // host authorised reach `perform`.
  const std::optional<std::string> title = permissionPopupTitle(permissionID);
  if (!title)
    co_return actionFailure(ClaudeActionFailure::sessionSettingsUnavailable);
  std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;
  auto preparing = bridge->prepareVisibleComposerTarget(trace);
  auto prepared = co_await std::move(preparing);
  if (auto failure = failureOf(prepared))
    co_return raised(std::move(*failure));
  auto setting = bridge->setPermissionMode(*title, std::move(**prepared), std::move(trace));
  auto settingEnded = co_await std::move(setting);
  if (auto failure = failureOf(settingEnded))
    co_return raised(std::move(*failure));
  // Reached only after the bridge has reported success, so a failed change leaves the snapshot
  // with the old mode. The snapshot keeps the id; the title serves for the message.
  if (snapshot_.selectedPermissionID != permissionID) {
    snapshot_.selectedPermissionID = permissionID;
    publishInPlace();
  }
  co_return "Permissions: " + *title;
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::togglePlanMode(TraceContext trace) {
  std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;
  auto preparing = bridge->prepareVisibleComposerTarget(trace);
  auto prepared = co_await std::move(preparing);
  if (auto failure = failureOf(prepared))
    co_return raised(std::move(*failure));
  ClaudeComposerTarget target = std::move(**prepared);
  // Each session remembers its own earlier mode; a composer without a session shares one key for
  // new tasks.
  const std::string key = target.sessionID().value_or(newTaskComposerKey);

  // The memory is updated before Claude Desktop is touched, so a failed
  // change below leaves it updated.
  const std::optional<std::string> current = snapshot_.selectedPermissionID;
  std::string next;
  // Example: with "acceptEdits" selected, the first toggle remembers "acceptEdits" and asks for
  // "plan"; the second finds it, asks for "acceptEdits" and forgets the entry. If plan mode was
  // not entered through here, nothing is remembered and "default" follows. An unknown current mode
  // counts as not being in plan mode.
  if (current == planModeID) {
    auto remembered = permissionBeforePlanByTarget_.find(key);
    next = remembered == permissionBeforePlanByTarget_.end() ? defaultModeID : remembered->second;
    // Erased only after its value has been copied to `next`, as erasing invalidates the iterator.
    if (remembered != permissionBeforePlanByTarget_.end())
      permissionBeforePlanByTarget_.erase(remembered);
  } else {
    permissionBeforePlanByTarget_[key] = current.value_or(defaultModeID);
    next = planModeID;
  }
  const std::optional<std::string> title = permissionPopupTitle(next);
  if (!title)
    co_return actionFailure(ClaudeActionFailure::sessionSettingsUnavailable);

  auto setting = bridge->setPermissionMode(*title, std::move(target), std::move(trace));
  auto settingEnded = co_await std::move(setting);
  if (auto failure = failureOf(settingEnded))
    co_return raised(std::move(*failure));
  if (snapshot_.selectedPermissionID != next) {
    snapshot_.selectedPermissionID = next;
    publishInPlace();
  }
  co_return "Permissions: " + *title;
}

core::Task<ClaudeDesktopIntegrationService::Outcome>
ClaudeDesktopIntegrationService::invokeDesktopCommand(std::string commandID, TraceContext trace) {
  // Stays empty for an id outside the table, which then fails before the bridge is called.
  std::optional<ClaudeDesktopCommand> command;
  for (const auto &[id, known] : claudeDesktopCommands)
    if (id == commandID)
      command = known;
  if (!command)
    co_return actionFailure(ClaudeActionFailure::composerNavigationUnavailable);

  std::shared_ptr<ClaudeDesktopInspecting> bridge = dependencies_.bridge;
  switch (*command) {
  case ClaudeDesktopCommand::focus: {
    auto activating = bridge->activateClaude();
    auto activatingEnded = co_await std::move(activating);
    if (auto failure = failureOf(activatingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Brought Claude to the front");
  }
  case ClaudeDesktopCommand::toggleFastMode: {
    // No wanted state is given, so this one flips Fast mode, while the separate Fast mode action
    // passes the state it wants.
    auto toggling = bridge->toggleFastMode(std::nullopt, std::move(trace));
    auto togglingEnded = co_await std::move(toggling);
    if (auto failure = failureOf(togglingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Toggled Claude Fast mode");
  }
  case ClaudeDesktopCommand::togglePlanMode: {
    auto toggling = togglePlanMode(std::move(trace));
    auto togglingEnded = co_await std::move(toggling);
    co_return outcomeOf(std::move(togglingEnded));
  }
  case ClaudeDesktopCommand::realtimeVoice: {
    auto toggling = bridge->toggleVoiceChat(std::move(trace));
    auto togglingEnded = co_await std::move(toggling);
    if (auto failure = failureOf(togglingEnded))
      co_return raised(std::move(*failure));
    co_return std::string("Toggled Claude voice chat");
  }
  // These three share the code after the switch, because their bridge commands return the text to
  // report. The other cases return from within the switch.
  case ClaudeDesktopCommand::toggleSidebar:
  case ClaudeDesktopCommand::navigateBack:
  case ClaudeDesktopCommand::navigateForward:
    break;
  }
  // The flag passed to `navigateTask` is true for forward and false for back, the only other
  // command that gets this far.
  auto running = *command == ClaudeDesktopCommand::toggleSidebar
                     ? bridge->toggleSidebar(std::move(trace))
                     : bridge->navigateTask(*command == ClaudeDesktopCommand::navigateForward, std::move(trace));
  auto ran = co_await std::move(running);
  if (auto failure = failureOf(ran))
    co_return raised(std::move(*failure));
  co_return std::move(**ran);
}

} // namespace vesk::clients
