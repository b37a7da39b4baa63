#pragma once

// The host's "claude" client: the one object through which the host sees
// Claude Desktop. Once a second, and whenever the status observer reports a
// change, it reads the session records, the observed phases, the visible
// composer and the sidebar's order, and publishes a ClaudeStateSnapshot when
// something a controller can see changed. The first six sessions fill the
// controller's six task slots, in the order of Claude Desktop's sidebar.
//
// Threads: everything runs on the main executor. A refresh reads the
// records on the store's queue and the installation on a file queue, has
// the status observer reconcile them and waits for the observer's own
// hook-event intake and main.log read, then builds and publishes the
// snapshot on the main executor in one step.
// Refreshes asked for while one runs make one more after it, never two at
// once.
//
// Actions (ClaudeDesktopIntegrationServiceActions.cpp) run on three lanes,
// each action a task on the main executor: the queue runs one action at a
// time in arrival order and refreshes after each; the task-selection lane
// lets the newest selection win; the voice lane runs at most one voice
// command. Every action that `perform` accepts is answered by exactly one
// result through `onActionResult`, one cancelled before it started
// included; a bridge command awaited by an action lets the poll and other
// lanes run in between.
//
// Dictation (ClaudeDesktopIntegrationServiceDictation.cpp): the service is
// the dictation service's way into Claude Desktop's composer. The four
// operations run on the main executor and read the published snapshot; the
// capture waits for the action queue, not for the other two lanes.
//
// Lifetime: the poll, the refresh and the action tasks hold the service
// weakly; a task that finds it gone does nothing (an action holds it while
// its work runs).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/ActionLanes.h"
#include "clients/ServiceTask.h"
#include "clients/claude/ClaudeActionOutcome.h"
#include "clients/claude/ClaudeComposerDictation.h"
#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"
#include "clients/claude/ClaudeStateSnapshotBuilders.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "dictation/ClaudeDictationControlling.h"
#include "domain/ClaudeAction.h"
#include "domain/ClaudeActionResult.h"
#include "domain/ClaudeStateSnapshot.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::platform {
class UserDefaults;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

