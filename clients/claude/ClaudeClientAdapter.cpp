#include "clients/claude/ClaudeClientAdapter.h"

#include <string>
#include <utility>

#include "clients/ClientBehaviorStates.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "core/EnumNames.h"
#include "core/Unicode.h"

namespace vesk::clients {

namespace {

class WeakClaudeServiceEntry final : public ClaudeServiceEntry {
public:
  explicit WeakClaudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService> service)
      : service_(std::move(service)) {}

  void start() override {
    if (auto service = service_.lock())
      service->start();
  }
  void stop() override {
    if (auto service = service_.lock())
      service->stop();
  }
  bool perform(domain::ClaudeAction action, const core::Uuid &requestID) override {
    auto service = service_.lock();
    if (!service)
      return false;
    service->perform(std::move(action), requestID);
    return true;
  }
  void refresh() override {
    if (auto service = service_.lock())
      service->refresh();
  }

private:
  std::weak_ptr<ClaudeDesktopIntegrationService> service_;
};

domain::ClientServicePhase clientPhase(domain::ClaudeServicePhase phase) {
  using C = domain::ClaudeServicePhase;
  using P = domain::ClientServicePhase;
  switch (phase) {
  case C::unavailable:
    return P::unavailable;
  case C::ready:
    return P::ready;
  case C::accessibilityRequired:
    return P::permissionRequired;
  case C::failed:
    return P::failed;
  }
  return P::failed;
}

domain::ClientResourcePhase resourcePhase(domain::ClaudeSessionPhase phase) {
  using S = domain::ClaudeSessionPhase;
  using R = domain::ClientResourcePhase;
  switch (phase) {
  case S::idle:
    return R::idle;
  case S::active:
    return R::active;
  case S::waitingForApproval:
    return R::waitingForApproval;
  case S::waitingForInput:
    return R::waitingForInput;
  case S::completedUnread:
    return R::completedUnread;
  case S::failed:
    return R::failed;
  }
  return R::unknown;
}

// The behaviours that become a desktop command of the same id.
bool isClaudeDesktopCommand(std::string_view behaviorID) {
  return behaviorID == "client.focus" || behaviorID == "realtimeVoice" || behaviorID == "composer.togglePlanMode" ||
         behaviorID == "toggleSidebar";
}

} // namespace

std::shared_ptr<ClaudeServiceEntry> claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService> service) {
  return std::make_shared<WeakClaudeServiceEntry>(std::move(service));
}

domain::ClientStateSnapshot claudeClientSnapshot(const domain::ClaudeStateSnapshot &snapshot) {
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID::claude();
  state.servicePhase = clientPhase(snapshot.service.phase);
  state.detail = snapshot.service.detail;
  state.runtimeVersion = snapshot.service.desktopVersion;
  state.resources.reserve(snapshot.sessions.size());
  for (const auto &session : snapshot.sessions) {
    domain::ClientResource resource;
    resource.id = session.id;
    resource.title = session.title;
    resource.subtitle = session.cwd;
    resource.updatedAt = session.updatedAt;
    resource.phase = resourcePhase(session.phase);
    state.resources.push_back(std::move(resource));
  }
  state.selectedResourceID = snapshot.selectedSessionID;
  state.mappingRevision = snapshot.mappingRevision;
  state.behaviorStates =
      clientBehaviorStates(snapshot.modelCatalog, snapshot.selectedModelID, snapshot.selectedReasoningEffort,
                           snapshot.permissionCatalog, snapshot.selectedPermissionID, snapshot.isFastModeEnabled);
  state.sequence = snapshot.sequence;
  return state;
}

ClaudeClientAdapter::ClaudeClientAdapter(domain::ClientManifest manifest, std::shared_ptr<ClaudeServiceEntry> service,
                                         ClientJoystick &joystick, domain::ClaudeStateSnapshot published)
    : manifest_(std::move(manifest)), kit_(manifest_, joystick), service_(std::move(service)),
      published_(std::move(published)) {}

void ClaudeClientAdapter::publishState() {
  if (onState_)
    onState_(claudeClientSnapshot());
}

void ClaudeClientAdapter::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  std::weak_ptr<ClaudeClientAdapter> weak = weak_from_this();
  performClaudeAction(action, requestID, [weak](const domain::ClientActionResult &result) {
    auto self = weak.lock();
    if (self && self->onActionResult_)
      self->onActionResult_(result);
  });
}

void ClaudeClientAdapter::asset(const domain::ClientAssetRequest &request,
                                AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  static_cast<void>(request);
  completion(std::optional<domain::ClientAsset>{});
}

std::optional<std::size_t> ClaudeClientAdapter::sessionPosition(const std::optional<std::string> &sessionID) const {
  if (!sessionID)
    return std::nullopt;
  const auto &sessions = published_.sessions;
  for (std::size_t index = 0; index < sessions.size(); ++index)
    if (sessions[index].id == *sessionID)
      return index;
  return std::nullopt;
}

