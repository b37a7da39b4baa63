// The slot refresh: merges the global state file, the app-server's thread
// list and the sidebar rows into the six slots, decides the selection and
// its settings, and publishes; and the phase bookkeeping of the slots.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "clients/codex/CodexAccountAndModels.h"
#include "clients/codex/CodexIntegrationService.h"
#include "clients/codex/CodexThreadListing.h"
#include "core/EnumNames.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::clients {

using domain::ClientValue;
using domain::CodexServicePhase;
using domain::CodexThreadDescriptor;
using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;
using observability::ObservabilitySeverity;
using observability::ObservabilityTechnique;

namespace {

constexpr const char *refreshReadyDetail = "Observing ChatGPT tasks in the background";

CodexThreadQuerySender refreshQuerySender(std::shared_ptr<CodexAppServerConnection> appServer) {
  return [appServer = std::move(appServer)](std::string method, ClientValue params) {
    return appServer->request(std::move(method), std::move(params), CodexIntegrationService::requestTimeout);
  };
}

// A request whose task ended without an answer; a cancelled one is the
// caller's to notice through its own stop token.
template <class T>
CodexResult<T> refreshAnswerOf(core::TaskResult<CodexResult<T>> result) {
  if (!result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result.error().message()));
  return std::move(*result);
}

std::vector<std::string> idsOf(const std::vector<CodexThreadDescriptor> &slots) {
  std::vector<std::string> ids;
  ids.reserve(slots.size());
  for (const auto &slot : slots)
    ids.push_back(slot.id);
  return ids;
}

// The thread list is asked at every refresh and mostly answered the same:
// an unchanged answer comes back as the value it decoded to before.
CodexKeptQuerySender refreshListSender(std::shared_ptr<CodexAppServerConnection> appServer) {
  return [appServer = std::move(appServer)](std::string method, ClientValue params) {
    return appServer->requestKeepingAnswer(std::move(method), std::move(params),
                                           CodexIntegrationService::requestTimeout);
  };
}

} // namespace

core::Task<CodexResult<CodexThreadList>> CodexIntegrationService::listThreads() {
  return clients::listThreads(refreshListSender(dependencies_.appServer));
}

core::Task<CodexResult<ClientValue>> CodexIntegrationService::listPermissionProfiles(std::string cwd) {
  return clients::listPermissionProfiles(refreshQuerySender(dependencies_.appServer), std::move(cwd));
}

CodexThreadKnowledge CodexIntegrationService::threadKnowledge() const {
  return {desktopAttentionByThreadID_,  observedPhasesByThreadID_, helperUnreadThreadIDs_,
          acknowledgedRecencyByThread_, latestTurnIDsByThread_,    wallClock_};
}

std::optional<CodexThreadDescriptor> CodexIntegrationService::parseThread(const ClientValue &thread,
                                                                          const ChatGPTSidebarState &sidebar) const {
  return clients::parseThread(thread, sidebar, threadKnowledge());
}

bool CodexIntegrationService::refreshGateIsOpen() const {
  // A failure the refresh itself reported does not stop the polling from
  // trying again; any other failure waits for a start-up.
  auto phase = snapshot_.service.phase;
  bool serviceAllows = phase == CodexServicePhase::ready || (refreshSetFailure_ && phase == CodexServicePhase::failed);
  return serviceAllows && !isStopping_ && !refreshInProgress_ && latencySensitiveActionCount_ == 0;
}

void CodexIntegrationService::failRefresh(std::string description, std::optional<CodexAppServerFailure> failure) {
  // A slow answer says nothing about the runtime's health.
  if (failure == CodexAppServerFailure::timeout)
    return;
  setServiceStatus(CodexServicePhase::failed, std::move(description));
  // A process that ended is the restart's to handle, and its termination
  // follows; a refused or unreadable answer may pass by itself.
  bool processEnded = failure == CodexAppServerFailure::terminated || failure == CodexAppServerFailure::processFailed;
  refreshSetFailure_ = !processEnded;
}

core::Task<void> CodexIntegrationService::refreshNow() {
  // A task of its own, so that the refresh runs to its end even when the
  // awaiting action is cancelled.
  auto task = launch(refreshSlots(weak_from_this()));
  (void)(co_await ServiceTask::wait(std::move(task)));
}

