#pragma once

// The Codex client of the host: one long-lived object on the main
// executor that owns the channels into the ChatGPT desktop application and
// its Codex runtime, and keeps the Codex state snapshot that controllers
// see. Every change of the snapshot goes through `publishSnapshot`, which
// publishes only a change controllers can see.
//
// Its timed work (the start-up road, the poll, the delayed refresh, the
// restart back-off) are tasks on the main executor, on that executor's
// clock. Each holds the service weakly between its steps, and each is
// cancelled through its stop token: a cancelled task sees the cancellation
// at its next wait and still runs on to its end, where it does nothing
// more. The restart back-off follows the executor's monotonic clock, so
// time the machine spends asleep does not count towards it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "clients/ActionLanes.h"
#include "clients/ServiceTask.h"
#include "clients/codex/CodexActionOutcome.h"
#include "clients/codex/CodexAppServerEventIntake.h"
#include "clients/codex/CodexIntegrationDependencies.h"
#include "clients/codex/CodexSlotDescriptors.h"
#include "clients/codex/CodexThreadListing.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "dictation/CodexDictationControlling.h"
#include "domain/AgentTaskPreview.h"
#include "domain/CodexAction.h"
#include "domain/CodexActionResult.h"
#include "domain/CodexStateSnapshot.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::platform {
class UserDefaults;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

// One event of the service's road, recorded in the codex domain at stage
// client with technique processObservation and no trace.
struct CodexIntegrationEvent {
  observability::ObservabilityEventName name{};
  observability::ObservabilitySeverity severity{};
  observability::ObservabilityOutcome outcome{};
  std::string code;
  std::int64_t durationMilliseconds = 0;
  // The slot refresh names how it found the slot order, and its events
  // (an empty code means none) carry no duration.
  observability::ObservabilityTechnique technique = observability::ObservabilityTechnique::processObservation;
  bool hasDuration = true;
  friend bool operator==(const CodexIntegrationEvent &, const CodexIntegrationEvent &) = default;
};