void ClaudeClientAdapter::performClaudeAction(const domain::ClientAction &action, const core::Uuid &requestID,
                                              ActionResultCallback completion) {
  using F = domain::ClientActionFailure;
  const domain::ClientID claude = domain::ClientID::claude();
  if (action.clientID != claude)
    return completion(immediateFailure(action.clientID, requestID, "Wrong adapter", F::unknownClient));
  // Before the behaviour: a controller acting on an old mapping is told to
  // refresh, whatever it asked for.
  if (action.expectedMappingRevision && *action.expectedMappingRevision != published_.mappingRevision)
    return completion(
        immediateFailure(claude, requestID, "Task mapping changed; refresh and try again", F::verificationFailed));
  std::optional<domain::ClaudeAction> claudeAction;
  if (action.behaviorID == "resource.open") {
    const auto position = sessionPosition(action.targetID);
    if (!position)
      return completion(immediateFailure(claude, requestID, "Claude task not found", F::targetNotFound));
    claudeAction = domain::ClaudeActionActivateSession{static_cast<std::int64_t>(*position), *action.targetID,
                                                       published_.mappingRevision, focusWindowFlag(action.value)};
  } else {
    claudeAction = performClaudeBehavior(action);
    // Without Claude Desktop no slot holds a task: that, not the slot, is
    // what the person must hear.
    if (!claudeAction && isClientSlotBehavior(action.behaviorID) &&
        published_.service.phase == domain::ClaudeServicePhase::unavailable && !published_.service.desktopVersion) {
      const auto missing = domain::ClaudeActionFailure::claudeDesktopMissing;
      return completion(immediateFailure(claude, requestID, std::string(domain::failureMessage(missing)),
                                         domain::clientActionFailure(missing)));
    }
    if (!claudeAction)
      return completion(
          immediateFailure(claude, requestID, "Claude does not support " + action.behaviorID, F::unsupportedAction));
  }
  kit_.park(requestID, std::move(completion));
  if (!service_->perform(std::move(*claudeAction), requestID))
    kit_.drop(requestID);
}

std::optional<domain::ClaudeAction> ClaudeClientAdapter::performClaudeBehavior(const domain::ClientAction &action) const {
  const std::string &id = action.behaviorID;
  const auto &option = action.interaction.optionID;
  // A slot names its task by target: the sidebar's order, not the number,
  // decides where it is.
  if (isClientSlotBehavior(id))
    if (const auto position = sessionPosition(action.targetID))
      return domain::ClaudeActionActivateSession{static_cast<std::int64_t>(*position), *action.targetID,
                                                 published_.mappingRevision, focusWindowFlag(action.value)};
  if (isClaudeDesktopCommand(id))
    return domain::ClaudeActionInvokeDesktopCommand{id};
  if (id == "resource.preview") {
    if (!action.targetID)
      return std::nullopt;
    return domain::ClaudeActionRequestTaskPreview{*action.targetID};
  }
  if (id == "newTask")
    return domain::ClaudeActionOpenNewTask{};
  if (id == "composer.submit")
    return domain::ClaudeActionSubmitComposer{published_.selectedSessionID};
  if (id == "approval.approve")
    return domain::ClaudeActionRespondToApproval{published_.selectedSessionID, domain::ClaudeApprovalDecision::approve};
  if (id == "approval.decline")
    return domain::ClaudeActionRespondToApproval{published_.selectedSessionID, domain::ClaudeApprovalDecision::decline};
  if (id == "composer.toggleFastMode")
    return domain::ClaudeActionUpdateFastMode{!published_.isFastModeEnabled};
  if (id == "settings.model") {
    if (!option)
      return std::nullopt;
    for (const auto &model : published_.modelCatalog)
      if (model.id == *option)
        return domain::ClaudeActionActivateComposerControl{"model", model.displayName};
    return std::nullopt;
  }
  if (id == "settings.reasoning") {
    if (!option)
      return std::nullopt;
    return domain::ClaudeActionActivateComposerControl{"reasoning", core::unicode::capitalizedWords(*option)};
  }
  if (id == "settings.permissions") {
    if (!option)
      return std::nullopt;
    return domain::ClaudeActionUpdatePermissions{*option};
  }
  if (id == "client.navigationJoystick") {
    if (!option)
      return std::nullopt;
    return domain::ClaudeActionInvokeDesktopCommand{*option};
  }
  return std::nullopt;
}

void ClaudeClientAdapter::claudeSnapshotChanged(const domain::ClaudeStateSnapshot &snapshot) {
  published_ = snapshot;
  publishState();
}

void ClaudeClientAdapter::deliverClaudeResult(const domain::ClaudeActionResult &result) {
  kit_.deliver(domain::ClientID::claude(), result, result.taskPreview, [this] { return claudeClientSnapshot(); },
               onUnclaimedResult_);
}

} // namespace vesk::clients
