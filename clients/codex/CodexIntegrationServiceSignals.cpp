// The Codex service's answers to the desktop application's change signals,
// and the actions that act on the application itself: thread settings,
// approvals, the message preview, plan mode and desktop commands.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "automation/ApplicationActivator.h"
#include "clients/codex/CodexAccountAndModels.h"
#include "clients/codex/CodexIntegrationService.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::clients {

using domain::CodexActionFailure;
using observability::ObservabilitySeverity;

// Helpers of this file alone, named apart from the other files of the
// service that a unity build puts beside it.
namespace signal {

// Call-site number of the diagnostic of a session log that could not be
// read for a preview.
constexpr std::uint32_t previewReadFailedLine = 1650;

constexpr const char *codexBundleIdentifier = "com.openai.codex";
// Toggling treats these two words unevenly: "plan" turns into "default", and everything else, an
// unknown mode included, turns into "plan".
constexpr const char *planMode = "plan";
constexpr const char *defaultMode = "default";
// Stands in a preview for the assistant's message when there is no turn yet or the turn has no
// text.
constexpr const char *workingText = "Working\u2026";

// For a wait that itself failed, cancellation included, as opposed to an answer that came back and
// reported a failure. Those answers are mapped to a CodexActionFailure at each call.
core::Unexpected<CodexActionThrown> passedOn(const core::TaskError &error) {
  return core::Unexpected<CodexActionThrown>(thrownFrom(error));
}

// A settings request the application has no window for names a thread it
// does not show; anything else leaves the settings as they were.
CodexActionFailure settingsFailure(const ChatGPTIPCError &error) {
  return error.kind == ChatGPTIPCFailure::ownerUnavailable ? CodexActionFailure::threadUnavailable
                                                           : CodexActionFailure::threadSettingsUnavailable;
}

// Why a settings request did not succeed, or none when it did.
std::optional<core::Unexpected<CodexActionThrown>>
settingsRequestFailure(const core::TaskResult<ChatGPTIPCResult<void>> &answered) {
  // The answer has two layers: whether the task ran to its end, and what the application replied.
  // The outer one is tested first because the inner one exists only when it succeeded.
  if (!answered)
    return passedOn(answered.error());
  if (!*answered)
    return actionFailure(settingsFailure(answered->error()));
  return std::nullopt;
}

// A failure that carries no kind is treated as eventCreationFailed, which falls to the default and
// becomes keyboardShortcutUnavailable.
CodexActionFailure shortcutFailure(const ChatGPTKeyboardShortcutFailure &failure) {
  switch (failure.kind().value_or(ChatGPTKeyboardShortcutError::eventCreationFailed)) {
  case ChatGPTKeyboardShortcutError::accessibilityDenied:
    return CodexActionFailure::accessibilityDenied;
  case ChatGPTKeyboardShortcutError::appUnavailable:
    return CodexActionFailure::chatGPTMissing;
  default:
    return CodexActionFailure::keyboardShortcutUnavailable;
  }
}

// Commands outside this list are refused before any key is posted. "client.focus" is missing
// because invokeDesktopCommand handles it before asking here.
bool isAcceptedDesktopCommand(const std::string &commandID) {
  return commandID == "realtimeVoice" || commandID == "composer.togglePlanMode" || commandID == "navigateForward" ||
         commandID == "toggleSidebar" || commandID == "navigateBack";
}

std::string decisionWord(domain::CodexApprovalDecision decision) {
  return decision == domain::CodexApprovalDecision::approve ? "Approved" : "Declined";
}

} // namespace signal

// ---- Change signals.

core::Task<void> CodexIntegrationService::installConversationHandlers(Weak weak) {
  // Takes a weak pointer and holds the service only inside the block below. The wait then keeps
  // just the connection alive, so a service released meanwhile is not held back by it.
  std::shared_ptr<CodexDesktopIPCConnection> attention;
  ChatGPTIPCClient::Handlers handlers;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    attention = self->dependencies_.desktopAttentionIPC;
    handlers = self->conversationHandlers();
  }
  (void)(co_await attention->setHandlers(std::move(handlers)));
}