class CodexIntegrationService : public std::enable_shared_from_this<CodexIntegrationService>,
                                public dictation::CodexDictationControlling {
public:
  using EventRecorder = std::function<void(const CodexIntegrationEvent &)>;

  // What the service needs besides its collaborators. References must
  // outlive the service.
  struct Environment {
    Environment(core::Executor &mainExecutor, platform::Workspace &workspaceService)
        : main(mainExecutor), workspace(workspaceService) {}
    core::Executor &main;
    platform::Workspace &workspace;
    // Where the road's events go; by default the shared center.
    EventRecorder recordEvent = sharedCenterRecorder();
    // Gives a thread that names no recency of its own the time now.
    core::WallClock wallClock = core::systemWallClock();
  };

  static constexpr core::Nanoseconds requestTimeout = std::chrono::seconds(20);
  static constexpr core::Nanoseconds activePollInterval = std::chrono::seconds(1);
  static constexpr core::Nanoseconds idlePollInterval = std::chrono::seconds(4);
  static constexpr core::Nanoseconds refreshDelay = std::chrono::milliseconds(150);
  static constexpr core::Nanoseconds maximumRestartDelay = std::chrono::seconds(30);
  // The back-off starts over only for a runtime that stayed ready this
  // long: one that dies soon after its handshake is as broken as one that
  // never completes it, and would otherwise be relaunched every 2 s.
  static constexpr core::Nanoseconds stableRuntimeDuration = std::chrono::seconds(60);

  static constexpr const char *selectedThreadKey = "codex.selectedThreadID";
  static constexpr const char *pendingNewTaskDraftKey = "codex.pendingNewTaskDraft";
  static constexpr const char *acknowledgedRecencyKey = "codex.acrylicSlotAcknowledgedRecency";
  static constexpr const char *removedPendingNewThreadKey = "codex.pendingNewThreadID";

  static EventRecorder sharedCenterRecorder();

  // The live set is `makeLiveCodexIntegrationDependencies`'s, which
  // `makeCodexClient` hands over (CodexClient.h). `defaults` must outlive
  // the service and every task of its shortcut controller.
  static std::shared_ptr<CodexIntegrationService> make(platform::UserDefaults &defaults, Environment environment,
                                                       CodexIntegrationDependencies dependencies);
  ~CodexIntegrationService();
  CodexIntegrationService(const CodexIntegrationService &) = delete;
  CodexIntegrationService &operator=(const CodexIntegrationService &) = delete;

  std::function<void(const domain::CodexStateSnapshot &)> onSnapshot;
  std::function<void(const domain::CodexActionResult &)> onActionResult;

  const domain::CodexStateSnapshot &snapshot() const { return snapshot_; }
  bool isStarted() const { return startupTask_ != nullptr; }

  void start();
  void stop();
  // True once every channel that a stop closes (the app-server child among
  // them) is closed; a quitting host waits for this before it ends.
  bool channelsClosed() const { return closingChannels_ == 0; }
  // Runs `done` once they are: at once when they are, else on the main
  // executor as the last stop's channels have closed.
  void whenChannelsClosed(core::Work done);

  // Installs the keybindings the host presses in the desktop application,
  // as the window's button asks, and records how it went (a keyboard
  // technique, without duration): failed with "shortcut.installFailed"
  // when the installation fails, failed with "shortcut.commandUnavailable"
  // when commands are left unbound, succeeded otherwise. Then, whatever
  // happened, calls `onKeyboardShortcutsChanged`; nothing else changes.
  void installKeyboardShortcuts();
  std::function<void()> onKeyboardShortcutsChanged;
  // The shortcut controller the service drives the application with, for
  // the window's keybinding status.
  ChatGPTKeyboardShortcutControlling &keyboardShortcuts() const { return *dependencies_.keyboardShortcuts; }

  // The one publication rule: a candidate that differs from the published
  // snapshot only in `sequence` or slot `updatedAt` publishes nothing.
  void publishSnapshot(domain::CodexStateSnapshot candidate);
  // Changes the status's phase and detail only, and publishes.
  void setServiceStatus(domain::CodexServicePhase phase, std::string detail);
  void handleAppServerEvent(const CodexAppServerEvent &event);
  // What the events gathered on the client's queue ask for, at once.
  void applyAppServerEvents(CodexAppServerEventBatch batch);
  // Cancels the pending delayed refresh and arms a new one.
  void requestRefresh();
  // Refreshes the slots now, without the delay; the awaiting task continues
  // once the refresh has published.
  core::Task<void> refreshNow();
  void scheduleRestart();
  // Quits and reopens the desktop application in the background.
  void restartChatGPT();

  // For tests and the host window.
  std::int64_t restartAttempt() const { return restartAttempt_; }
  bool hasPendingRestart() const { return restartTask_ != nullptr; }
  bool isStartupRoadRunning() const { return startupTask_ && !startupTask_->isFinished(); }
  bool isPolling() const { return pollingTask_ != nullptr; }
  std::uint64_t slotRefreshCount() const { return slotRefreshCount_; }
  const std::set<std::string> &helperUnreadThreadIDs() const { return helperUnreadThreadIDs_; }
  const std::map<std::string, std::string> &latestTurnIDsByThread() const { return latestTurnIDsByThread_; }
  const std::map<std::string, CodexObservedPhase> &observedPhasesByThreadID() const {
    return observedPhasesByThreadID_;
  }
  const std::map<std::string, double> &acknowledgedRecencyByThread() const { return acknowledgedRecencyByThread_; }
  bool pendingNewTaskDraft() const { return pendingNewTaskDraft_; }

  // ---- Actions: the queue, the dispatcher and the selection they persist.
  // Task selections (the two slot activations and a new task) skip the
  // queue and supersede the selection before them; ordinary actions run one
  // after another in arrival order, each after the tail it found. Exactly
  // one `onActionResult` follows for each request, unless the service goes
  // first.
  void handle(domain::CodexAction action, core::Uuid requestID);
  // Ends the Codex client's dictation; `wasRecording` cancels the recording.
  void cancelDictation(bool wasRecording);
  static std::optional<domain::CodexThreadDescriptor> findThread(const std::string &threadID,
                                                                 const std::vector<domain::CodexThreadDescriptor> &slots);
  // One action's work: its success message, or what the queue turns into a
  // failed result. May leave a preview in `resultPreviews` under the
  // request id. `trace` goes to every Accessibility search it makes.
  core::Task<CodexActionOutcome<std::string>> perform(domain::CodexAction action, core::Uuid requestID,
                                                      observability::ObservabilityTraceContext trace);
  // Acknowledges, selects, persists and publishes the slot; the slot as it
  // was, or none when the snapshot has no slot at `index`.
  std::optional<domain::CodexThreadDescriptor> acknowledgeSlot(std::int64_t index);
  // `index` must lie within the candidate's slots.
  static domain::CodexStateSnapshot markSelected(domain::CodexStateSnapshot candidate, const std::string &threadID,
                                                 std::int64_t index);
  CodexActionOutcome<std::string> beginNewTask();

  // The latest assistant message of a thread: by default read from the
  // session observer (`observedMessagePreview`); tests may replace it.
  // Without it a preview request fails as internal.
  using MessagePreview = std::function<core::Task<CodexActionOutcome<domain::AgentTaskPreview>>(
      std::string threadID, observability::ObservabilityTraceContext trace)>;
  MessagePreview messagePreview;

  std::int64_t latencySensitiveActionCount() const { return latencySensitiveActionCount_; }
  std::uint64_t navigationGeneration() const { return selections_.generation(); }
  const std::optional<std::string> &reviewedApprovalThreadID() const { return reviewedApprovalThreadID_; }
  const std::map<core::Uuid, domain::AgentTaskPreview> &resultPreviews() const { return resultPreviews_; }
  const std::optional<CodexMessageTarget> &dictationTarget() const { return dictationTarget_; }
  bool hasPastedForegroundTranscript() const { return hasPastedForegroundTranscript_; }
  // Normally the slot refresh's; for tests of the actions.
  void setSlotOrderForTesting(bool usesAccessibilityOrder, std::set<std::int64_t> ambiguousSlots) {
    usesAccessibilityAcrylicOrder_ = usesAccessibilityOrder;
    ambiguousAccessibilitySlots_ = std::move(ambiguousSlots);
  }
  void setDictationForTesting(std::optional<CodexMessageTarget> target, bool pastedTranscript) {
    dictationTarget_ = std::move(target);
    hasPastedForegroundTranscript_ = pastedTranscript;
    dictationNavigationGeneration_ = selections_.generation();
  }
  void setHelperUnreadForTesting(std::set<std::string> threadIDs) { helperUnreadThreadIDs_ = std::move(threadIDs); }

private:
  using TaskSlot = std::shared_ptr<ServiceTask>;
  using Weak = std::weak_ptr<CodexIntegrationService>;
  using Body = core::Task<void> (*)(Weak);

  CodexIntegrationService(platform::UserDefaults &defaults, Environment environment,
                          CodexIntegrationDependencies dependencies);
  void construct();

  TaskSlot launch(core::Task<void> body);
  void replaceTask(TaskSlot &slot, Body body);
  void cancelAndClear(TaskSlot &slot);
  // Whether the road holding this stop token is still the service's
  // start-up: a restart replaces the record of a road that has not ended.
  bool ownsStartup(const std::stop_token &token) const;
  void record(observability::ObservabilityEventName name, observability::ObservabilitySeverity severity,
              observability::ObservabilityOutcome outcome, std::string code, core::Instant since);
  void handleStartupFailure(const CodexAppServerError &error);
  void handleObservedPhase(const std::string &threadID, const CodexObservedPhase &phase, bool first);

  static core::Task<void> runStartup(Weak weak);
  static core::Task<void> failStartup(Weak weak, CodexAppServerError error);
  static core::Task<void> pollLoop(Weak weak);
  static core::Task<void> delayedRefresh(Weak weak);
  static core::Task<void> restartAfter(Weak weak, core::Nanoseconds delay);
  static core::Task<void> stopChannels(std::shared_ptr<CodexAppServerConnection> appServer,
                                       std::shared_ptr<CodexDesktopIPCConnection> desktopIPC,
                                       std::shared_ptr<CodexDesktopIPCConnection> desktopAttentionIPC);
  // Rebuilds the slots (in CodexIntegrationServiceRefresh.cpp); every call
  // counts in `slotRefreshCount`, whether or not the gate lets it through.
  static core::Task<void> refreshSlots(Weak weak);

  domain::CodexStateSnapshot snapshot_;
  core::Executor &main_;
  platform::Workspace &workspace_;
  EventRecorder recordEvent_;
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::codex, "codex.integration"};
  platform::UserDefaults &defaults_;
  CodexIntegrationDependencies dependencies_;

  TaskSlot startupTask_;
  TaskSlot pollingTask_;
  TaskSlot restartTask_;
  TaskSlot refreshTask_;

  std::shared_ptr<CodexAppServerEventIntake> appServerEvents_ = std::make_shared<CodexAppServerEventIntake>();
  std::set<std::string> helperUnreadThreadIDs_;
  std::map<std::string, CodexObservedPhase> observedPhasesByThreadID_;
  std::map<std::string, std::string> latestTurnIDsByThread_;
  std::map<std::string, double> acknowledgedRecencyByThread_;
  std::uint64_t sequence_ = 0;
  std::int64_t restartAttempt_ = 0;
  // When the running runtime became ready; none while it is not.
  std::optional<core::Instant> readySince_;
  bool isStopping_ = false;
  int closingChannels_ = 0;
  std::vector<core::Work> channelsClosedWaiters_;
  bool pendingNewTaskDraft_ = false;
  std::uint64_t slotRefreshCount_ = 0;

  // ---- Actions.
  struct QueuedAction {
    domain::CodexAction action;
    core::Uuid requestID;
    std::uint64_t generation = 0;
    bool isTaskSelection = false;
    TaskSlot predecessor;
  };
  static core::Task<void> runAction(Weak weak, QueuedAction queued);
  void reportResult(domain::CodexActionResult result);
  domain::CodexActionResult supersededResult(const core::Uuid &requestID) const;
  void abandonDictationForNavigation();
  // Clears the draft flag and its key: a slot was chosen.
  void leaveNewTaskDraft();
  void persistSelection(const std::string &threadID);
  core::Task<CodexActionOutcome<std::string>> activateVisibleSlot(domain::CodexActionActivateVisibleSlot action);
  core::Task<CodexActionOutcome<std::string>> activateAgentSlot(domain::CodexActionActivateAgentSlot action);
  core::Task<CodexActionOutcome<std::string>> requestThreadPreview(std::string threadID, core::Uuid requestID,
                                                                   observability::ObservabilityTraceContext trace);

  // Ordinary actions queue; task selections supersede one another, and
  // each becomes the queue's tail. The selection lane's generation is the
  // navigation generation.
  ActionQueueLane actions_{main_};
  ActionSelectionLane selections_{main_};
  std::int64_t latencySensitiveActionCount_ = 0;
  std::optional<CodexMessageTarget> dictationTarget_;
  bool hasPastedForegroundTranscript_ = false;
  std::optional<std::uint64_t> dictationNavigationGeneration_;
  std::optional<std::uint64_t> pastedTranscriptGeneration_;
  // The submission awaiting confirmation: the target and the thread ids
  // known when it was sent.
  std::optional<std::pair<CodexMessageTarget, std::set<std::string>>> pendingForegroundSubmissionAcceptance_;
  std::optional<std::string> reviewedApprovalThreadID_;
  std::map<core::Uuid, domain::AgentTaskPreview> resultPreviews_;
  bool usesAccessibilityAcrylicOrder_ = false;
  std::set<std::int64_t> ambiguousAccessibilitySlots_;

  // ---- Composer, dictation hand-off and dictation actions
  // (CodexIntegrationServiceDictation.cpp) ----