// What the refresh carries from one step to the next.
struct CodexIntegrationService::SlotRefresh {
  ChatGPTSidebarState sidebar;
  CodexAcrylicSlotResolution resolution;
  std::optional<std::string> selection;
  std::string selectedFolder;
  std::vector<domain::AgentPermissionDescriptor> permissionCatalog;
  std::optional<CodexThreadSettings> threadSettings; // the selection's
};

// Clears `refreshInProgress` when the refresh's frame goes, whichever way
// it leaves: a return, or a cancellation that never resumes the body.
class CodexIntegrationService::RefreshFlag {
public:
  explicit RefreshFlag(Weak weak) : weak_(std::move(weak)) {}
  ~RefreshFlag() {
    if (auto self = weak_.lock())
      self->refreshInProgress_ = false;
  }
  RefreshFlag(const RefreshFlag &) = delete;
  RefreshFlag &operator=(const RefreshFlag &) = delete;

private:
  Weak weak_;
};

core::Task<void> CodexIntegrationService::refreshSlots(Weak weak) {
  std::stop_token stop = co_await core::currentStopToken();
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    ++self->slotRefreshCount_;
    if (!self->refreshGateIsOpen())
      co_return;
    self->refreshInProgress_ = true;
  }
  RefreshFlag flag(weak);
  SlotRefresh refresh;

  std::optional<core::Task<CodexResult<CodexThreadList>>> listing;
  if (auto self = weak.lock(); self && self->beginSlotRefresh(refresh))
    listing.emplace(self->listThreads());
  if (!listing)
    co_return;
  auto threads = refreshAnswerOf(co_await std::move(*listing));

  // A wait cut short by a stop ends the refresh quietly: the status is no
  // longer the refresh's to judge.
  std::optional<core::Task<CodexResult<ClientValue>>> profiles;
  {
    auto self = weak.lock();
    if (!self || self->isStopping_ || stop.stop_requested() || !self->resolveSlots(refresh, std::move(threads)))
      co_return;
    if (refresh.selection && domain::nonBlankString(refresh.selectedFolder))
      profiles.emplace(self->listPermissionProfiles(refresh.selectedFolder));
  }
  if (profiles) {
    auto answer = refreshAnswerOf(co_await std::move(*profiles));
    auto self = weak.lock();
    if (!self || self->isStopping_ || stop.stop_requested() || !self->readPermissionCatalog(refresh, std::move(answer)))
      co_return;
  }
  // The selection's settings come from the runtime's database, read on the
  // reader's own queue: a database slow to answer delays this refresh only.
  if (refresh.selection) {
    std::optional<core::Task<std::optional<CodexThreadSettings>>> reading;
    if (auto self = weak.lock())
      reading.emplace(self->dependencies_.threadSettingsReader->read(*refresh.selection));
    if (!reading)
      co_return;
    auto settings = co_await std::move(*reading);
    auto self = weak.lock();
    if (!self || self->isStopping_ || stop.stop_requested())
      co_return;
    if (settings)
      refresh.threadSettings = std::move(*settings);
  }

  std::shared_ptr<CodexDesktopIPCConnection> attention;
  std::set<std::string> slotIDs;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    self->publishSlots(refresh);
    attention = self->dependencies_.desktopAttentionIPC;
    for (const auto &slot : refresh.resolution.slots)
      slotIDs.insert(slot.id);
  }
  // Following is a courtesy to the attention signals: its failure changes
  // nothing the refresh decided.
  auto following = attention->updateFollowedThreads(std::move(slotIDs));
  auto followed = co_await std::move(following);
  (void)followed;

  if (auto self = weak.lock())
    self->recordPhaseChanges(refresh.resolution.slots);
}

bool CodexIntegrationService::beginSlotRefresh(SlotRefresh &refresh) {
  dependencies_.transcription->refreshInputDevices();
  auto state = dependencies_.desktopReader->read();
  if (!state) {
    failRefresh(state.error().description(), std::nullopt);
    return false;
  }
  refresh.sidebar = std::move(*state);
  return true;
}