// Builds callbacks that may be called from any thread. Each copies its arguments into a task for
// the main executor and locks the weak pointer only there, so the service's maps and snapshot are
// touched on the main executor alone, and a signal that arrives after the service is gone does
// nothing.
ChatGPTIPCClient::Handlers CodexIntegrationService::conversationHandlers() {
  Weak weak = weak_from_this();
  // A plain pointer, so the executor must outlive every copy of these handlers; the weak pointer
  // protects the service only.
  core::Executor *main = &main_;
  ChatGPTIPCClient::Handlers handlers;
  handlers.conversationState = [weak, main](const std::string &threadID, ChatGPTThreadAttention attention) {
    main->post([weak, threadID, attention] {
      if (auto self = weak.lock())
        self->handleConversationState(threadID, attention);
    });
  };
  handlers.conversationServiceTier = [weak, main](const std::string &threadID, const std::optional<std::string> &tier) {
    main->post([weak, threadID, tier] {
      if (auto self = weak.lock())
        self->handleServiceTier(threadID, tier);
    });
  };
  handlers.conversationPermission = [weak, main](const std::string &threadID,
                                                 const std::optional<std::string> &permissionID) {
    main->post([weak, threadID, permissionID] {
      if (auto self = weak.lock())
        self->handlePermission(threadID, permissionID);
    });
  };
  handlers.conversationCollaborationMode = [weak, main](const std::string &threadID,
                                                        const std::optional<std::string> &mode) {
    main->post([weak, threadID, mode] {
      if (auto self = weak.lock())
        self->handleCollaborationMode(threadID, mode);
    });
  };
  return handlers;
}

// Takes in one report of the observer. The submission check comes first, then the maps are filled,
// and the slot is updated last: updateSlotPhase receives just the id, so whatever it needs of this
// report must already be in the members.
void CodexIntegrationService::handleObservedPhase(const std::string &threadID, const CodexObservedPhase &phase,
                                                  bool first) {
  // Reports read before the observer's stop was queued may still be on
  // their way: a stopped service drops them.
  if (isStopping_)
    return;
  acceptSubmission(threadID, phase, first);
  observedPhasesByThreadID_[threadID] = phase;
  // A report without a turn id leaves the last known one in place.
  if (phase.turnID)
    latestTurnIDsByThread_[threadID] = *phase.turnID;
  // A thread already complete when following began was seen before.
  if (phase.kind == CodexObservedPhaseKind::completed && !first)
    helperUnreadThreadIDs_.insert(threadID);
  updateSlotPhase(threadID);
  requestRefresh();
}

// Decides whether this report shows that a message sent from here has arrived. With a new draft
// and known threads a and b, an active report for c is accepted even as its first. With existing
// thread a as the target, the first report for a is passed over and the next active one is
// accepted.
void CodexIntegrationService::acceptSubmission(const std::string &threadID, const CodexObservedPhase &phase,
                                               bool first) {
  if (!pendingForegroundSubmissionAcceptance_ || phase.kind != CodexObservedPhaseKind::active)
    return;
  const auto &[target, knownThreadIDs] = *pendingForegroundSubmissionAcceptance_;
  // Kept as a value because target refers into the pending submission, and nothing after
  // cancelDictation below should depend on that still being there.
  const bool newDraft = std::holds_alternative<CodexMessageTargetNewDraft>(target);
  // The first report after following began may describe a turn that
  // started before the submission; only a later one confirms it.
  bool accepted = newDraft ? !knownThreadIDs.contains(threadID)
                           : !first && std::get<CodexMessageTargetExisting>(target).threadID == threadID;
  if (!accepted)
    return;
  cancelDictation(false);
  if (!newDraft)
    return;
  // A new draft has no thread until now, so the thread just reported becomes the selection: it is
  // stored in the settings, then published, and the draft is left last, once there is a thread to
  // show in its place.
  defaults_.setString(selectedThreadKey, threadID);
  // Changes are made to a copy and handed to publishSnapshot as a whole, the pattern of every
  // snapshot change here, instead of editing snapshot_ field by field.
  auto candidate = snapshot_;
  candidate.selectedThreadID = threadID;
  publishSnapshot(std::move(candidate));
  leaveNewTaskDraft();
}

void CodexIntegrationService::handleConversationState(const std::string &threadID, ChatGPTThreadAttention attention) {
  // A thread without attention has no entry, so a lookup that finds nothing means the same as
  // none.
  if (attention == ChatGPTThreadAttention::none)
    desktopAttentionByThreadID_.erase(threadID);
  else
    desktopAttentionByThreadID_[threadID] = attention;
  updateSlotPhase(threadID);
}