public:
  // Where a message typed now would go: the new-task draft while one is
  // pending, else the selected slot's thread with its title.
  std::optional<CodexMessageTarget> currentMessageTarget() const;
  // Freezes the message target and the navigation generation for a
  // dictation about to record.
  CodexActionOutcome<void> prepareDictationTarget();
  // Pastes the transcript when the frozen target still holds; the success
  // message.
  core::Task<CodexActionOutcome<std::string>> deliverTranscript(std::string transcript);
  core::Task<bool> pasteIfTargetMatches(std::string text, CodexMessageTarget target);
  bool consumeComposerSubmission(const std::optional<std::string> &threadID) override;
  core::Task<core::Expected<std::string, dictation::CodexDictationError>>
  performDictationAction(domain::CodexAction action, core::Uuid requestID) override;

  const std::optional<std::pair<CodexMessageTarget, std::set<std::string>>> &
  pendingForegroundSubmissionAcceptance() const {
    return pendingForegroundSubmissionAcceptance_;
  }
  std::optional<std::uint64_t> pastedTranscriptGeneration() const { return pastedTranscriptGeneration_; }
  std::optional<std::uint64_t> dictationNavigationGeneration() const { return dictationNavigationGeneration_; }
  // Normally the slot refresh's; for tests of the submissions.
  void setKnownThreadIDsForTesting(std::set<std::string> threadIDs) { knownThreadIDs_ = std::move(threadIDs); }