bool CodexIntegrationService::resolveSlots(SlotRefresh &refresh, CodexResult<CodexThreadList> threads) {
  if (!threads) {
    failRefresh(threads.error().description(), threads.error().kind);
    return false;
  }
  auto titles = dependencies_.sidebarAccessibilityReader->visibleTaskTitles(std::nullopt);
  if (lastResolutionHolds(refresh, *threads, titles)) {
    refresh.resolution = lastResolution_->resolution;
  } else {
    std::vector<CodexThreadDescriptor> parsed;
    parsed.reserve(threads->size());
    std::set<std::string> known;
    // A thread without a recency of its own takes the time now, which no
    // later refresh shares.
    bool readClock = false;
    const core::WallClock clock = [this, &readClock] {
      readClock = true;
      return wallClock_();
    };
    {
      // One view for the whole list: nothing changes the maps in between.
      const CodexThreadKnowledge knowledge{desktopAttentionByThreadID_,  observedPhasesByThreadID_,
                                           helperUnreadThreadIDs_,       acknowledgedRecencyByThread_,
                                           latestTurnIDsByThread_,       clock};
      threads->forEach([&](const ClientValue &thread) {
        if (auto descriptor = clients::parseThread(thread, refresh.sidebar, knowledge)) {
          known.insert(descriptor->id);
          parsed.push_back(std::move(*descriptor));
        }
      });
    }
    knownThreadIDs_ = std::move(known);
    refresh.resolution = dependencies_.resolver(refresh.sidebar, parsed, titles);
    ++slotResolutionCount_;
    if (readClock)
      lastResolution_.reset();
    else
      lastResolution_ = SlotResolutionInputs{std::move(*threads),         refresh.sidebar,
                                             desktopAttentionByThreadID_, observedPhasesByThreadID_,
                                             helperUnreadThreadIDs_,      acknowledgedRecencyByThread_,
                                             latestTurnIDsByThread_,      std::move(titles),
                                             refresh.resolution};
  }
  const auto &resolution = refresh.resolution;

  // Slot indexes are signed where the actions compare them with a
  // controller's index.
  std::set<std::int64_t> ambiguous;
  for (std::size_t index : resolution.ambiguousAccessibilitySlots)
    ambiguous.insert(static_cast<std::int64_t>(index));
  bool orderSourceChanged = resolution.usesAccessibilityAcrylicOrder != usesAccessibilityAcrylicOrder_;
  bool ambiguityChanged = ambiguous != ambiguousAccessibilitySlots_;
  usesAccessibilityAcrylicOrder_ = resolution.usesAccessibilityAcrylicOrder;
  ambiguousAccessibilitySlots_ = std::move(ambiguous);

  // The only place the revision moves: controllers send it back with a
  // slot press, and a press on another mapping is refused.
  bool mappingChanged = idsOf(resolution.slots) != idsOf(snapshot_.agentSlots);
  if (mappingChanged)
    ++mappingRevision_;

  if ((mappingChanged || orderSourceChanged || ambiguityChanged) && recordEvent_) {
    bool someAmbiguous = !ambiguousAccessibilitySlots_.empty();
    recordEvent_({ObservabilityEventName::clientStateChanged, ObservabilitySeverity::info,
                  someAmbiguous ? ObservabilityOutcome::failed : ObservabilityOutcome::succeeded,
                  someAmbiguous ? "slotMapping.ambiguous" : "", 0,
                  resolution.usesAccessibilityAcrylicOrder ? ObservabilityTechnique::accessibility
                                                           : ObservabilityTechnique::persistedState,
                  false});
  }

  const auto &slots = resolution.slots;
  auto slotWithID = [&slots](const std::string &id) {
    return std::find_if(slots.begin(), slots.end(), [&id](const auto &slot) { return slot.id == id; });
  };
  // A draft being written is where the user is: nothing is selected.
  if (pendingNewTaskDraft_)
    refresh.selection = std::nullopt;
  else if (snapshot_.selectedThreadID && slotWithID(*snapshot_.selectedThreadID) != slots.end())
    refresh.selection = snapshot_.selectedThreadID;
  else if (!slots.empty())
    refresh.selection = slots.front().id;
  if (refresh.selection)
    refresh.selectedFolder = slotWithID(*refresh.selection)->cwd;
  return true;
}

bool CodexIntegrationService::lastResolutionHolds(const SlotRefresh &refresh, const CodexThreadList &threads,
                                                  const std::optional<std::vector<std::string>> &visibleTitles) const {
  // Compared in place, so that a quiet refresh allocates nothing here.
  if (!lastResolution_)
    return false;
  const auto &last = *lastResolution_;
  return last.threads == threads && last.sidebar == refresh.sidebar &&
         last.desktopAttentionByThreadID == desktopAttentionByThreadID_ &&
         last.observedPhasesByThreadID == observedPhasesByThreadID_ &&
         last.helperUnreadThreadIDs == helperUnreadThreadIDs_ &&
         last.acknowledgedRecencyByThread == acknowledgedRecencyByThread_ &&
         last.latestTurnIDsByThread == latestTurnIDsByThread_ && last.visibleTitles == visibleTitles;
}