class ClaudeDesktopIntegrationService : public std::enable_shared_from_this<ClaudeDesktopIntegrationService>,
                                        public dictation::ClaudeDictationControlling {
public:
  // What the service needs besides its collaborators. References must
  // outlive the service.
  struct Environment {
    Environment(core::Executor &mainExecutor, platform::Workspace &workspaceService, std::filesystem::path homeFolder)
        : main(mainExecutor), workspace(workspaceService), home(std::move(homeFolder)) {}
    core::Executor &main;
    // Where Claude Desktop is installed.
    platform::Workspace &workspace;
    // Claude Desktop's Claude Code runtime folder lies below it.
    std::filesystem::path home;
    // Where the installation is read: `fileQueue` (tests pass their manual
    // executor), else `ownFileQueue`, a serial queue of the service's own
    // that its maker made (`fileQueueLabel`). One of the two is given.
    core::Executor *fileQueue = nullptr;
    std::shared_ptr<core::SerialQueue> ownFileQueue;
    // The paste and the submission of the dictation operations; none:
    // those two fail with `internalFailure`.
    std::shared_ptr<ClaudeComposerDictating> dictation;
  };

  static constexpr const char *selectedSessionKey = "claude.selectedSessionID";
  static constexpr const char *fileQueueLabel = "com.tarnel.vesknimbo.claude-status";
  static constexpr core::Nanoseconds pollInterval = std::chrono::seconds(1);
  // How many sessions the sidebar must place: the controller's slots.
  static constexpr std::size_t slotCount = 6;

  // `defaults` must outlive the service.
  static std::shared_ptr<ClaudeDesktopIntegrationService> make(platform::UserDefaults &defaults,
                                                               Environment environment,
                                                               ClaudeDesktopIntegrationDependencies dependencies);
  ~ClaudeDesktopIntegrationService();
  ClaudeDesktopIntegrationService(const ClaudeDesktopIntegrationService &) = delete;
  ClaudeDesktopIntegrationService &operator=(const ClaudeDesktopIntegrationService &) = delete;

  // The snapshot's one observer, called after every publication.
  std::function<void(const domain::ClaudeStateSnapshot &)> onSnapshot;
  std::function<void(const domain::ClaudeActionResult &)> onActionResult;

  const domain::ClaudeStateSnapshot &snapshot() const { return snapshot_; }
  std::uint64_t mappingRevision() const { return mappingRevision_; }
  std::uint64_t sequence() const { return sequence_; }
  bool isPolling() const { return pollingTask_ != nullptr; }
  // How many times a refresh built the sessions from the records: only
  // when the records or the observed phases changed.
  std::uint64_t sessionBuilds() const { return sessionBuilds_; }
  bool isRefreshing() const { return refreshTask_ && !refreshTask_->isFinished(); }

  // Nothing when started. Points the observer's changes at a refresh, runs
  // the observer's start sequence unless it is started, refreshes, and
  // polls: a refresh, then pollInterval, again until stopped.
  void start();
  // Cancels the poll and every action on the three lanes (each still
  // reports its one result), stops the observer and forgets its change
  // callback.
  void stop();
  // Refreshes now, or once more after the refresh that runs.
  void refresh();
  // Ends when the refresh it asked for has published (or found nothing new).
  static core::Task<void> refreshNow(std::weak_ptr<ClaudeDesktopIntegrationService> weak);

  // ---- Actions (ClaudeDesktopIntegrationServiceActions.cpp) ------------
  // The composer key plan mode is remembered under for a new task's composer.
  static constexpr const char *newTaskComposerKey = "new-task";
  static constexpr const char *voiceCommandID = "realtimeVoice";
  static constexpr const char *voiceAlreadyStartingMessage = "Claude voice chat is already starting";

  // Returns at once; the action runs on its lane and its result comes
  // through onActionResult. A voice command while one runs is refused at
  // once.
  void perform(domain::ClaudeAction action, core::Uuid requestID);
  // The queue's last action, which the dictation target waits for.
  const std::shared_ptr<ServiceTask> &actionTail() const { return actions_.tail(); }
  std::uint64_t taskNavigationGeneration() const { return selections_.generation(); }
  bool isVoiceCommandRunning() const { return realtimeVoiceTask_ && !realtimeVoiceTask_->isFinished(); }
  // The permission mode to restore when plan mode is left, by composer key
  // (the session id, or newTaskComposerKey).
  const std::map<std::string, std::string> &permissionBeforePlanByTarget() const {
    return permissionBeforePlanByTarget_;
  }
  std::size_t pendingPreviewCount() const { return resultPreviews_.size(); }

  // ---- Dictation (ClaudeDesktopIntegrationServiceDictation.cpp) ----------
  // The title of a target whose task is not (or not yet) listed.
  static constexpr const char *newTaskDictationTitle = "New Claude task";

  core::Task<dictation::ClaudeDictationResult<dictation::ClaudeDictationTarget>> captureDictationTarget() override;
  core::Task<dictation::ClaudeDictationResult<dictation::ClaudeTranscriptPreparation>>
  insertDictationTranscript(std::string transcript) override;
  // The frozen target's session id (none for a new task) must still be the
  // selection.
  core::Task<dictation::ClaudeDictationResult<void>> submitDictationTranscript(ClaudeComposerTarget target) override;
  bool isSelectedSession(const std::optional<std::string> &sessionID) const override;
  // A bridge error as the dictation service reads it.
  static domain::DictationActionError dictationError(const ClaudeDesktopBridgeError &error);

  // ---- The refresh's rules ------------------------------------------------
  static domain::ClaudeSessionDescriptor
  makeSessionDescriptor(const ClaudeDesktopSessionRecord &record,
                        const std::map<std::string, ClaudeObservedPhase> &observedPhases);
  // The descriptors in the sidebar's order: each of the first rows (up to
  // the smaller of the count and slotCount) must name a session, else
  // record order; unplaced sessions follow in record order.
  static std::vector<domain::ClaudeSessionDescriptor>
  orderSessions(std::vector<domain::ClaudeSessionDescriptor> descriptors,
                const std::optional<std::vector<std::string>> &sidebarTitles);
  static std::optional<std::string>
  resolveSelectedSessionID(const std::optional<std::string> &previous, const std::optional<ClaudeComposerTarget> &target,
                           const std::vector<domain::ClaudeSessionDescriptor> &ordered);
  // Whether publication takes `next` for `published`: alike with activity
  // times and the sequence left out. Compared in place, without copies of
  // either (each refresh asks, and a snapshot holds every task): `next`'s
  // times and sequence are borrowed from `published` for the comparison
  // and given back.
  static bool isAlikeButForTimes(const domain::ClaudeStateSnapshot &published, domain::ClaudeStateSnapshot &next);

private:
  using Weak = std::weak_ptr<ClaudeDesktopIntegrationService>;

  ClaudeDesktopIntegrationService(platform::UserDefaults &defaults, Environment environment,
                                  ClaudeDesktopIntegrationDependencies dependencies);

  static core::Task<void> refreshLoop(Weak weak);
  static core::Task<dictation::ClaudeDictationResult<dictation::ClaudeDictationTarget>> captureTarget(Weak weak);
  static core::Task<dictation::ClaudeDictationResult<dictation::ClaudeTranscriptPreparation>>
  insertTranscript(std::shared_ptr<ClaudeComposerDictating> composer, std::string transcript);
  static core::Task<dictation::ClaudeDictationResult<void>> submitTranscript(Weak weak, ClaudeComposerTarget target);
  static core::Task<void> pollLoop(Weak weak);
  // The rest of a refresh, on the main executor, with what was read, once
  // the observer has reconciled the records and applied its own reads.
  void applyRefresh(ClaudeSessionListing records, const ClaudeDesktopInstallation &installation);
  // The sessions of `records` in the sidebar's order, built again only
  // when the records, the observer's revision or the sidebar's rows moved.
  const std::vector<domain::ClaudeSessionDescriptor> &orderedSessions(const ClaudeSessionListing &records);

  // ---- Actions ---------------------------------------------------------
  using TraceContext = ClaudeDesktopInspecting::TraceContext;
  using Outcome = ClaudeActionOutcome<std::string>;
  enum class Lane { queue, navigation, voice };
  struct QueuedAction {
    domain::ClaudeAction action;
    core::Uuid requestID;
    Lane lane = Lane::queue;
    // The selection's generation (navigation lane only).
    std::uint64_t generation = 0;
    // The queue's tail when the action arrived (queue lane only).
    std::shared_ptr<ServiceTask> predecessor;
  };
  // Waits for its turn, dispatches under the action's trace, refreshes
  // (queue and voice lanes) and reports the one result. Only child tasks
  // are awaited here, so a cancelled action still runs on to report.
  static core::Task<void> runAction(Weak weak, QueuedAction queued);
  core::Task<Outcome> dispatchAction(domain::ClaudeAction action, core::Uuid requestID, TraceContext trace);
  core::Task<Outcome> activateSession(domain::ClaudeActionActivateSession action, TraceContext trace);
  core::Task<Outcome> respondToApproval(domain::ClaudeActionRespondToApproval action, TraceContext trace);
  core::Task<Outcome> requestTaskPreview(std::string sessionID, core::Uuid requestID);
  core::Task<Outcome> updatePermissions(std::string permissionID, TraceContext trace);
  core::Task<Outcome> togglePlanMode(TraceContext trace);
  core::Task<Outcome> invokeDesktopCommand(std::string commandID, TraceContext trace);
  const domain::ClaudeSessionDescriptor *sessionDescriptor(const std::string &sessionID) const;
  // A change made in place to the published snapshot is published: a new
  // sequence, and onSnapshot before the action's result.
  void publishInPlace();
  void reportResult(domain::ClaudeActionResult result);
  domain::ClaudeActionResult cancelledResult(const core::Uuid &requestID);

  domain::ClaudeStateSnapshot snapshot_;
  platform::UserDefaults &defaults_;
  core::Executor &main_;
  platform::Workspace &workspace_;
  std::filesystem::path home_;
  std::shared_ptr<ClaudeComposerDictating> dictation_;
  std::shared_ptr<core::SerialQueue> ownFileQueue_;
  core::Executor *fileQueue_;
  ClaudeDesktopIntegrationDependencies dependencies_;
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::claude, "claude.desktop"};

  std::shared_ptr<ServiceTask> pollingTask_;
  std::shared_ptr<ServiceTask> refreshTask_;
  bool refreshAgain_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t mappingRevision_ = 0;
  std::vector<std::string> sessionOrder_;

  // What the refreshes built from the records, each part kept with what it
  // was built from while that stands: the service refreshes every second,
  // and an idle refresh then builds nothing per record.
  // The records the observer last reconciled, and its revision after.
  ClaudeSessionListing reconciledRecords_;
  std::uint64_t reconciledRevision_ = 0;
  struct BuiltSessions {
    ClaudeSessionListing records;
    std::uint64_t observerRevision = 0;
    // In record order, with each one's title for the sidebar.
    std::vector<domain::ClaudeSessionDescriptor> descriptors;
    std::vector<std::string> titles;
    std::optional<std::vector<std::string>> sidebar;
    std::vector<domain::ClaudeSessionDescriptor> ordered;
    // Moves whenever `ordered` is built again.
    std::uint64_t generation = 0;
  };
  BuiltSessions built_;
  std::uint64_t sessionBuilds_ = 0;
  struct BuiltCatalogs {
    ClaudeSessionListing records;
    std::optional<ClaudeDesktopComposerState> composer;
    std::vector<domain::AgentModelDescriptor> models;
    std::vector<domain::AgentPermissionDescriptor> permissions;
  };
  BuiltCatalogs catalogs_;
  // The generation whose ordered sessions the published snapshot holds,
  // but for their activity times.
  std::optional<std::uint64_t> publishedGeneration_;

  ActionQueueLane actions_{main_};
  ActionSelectionLane selections_{main_};
  std::shared_ptr<ServiceTask> realtimeVoiceTask_;
  // Task previews from the end of their dispatch until their report.
  std::map<core::Uuid, domain::AgentTaskPreview> resultPreviews_;
  std::map<std::string, std::string> permissionBeforePlanByTarget_;
};

} // namespace vesk::clients