private:
  // The dispatcher's composer and dictation cases; none when the action is
  // neither.
  std::optional<core::Task<CodexActionOutcome<std::string>>>
  performComposerOrDictation(domain::CodexAction &action, const observability::ObservabilityTraceContext &trace);
  core::Task<CodexActionOutcome<std::string>> submitComposer();
  core::Task<CodexActionOutcome<std::string>> navigateComposer(std::int64_t delta,
                                                               observability::ObservabilityTraceContext trace);
  core::Task<CodexActionOutcome<std::string>> activateComposerControl(observability::ObservabilityTraceContext trace);
  core::Task<CodexActionOutcome<std::string>> cancelComposerControl(observability::ObservabilityTraceContext trace);
  // Publishes the control a navigation ended on, or maps its error.
  CodexActionOutcome<domain::AgentComposerNavigationSnapshot>
  publishNavigation(core::TaskResult<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>> awaited);
  core::Task<CodexActionOutcome<std::string>> startDictation();
  core::Task<CodexActionOutcome<std::string>> stopDictation();
  CodexActionOutcome<std::string> startIPhoneDictation();
  core::Task<CodexActionOutcome<std::string>> finishIPhoneDictation(core::Data audio, std::string fileExtension);
  core::Task<CodexActionOutcome<std::string>> sendPendingDictation();
  CodexActionOutcome<std::string> selectTranscriptionInput(std::string deviceID);
  CodexActionOutcome<std::string> downloadTranscriptionModel(const std::string &modelID);
  CodexActionOutcome<std::string> removeTranscriptionModel(const std::string &modelID);
  std::optional<domain::TranscriptionModelDescriptor> transcriptionModelEntry(const std::string &modelID) const;
  static core::Task<void> runDictationAction(Weak weak, TaskSlot predecessor, domain::CodexAction action,
                                             core::Uuid requestID,
                                             std::shared_ptr<std::optional<CodexActionOutcome<std::string>>> outcome);

  // ---- Slot refresh and slot phases (CodexIntegrationServiceRefresh.cpp) ----