bool CodexIntegrationService::readPermissionCatalog(SlotRefresh &refresh, CodexResult<ClientValue> profiles) {
  if (!profiles) {
    failRefresh(profiles.error().description(), profiles.error().kind);
    return false;
  }
  refresh.permissionCatalog = parsePermissionProfiles(*profiles);
  return true;
}

void CodexIntegrationService::publishSlots(SlotRefresh &refresh) {
  const auto &selection = refresh.selection;
  // The maps are read after the waits: actions and signals may have
  // changed them meanwhile.
  std::optional<std::string> permission;
  if (selection)
    if (auto known = permissionIDByThreadID_.find(*selection); known != permissionIDByThreadID_.end())
      if (std::any_of(refresh.permissionCatalog.begin(), refresh.permissionCatalog.end(),
                      [&known](const auto &profile) { return profile.id == known->second; }))
        permission = known->second;

  if (selection)
    defaults_.setString(selectedThreadKey, *selection);
  else
    defaults_.removeValue(selectedThreadKey);

  // The refresh that failed hands the status back once it succeeds.
  if (refreshSetFailure_)
    setServiceStatus(CodexServicePhase::ready, refreshReadyDetail);

  auto candidate = snapshot_;
  candidate.agentSlots = refresh.resolution.slots;
  candidate.selectedThreadID = selection;
  candidate.mappingRevision = mappingRevision_;
  candidate.permissionCatalog = std::move(refresh.permissionCatalog);
  candidate.selectedPermissionID = std::move(permission);
  if (!selection) {
    selectDefaultModel(candidate);
    candidate.selectedServiceTierID = std::nullopt;
  } else {
    const auto &settings = refresh.threadSettings;
    applyThreadSettings(settings ? std::optional<std::string>(settings->model) : std::nullopt,
                        settings ? std::optional<std::string>(settings->reasoningEffort) : std::nullopt, candidate);
    auto tier = serviceTierByThreadID_.find(*selection);
    candidate.selectedServiceTierID =
        tier == serviceTierByThreadID_.end() ? std::nullopt : std::optional<std::string>(tier->second);
  }
  publishSnapshot(std::move(candidate));
  dependencies_.sessionObserver->observe(idsOf(refresh.resolution.slots));
}

void CodexIntegrationService::recordPhaseChanges(const std::vector<CodexThreadDescriptor> &slots) {
  for (const auto &slot : slots) {
    auto recorded = phasesByThreadID_.find(slot.id);
    if (recorded != phasesByThreadID_.end() && recorded->second == slot.phase)
      continue;
    if (recordEvent_)
      recordEvent_({ObservabilityEventName::clientStateChanged, ObservabilitySeverity::info,
                    ObservabilityOutcome::succeeded, "phase." + std::string(core::enumName(slot.phase)), 0,
                    ObservabilityTechnique::processObservation, false});
    phasesByThreadID_[slot.id] = slot.phase;
  }
}

void CodexIntegrationService::updateSlotPhase(const std::string &threadID) {
  auto &slots = snapshot_.agentSlots;
  auto slot = std::find_if(slots.begin(), slots.end(), [&threadID](const auto &each) { return each.id == threadID; });
  if (slot == slots.end())
    return;
  bool unread = helperUnreadThreadIDs_.contains(threadID);
  if (!unread) {
    // Read now, on this thread: a file that cannot be read says nothing is
    // unread.
    auto sidebar = dependencies_.desktopReader->read();
    unread = sidebar && sidebar->unreadThreadIDs.contains(threadID);
  }
  // Only the signals that changed are consulted: the thread list's status
  // and last turn wait for the next refresh.
  auto phase = deriveThreadPhase(threadKnowledge(), threadID, "notLoaded", std::nullopt, unread);
  if (phase == slot->phase)
    return;
  auto candidate = snapshot_;
  auto &changed = candidate.agentSlots[static_cast<std::size_t>(slot - slots.begin())];
  changed.phase = phase;
  if (auto turn = latestTurnIDsByThread_.find(threadID); turn != latestTurnIDsByThread_.end())
    changed.latestTurnID = turn->second;
  publishSnapshot(std::move(candidate));
  recordPhaseChanges(snapshot_.agentSlots);
}

} // namespace vesk::clients