void CodexIntegrationService::handleServiceTier(const std::string &threadID, const std::optional<std::string> &tier) {
  // The tier is remembered for whichever thread is named, selected or not. An empty tier removes
  // the entry, just as switching fast mode off does in updateFastMode.
  if (tier)
    serviceTierByThreadID_[threadID] = *tier;
  else
    serviceTierByThreadID_.erase(threadID);
  // Publishes only a real change of the selected thread. When updateFastMode has already published
  // a tier, the application's signal for the same tier ends here.
  if (snapshot_.selectedThreadID != threadID || snapshot_.selectedServiceTierID == tier)
    return;
  auto candidate = snapshot_;
  candidate.selectedServiceTierID = tier;
  publishSnapshot(std::move(candidate));
}

void CodexIntegrationService::handlePermission(const std::string &threadID,
                                               const std::optional<std::string> &permissionID) {
  if (permissionID)
    permissionIDByThreadID_[threadID] = *permissionID;
  else
    permissionIDByThreadID_.erase(threadID);
  // As with the tier, a signal about another thread only updates the map, and one that repeats
  // what updatePermissions has just published adds no snapshot.
  if (snapshot_.selectedThreadID != threadID || snapshot_.selectedPermissionID == permissionID)
    return;
  auto candidate = snapshot_;
  candidate.selectedPermissionID = permissionID;
  publishSnapshot(std::move(candidate));
}

void CodexIntegrationService::handleCollaborationMode(const std::string &threadID,
                                                      const std::optional<std::string> &mode) {
  // A mode the host set, or one reported before, is what a toggle flips.
  if (collaborationModeByThreadID_.contains(threadID) || !mode)
    return;
  // Reached by the first named mode of a thread. After that the entry changes when togglePlanMode
  // succeeds, and later reports leave it alone.
  collaborationModeByThreadID_[threadID] = *mode;
}