public:
  // Recomputes one slot's phase from the attention, the observation and the
  // unread sets alone, and publishes it when it changed.
  void updateSlotPhase(const std::string &threadID);
  // Records each slot whose phase differs from the one last recorded for
  // its thread.
  void recordPhaseChanges(const std::vector<domain::CodexThreadDescriptor> &slots);
  std::optional<domain::CodexThreadDescriptor> parseThread(const domain::ClientValue &thread,
                                                           const ChatGPTSidebarState &sidebar) const;

  const std::set<std::string> &knownThreadIDs() const { return knownThreadIDs_; }
  std::uint64_t mappingRevision() const { return mappingRevision_; }
  bool usesAccessibilityAcrylicOrder() const { return usesAccessibilityAcrylicOrder_; }
  const std::set<std::int64_t> &ambiguousAccessibilitySlots() const { return ambiguousAccessibilitySlots_; }
  bool isRefreshing() const { return refreshInProgress_; }
  // How many refreshes parsed the thread list and ordered the slots; one
  // whose every input is the last one's reuses that one's slots.
  std::uint64_t slotResolutionCount() const { return slotResolutionCount_; }

private:
  friend struct CodexServiceRefreshProbe; // tests reach the maps other signals fill
  struct SlotRefresh;
  class RefreshFlag;
  // The refresh's steps between its waits; each says whether to go on.
  bool beginSlotRefresh(SlotRefresh &refresh);
  bool resolveSlots(SlotRefresh &refresh, CodexResult<CodexThreadList> threads);
  // Whether the last resolution was made from exactly these inputs.
  bool lastResolutionHolds(const SlotRefresh &refresh, const CodexThreadList &threads,
                           const std::optional<std::vector<std::string>> &visibleTitles) const;
  bool readPermissionCatalog(SlotRefresh &refresh, CodexResult<domain::ClientValue> profiles);
  void publishSlots(SlotRefresh &refresh);
  core::Task<CodexResult<CodexThreadList>> listThreads();
  core::Task<CodexResult<domain::ClientValue>> listPermissionProfiles(std::string cwd);
  CodexThreadKnowledge threadKnowledge() const;
  bool refreshGateIsOpen() const;
  // Ends a refresh that could not read its sources; `failure` is the
  // app-server's kind when the app-server failed.
  void failRefresh(std::string description, std::optional<CodexAppServerFailure> failure);

  core::WallClock wallClock_;
  bool refreshInProgress_ = false;
  // Set when a refresh error (not a process that ended) turned the service
  // failed: polling then keeps trying, and the next success makes it ready.
  bool refreshSetFailure_ = false;
  std::set<std::string> knownThreadIDs_;
  std::uint64_t mappingRevision_ = 0;
  std::map<std::string, std::string> permissionIDByThreadID_;
  std::map<std::string, std::string> serviceTierByThreadID_;
  std::map<std::string, ChatGPTThreadAttention> desktopAttentionByThreadID_;
  // Never cleared: a thread that comes back with the phase it left with is
  // not recorded again.
  std::map<std::string, domain::CodexThreadPhase> phasesByThreadID_;
  // Everything the slots are made from, and the slots made: parsing the
  // whole list again is most of an idle refresh's cost, and the list rarely
  // changes. Not kept when a thread's recency came from the clock.
  struct SlotResolutionInputs {
    CodexThreadList threads;
    ChatGPTSidebarState sidebar;
    std::map<std::string, ChatGPTThreadAttention> desktopAttentionByThreadID;
    std::map<std::string, CodexObservedPhase> observedPhasesByThreadID;
    std::set<std::string> helperUnreadThreadIDs;
    std::map<std::string, double> acknowledgedRecencyByThread;
    std::map<std::string, std::string> latestTurnIDsByThread;
    std::optional<std::vector<std::string>> visibleTitles;
    CodexAcrylicSlotResolution resolution;
  };
  std::optional<SlotResolutionInputs> lastResolution_;
  std::uint64_t slotResolutionCount_ = 0;

  // ---- Change signals, thread settings, approvals, message preview, plan
  // mode and desktop commands (CodexIntegrationServiceSignals.cpp) ----
public:
  // Every request made on the desktop application's IPC for an action.
  static constexpr core::Nanoseconds desktopRequestTimeout = std::chrono::seconds(4);

  // The conversation signals of the attention IPC client; each hops to the
  // main executor, holding the service weakly.
  ChatGPTIPCClient::Handlers conversationHandlers();
  void handleConversationState(const std::string &threadID, ChatGPTThreadAttention attention);
  void handleServiceTier(const std::string &threadID, const std::optional<std::string> &tier);
  void handlePermission(const std::string &threadID, const std::optional<std::string> &permissionID);
  void handleCollaborationMode(const std::string &threadID, const std::optional<std::string> &mode);

  // Presses the desktop application's own key for the decision.
  CodexActionOutcome<std::string> respondWithComposerKey(domain::CodexApprovalDecision decision,
                                                         const std::optional<std::string> &title);
  // The latest assistant turn of a slot's thread, read on the session
  // observer's queue; the seam `messagePreview` is set to this.
  core::Task<CodexActionOutcome<domain::AgentTaskPreview>> observedMessagePreview(std::string threadID);
  core::Task<CodexActionOutcome<std::string>> togglePlanMode();

  const std::map<std::string, std::string> &collaborationModeByThreadID() const {
    return collaborationModeByThreadID_;
  }
  const std::map<std::string, std::string> &serviceTierByThreadID() const { return serviceTierByThreadID_; }
  const std::map<std::string, std::string> &permissionIDByThreadID() const { return permissionIDByThreadID_; }
  const std::map<std::string, ChatGPTThreadAttention> &desktopAttentionByThreadID() const {
    return desktopAttentionByThreadID_;
  }
  // Normally the composer's submission; for tests of its acceptance.
  void setPendingSubmissionForTesting(CodexMessageTarget target, std::set<std::string> knownThreadIDs) {
    pendingForegroundSubmissionAcceptance_.emplace(std::move(target), std::move(knownThreadIDs));
  }
  bool hasPendingSubmission() const { return pendingForegroundSubmissionAcceptance_.has_value(); }

private:
  static core::Task<void> installConversationHandlers(Weak weak);
  void acceptSubmission(const std::string &threadID, const CodexObservedPhase &phase, bool first);
  core::Task<CodexActionOutcome<std::string>> updateThreadSettings(domain::CodexActionUpdateThreadSettings action);
  core::Task<CodexActionOutcome<std::string>> updatePermissions(domain::CodexActionUpdatePermissions action);
  core::Task<CodexActionOutcome<std::string>> updateFastMode(domain::CodexActionUpdateFastMode action);
  core::Task<CodexActionOutcome<std::string>> respondToApproval(domain::CodexActionRespondToApproval action);
  core::Task<CodexActionOutcome<std::string>> invokeDesktopCommand(domain::CodexActionInvokeDesktopCommand action);

  std::map<std::string, std::string> collaborationModeByThreadID_;
};

} // namespace vesk::clients