// ---- Thread settings.

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::updateThreadSettings(domain::CodexActionUpdateThreadSettings action) {
  // A copy taken before the wait. The selection can change while the application answers, and the
  // request must go on naming the thread it was made for.
  auto threadID = snapshot_.selectedThreadID;
  if (!threadID)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  std::optional<domain::AgentModelDescriptor> model;
  for (const auto &entry : snapshot_.modelCatalog)
    if (entry.id == action.modelID) {
      // Copied out of the catalogue, since the display name is needed after the wait and the
      // snapshot may have been replaced by then.
      model = entry;
      break;
    }
  // The effort is checked against the chosen model's own list. For a model that supports only
  // "low", a request for "high" ends here and the application is not asked.
  if (!model || !supportsEffort(model->supportedReasoningEfforts, action.reasoningEffort))
    co_return actionFailure(CodexActionFailure::threadSettingsUnavailable);

  // The local shared pointer keeps the connection alive for as long as the request is under way.
  auto ipc = dependencies_.desktopIPC;
  auto answered = co_await ipc->setModelAndEffort(*threadID, action.modelID, action.reasoningEffort,
                                                  desktopRequestTimeout);
  if (auto failure = signal::settingsRequestFailure(answered))
    co_return std::move(*failure);
  // Copied after the wait, not before it, so that whatever was published in the meantime is kept
  // and only these two fields change.
  auto candidate = snapshot_;
  candidate.selectedModelID = action.modelID;
  candidate.selectedReasoningEffort = action.reasoningEffort;
  publishSnapshot(std::move(candidate));
  requestRefresh();
  co_return model->displayName + ": " + hyphenatedTitle(action.reasoningEffort);
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::updatePermissions(domain::CodexActionUpdatePermissions action) {
  auto threadID = snapshot_.selectedThreadID;
  if (!threadID)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  std::optional<domain::AgentPermissionDescriptor> permission;
  for (const auto &entry : snapshot_.permissionCatalog)
    if (entry.id == action.permissionID) {
      // Copied for the same reason as the model above: its title goes into the message after the
      // wait.
      permission = entry;
      break;
    }
  if (!permission)
    co_return actionFailure(CodexActionFailure::threadSettingsUnavailable);

  auto ipc = dependencies_.desktopIPC;
  auto answered = co_await ipc->setPermissions(*threadID, action.permissionID, desktopRequestTimeout);
  if (auto failure = signal::settingsRequestFailure(answered))
    co_return std::move(*failure);
  // Nothing is recorded until the application has accepted the change, so a refused request leaves
  // both the map and the snapshot as they were.
  permissionIDByThreadID_[*threadID] = action.permissionID;
  auto candidate = snapshot_;
  candidate.selectedPermissionID = action.permissionID;
  publishSnapshot(std::move(candidate));
  requestRefresh();
  co_return "Permissions: " + permission->title;
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::updateFastMode(domain::CodexActionUpdateFastMode action) {
  auto threadID = snapshot_.selectedThreadID;
  if (!threadID)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  // A reference is enough here because it is last used before the first wait; the model itself is
  // copied.
  const auto &catalog = snapshot_.modelCatalog;
  // Found in three steps: the selected model, else the catalogue's default, else its first entry.
  // A selected id that is no longer in the catalogue therefore falls through to the default, and
  // only an empty catalogue leaves no model.
  std::optional<domain::AgentModelDescriptor> model;
  if (snapshot_.selectedModelID)
    for (const auto &entry : catalog)
      if (entry.id == *snapshot_.selectedModelID) {
        model = entry;
        break;
      }
  if (!model)
    model = defaultModel(catalog);
  if (!model && !catalog.empty())
    model = catalog.front();
  if (!model)
    co_return actionFailure(CodexActionFailure::threadSettingsUnavailable);
  // Switching off names no tier, but a model without a fast tier has no
  // fast mode to switch off either.
  auto fastTier = model->fastServiceTier();
  if (!fastTier)
    co_return actionFailure(CodexActionFailure::threadSettingsUnavailable);
  // Left empty for switching off, and sent to the application that way; an empty tier means that
  // none is chosen.
  std::optional<std::string> tier;
  if (action.enabled)
    tier = fastTier->id;

  auto ipc = dependencies_.desktopIPC;
  auto answered = co_await ipc->setServiceTier(*threadID, tier, desktopRequestTimeout);
  if (auto failure = signal::settingsRequestFailure(answered))
    co_return std::move(*failure);
  // Stores the result in the same form as handleServiceTier, with a missing entry for no tier, so
  // the application's own signal finds nothing to change.
  if (tier)
    serviceTierByThreadID_[*threadID] = *tier;
  else
    serviceTierByThreadID_.erase(*threadID);
  auto candidate = snapshot_;
  candidate.selectedServiceTierID = tier;
  publishSnapshot(std::move(candidate));
  co_return std::string(action.enabled ? "Fast mode on" : "Fast mode off");
}

// ---- Approvals.

CodexActionOutcome<std::string> CodexIntegrationService::respondWithComposerKey(domain::CodexApprovalDecision decision,
                                                                              const std::optional<std::string> &title) {
  // The argument is true for a decline, so any other decision posts the approving key.
  auto posted = dependencies_.keyboardShortcuts->postComposerKey(decision == domain::CodexApprovalDecision::decline);
  if (!posted)
    return actionFailure(signal::shortcutFailure(posted.error()));
  std::string message = signal::decisionWord(decision);
  // The title is optional: "Approved" alone, or "Approved Fix the build" for a task of that title.
  if (title)
    message += " " + *title;
  return message;
}

// Answers only a request that the application confirms is pending, for the
// thread the user has just looked at; a key press could approve whatever
// the application happens to show, so it is never the fallback here.
core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::respondToApproval(domain::CodexActionRespondToApproval action) {
  auto threadID = snapshot_.selectedThreadID;
  if (!threadID)
    co_return actionFailure(CodexActionFailure::noApprovalRequest);
  auto slot = findThread(*threadID, snapshot_.agentSlots);
  // The slot's phase is checked first, so the application is not asked about a thread that is not
  // known to be waiting.
  if (!slot || slot->phase != domain::CodexThreadPhase::waitingForApproval)
    co_return actionFailure(CodexActionFailure::noApprovalRequest);

  auto ipc = dependencies_.desktopIPC;
  // Fetches the request that is pending now. Its id goes back with the answer below, which ties
  // the decision to this request and not to one that follows it.
  auto pending = co_await ipc->pendingApprovalRequest(*threadID, desktopRequestTimeout);
  if (!pending)
    co_return signal::passedOn(pending.error());
  if (!*pending) {
    // Apart from the two kinds named, every failure counts as there being nothing to approve, so
    // the action ends without sending a decision.
    switch (pending->error().kind) {
    case ChatGPTIPCFailure::unsupportedApprovalRequest:
      co_return actionFailure(CodexActionFailure::unsupportedApprovalRequest);
    case ChatGPTIPCFailure::socketUnavailable:
      co_return actionFailure(CodexActionFailure::chatGPTMissing);
    default:
      co_return actionFailure(CodexActionFailure::noApprovalRequest);
    }
  }

  // Read after the wait: a selection made meanwhile cleared the mark.
  if (reviewedApprovalThreadID_ != threadID) {
    // The first press for a thread sends no decision: it opens the thread, sets the mark and
    // returns a text asking for a review. The second press finds the mark and goes on to answer.
    // If opening fails the mark stays unset, and the next press tries to open it again.
    auto opened = dependencies_.threadOpener->openThread(*threadID);
    if (!opened)
      co_return core::Unexpected<CodexActionThrown>(thrownFrom(opened.error()));
    reviewedApprovalThreadID_ = *threadID;
    co_return "Review the request in " + slot->title + ", then approve or decline";
  }

  auto answered = co_await ipc->respondToApproval(*threadID, action.decision, (*pending)->requestID,
                                                  desktopRequestTimeout);
  if (!answered)
    co_return signal::passedOn(answered.error());
  if (!*answered) {
    // The request may have gone between the two calls, hence noApprovalRequest once more. Other
    // failures become approvalResponseFailed here, since a request did exist and only the answer
    // to it did not succeed.
    switch (answered->error().kind) {
    case ChatGPTIPCFailure::noApprovalRequest:
      co_return actionFailure(CodexActionFailure::noApprovalRequest);
    case ChatGPTIPCFailure::unsupportedApprovalRequest:
      co_return actionFailure(CodexActionFailure::unsupportedApprovalRequest);
    default:
      co_return actionFailure(CodexActionFailure::approvalResponseFailed);
    }
  }
  requestRefresh();
  co_return signal::decisionWord(action.decision) + " " + slot->title;
}

// ---- Message preview.

core::Task<CodexActionOutcome<domain::AgentTaskPreview>>
CodexIntegrationService::observedMessagePreview(std::string threadID) {
  // Only a thread that has a slot can be previewed, because the slot supplies the title.
  auto slot = findThread(threadID, snapshot_.agentSlots);
  if (!slot)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  // The observer reads on its own queue and the answer comes back here:
  // neither side ever waits for the other.
  auto observer = dependencies_.sessionObserver;
  auto read = co_await observer->latestAssistantTurn(threadID);
  if (!read) {
    // A cancelled wait is passed on without a log entry. Any other failure is logged and reported
    // as an unavailable preview.
    if (read.error().kind == core::TaskFailure::cancelled)
      co_return signal::passedOn(read.error());
    logger_.log(ObservabilitySeverity::error, signal::previewReadFailedLine);
    co_return actionFailure(CodexActionFailure::messagePreviewUnavailable);
  }
  // Here the task did finish, but the observer could not read the log; the caller sees the same
  // failure as above.
  if (!*read) {
    logger_.log(ObservabilitySeverity::error, signal::previewReadFailedLine);
    co_return actionFailure(CodexActionFailure::messagePreviewUnavailable);
  }
  // What remains after the two checks is an optional turn. Its absence is no error: the preview
  // then carries the placeholder text and no times.
  const auto &turn = **read;
  domain::AgentTaskPreview preview;
  preview.taskID = threadID;
  preview.title = slot->title;
  preview.latestAssistantMessage = turn && turn->text ? *turn->text : std::string(signal::workingText);
  if (turn) {
    preview.turnStartedAt = turn->startedAt;
    preview.turnCompletedAt = turn->completedAt;
  }
  co_return preview;
}

// ---- Plan mode and desktop commands.

core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::togglePlanMode() {
  // Works out the opposite of the current mode, asks the application to set it, and remembers it.
  // The id is copied because there can be two waits before it is last used.
  auto threadID = snapshot_.selectedThreadID;
  if (!threadID)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  std::string mode;
  if (auto known = collaborationModeByThreadID_.find(*threadID); known != collaborationModeByThreadID_.end()) {
    mode = known->second == signal::planMode ? signal::defaultMode : signal::planMode;
  } else {
    // Nothing is known of this thread yet, so the application's stored mode is asked for. If none
    // is stored the thread counts as not in plan mode, and the toggle switches it on.
    auto ipc = dependencies_.desktopIPC;
    auto stored = co_await ipc->storedCollaborationMode(*threadID);
    if (!stored)
      co_return signal::passedOn(stored.error());
    mode = *stored && **stored == signal::planMode ? signal::defaultMode : signal::planMode;
  }

  auto ipc = dependencies_.desktopIPC;
  auto answered = co_await ipc->setCollaborationMode(*threadID, mode, desktopRequestTimeout);
  if (auto failure = signal::settingsRequestFailure(answered))
    co_return std::move(*failure);
  // Recorded only after success, so a failed toggle can be repeated and aims at the same mode.
  // From here on the next toggle needs no question about the stored mode.
  collaborationModeByThreadID_[*threadID] = mode;
  requestRefresh();
  co_return std::string(mode == signal::planMode ? "Plan mode on" : "Plan mode off");
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::invokeDesktopCommand(domain::CodexActionInvokeDesktopCommand action) {
  // Refers into the parameter, which the coroutine holds by value, so it stays valid across the
  // waits below.
  const std::string &commandID = action.commandID;
  if (commandID == "client.focus") {
    using Activation = automation::AutomationResult<automation::ActivatedApplication>;
    auto activator = std::make_shared<automation::ApplicationActivator>(workspace_);
    core::AwaitCallback<Activation>::Begin begin = [activator](std::function<void(Activation)> done) {
      // The callback captures the activator as well, which keeps it alive until the activation has
      // reported its result.
      activator->activate(signal::codexBundleIdentifier, [activator, done = std::move(done)](Activation result) {
        done(std::move(result));
      });
    };
    auto activated = co_await core::awaitCallback<Activation>(std::move(begin));
    if (!activated)
      co_return actionFailure(CodexActionFailure::chatGPTMissing);
    co_return std::string("Brought Codex to the front");
  }
  if (!signal::isAcceptedDesktopCommand(commandID))
    co_return actionFailure(CodexActionFailure::keyboardShortcutUnavailable);
  // Plan mode is set by a request to the application instead of a key press, so the result is
  // known and the stored mode stays in step.
  if (commandID == "composer.togglePlanMode") {
    auto toggled = co_await togglePlanMode();
    if (!toggled)
      co_return signal::passedOn(toggled.error());
    // The inner outcome is returned whole, so a failure that togglePlanMode reports, such as no
    // selected thread, reaches the caller unchanged.
    co_return std::move(*toggled);
  }

  auto shortcuts = dependencies_.keyboardShortcuts;
  // Voice is performed and waited for, unlike the commands below that just post a key. It can fail
  // in more ways, among them a launch that takes too long, so it has its own mapping with texts
  // that tell the user what to do.
  if (commandID == "realtimeVoice") {
    auto performed = co_await shortcuts->performCommand(commandID);
    if (!performed)
      co_return signal::passedOn(performed.error());
    if (*performed)
      co_return "Voice chat toggled: " + **performed;
    // A failure without a kind ends in the default, as in shortcutFailure.
    switch (performed->error().kind().value_or(ChatGPTKeyboardShortcutError::eventCreationFailed)) {
    case ChatGPTKeyboardShortcutError::accessibilityDenied:
      co_return actionFailure(CodexActionFailure::accessibilityDenied);
    case ChatGPTKeyboardShortcutError::appUnavailable:
      co_return actionFailure(CodexActionFailure::chatGPTMissing);
    case ChatGPTKeyboardShortcutError::appLaunchTimedOut:
      co_return actionFailure(CodexActionFailure::timeout);
    case ChatGPTKeyboardShortcutError::commandUnavailable:
      co_return actionFailure(CodexActionFailure::keyboardShortcutUnavailable, "Voice chat shortcut is disabled in ChatGPT");
    case ChatGPTKeyboardShortcutError::restartRequired:
      co_return actionFailure(CodexActionFailure::keyboardShortcutUnavailable, "Restart ChatGPT once to enable Voice");
    default:
      co_return actionFailure(CodexActionFailure::keyboardShortcutUnavailable);
    }
  }

  // The bindings may be missing or stale; the shortcut posted is the one
  // installed now. An install that fails (logged at start-up) leaves the
  // application's built-in shortcuts, which are posted all the same.
  (void)shortcuts->installKeybindings();
  // Returns the shortcut that was posted, which goes into the message after the command's title so
  // the user can see which keys were used.
  auto posted = shortcuts->postInstalledShortcut(commandID);
  if (!posted)
    co_return actionFailure(signal::shortcutFailure(posted.error()));
  co_return desktopCommandTitle(commandID) + ": " + *posted;
}

} // namespace vesk::clients
