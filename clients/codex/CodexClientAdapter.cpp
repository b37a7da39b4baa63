#include "clients/codex/CodexClientAdapter.h"

#include "clients/ClientBehaviorStates.h"
#include "clients/codex/CodexIntegrationService.h"
#include "core/EnumNames.h"

namespace vesk::clients {

namespace {

class WeakCodexServiceEntry final : public CodexServiceEntry {
public:
  explicit WeakCodexServiceEntry(std::weak_ptr<CodexIntegrationService> service) : service_(std::move(service)) {}

  void start() override {
    if (auto service = service_.lock())
      service->start();
  }
  void stop() override {
    if (auto service = service_.lock())
      service->stop();
  }
  bool handle(domain::CodexAction action, const core::Uuid &requestID) override {
    auto service = service_.lock();
    if (!service)
      return false;
    service->handle(std::move(action), requestID);
    return true;
  }
  core::Task<void> refresh() override { return refreshService(service_); }
  void cancelDictation(bool wasRecording) override {
    if (auto service = service_.lock())
      service->cancelDictation(wasRecording);
  }

private:
  // The service is looked up when the task runs, not when it is made.
  static core::Task<void> refreshService(std::weak_ptr<CodexIntegrationService> weak) {
    auto service = weak.lock();
    if (!service)
      co_return;
    (void)(co_await service->refreshNow());
  }

  std::weak_ptr<CodexIntegrationService> service_;
};

domain::ClientServicePhase clientPhase(domain::CodexServicePhase phase) {
  using C = domain::CodexServicePhase;
  using P = domain::ClientServicePhase;
  switch (phase) {
  case C::unavailable:
    return P::unavailable;
  case C::starting:
    return P::starting;
  case C::ready:
    return P::ready;
  case C::authenticationRequired:
    return P::authenticationRequired;
  case C::incompatible:
    return P::incompatible;
  case C::failed:
    return P::failed;
  }
  return P::failed;
}

domain::ClientResourcePhase resourcePhase(domain::CodexThreadPhase phase) {
  using T = domain::CodexThreadPhase;
  using R = domain::ClientResourcePhase;
  switch (phase) {
  case T::notLoaded:
  case T::idle:
    return R::idle;
  case T::active:
    return R::active;
  case T::waitingForApproval:
    return R::waitingForApproval;
  case T::waitingForInput:
    return R::waitingForInput;
  case T::completedUnread:
    return R::completedUnread;
  case T::failed:
    return R::failed;
  }
  return R::unknown;
}

// The effort a model switch keeps or falls to; none for an unknown model or
// one that offers no effort at all.
std::optional<std::string> effortForModel(const domain::CodexStateSnapshot &snapshot, const std::string &modelID) {
  for (const auto &model : snapshot.modelCatalog) {
    if (model.id != modelID)
      continue;
    if (snapshot.selectedReasoningEffort)
      for (const auto &effort : model.supportedReasoningEfforts)
        if (effort.id == *snapshot.selectedReasoningEffort)
          return effort.id;
    if (model.defaultReasoningEffort)
      return model.defaultReasoningEffort;
    if (!model.supportedReasoningEfforts.empty())
      return model.supportedReasoningEfforts.front().id;
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

std::shared_ptr<CodexServiceEntry> codexServiceEntry(std::weak_ptr<CodexIntegrationService> service) {
  return std::make_shared<WeakCodexServiceEntry>(std::move(service));
}

domain::ClientStateSnapshot codexClientSnapshot(const domain::CodexStateSnapshot &snapshot) {
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID::codex();
  state.servicePhase = clientPhase(snapshot.service.phase);
  state.detail = snapshot.service.detail;
  state.runtimeVersion = snapshot.service.runtimeVersion;
  for (const auto &thread : snapshot.agentSlots) {
    domain::ClientResource resource;
    resource.id = thread.id;
    resource.title = thread.title;
    resource.subtitle = thread.cwd;
    resource.updatedAt = thread.updatedAt;
    resource.phase = resourcePhase(thread.phase);
    state.resources.push_back(std::move(resource));
  }
  state.selectedResourceID = snapshot.selectedThreadID;
  state.mappingRevision = snapshot.mappingRevision;
  state.behaviorStates =
      clientBehaviorStates(snapshot.modelCatalog, snapshot.selectedModelID, snapshot.selectedReasoningEffort,
                           snapshot.permissionCatalog, snapshot.selectedPermissionID, snapshot.isFastModeEnabled());
  state.sequence = snapshot.sequence;
  return state;
}

CodexClientAdapter::CodexClientAdapter(domain::ClientManifest manifest, std::shared_ptr<CodexServiceEntry> service,
                                       ClientJoystick &joystick, core::Executor &mainExecutor,
                                       domain::CodexStateSnapshot published)
    : manifest_(std::move(manifest)), kit_(manifest_, joystick), service_(std::move(service)), main_(mainExecutor),
      published_(std::move(published)) {}

void CodexClientAdapter::start() { service_->start(); }

void CodexClientAdapter::stop() { service_->stop(); }

void CodexClientAdapter::publishState() {
  if (onState_)
    onState_(codexClientSnapshot());
}

void CodexClientAdapter::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  std::weak_ptr<CodexClientAdapter> weak = weak_from_this();
  performCodexAction(action, requestID, [weak](const domain::ClientActionResult &result) {
    auto self = weak.lock();
    if (self && self->onActionResult_)
      self->onActionResult_(result);
  });
}

void CodexClientAdapter::asset(const domain::ClientAssetRequest &request,
                               AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  static_cast<void>(request);
  completion(std::optional<domain::ClientAsset>{});
}

void CodexClientAdapter::lastControllerLeft() {
  if (published_.transcription.phase == domain::TranscriptionPhase::recording)
    service_->cancelDictation(true);
}

void CodexClientAdapter::performCodexAction(const domain::ClientAction &action, const core::Uuid &requestID,
                                            ActionResultCallback completion) {
  using F = domain::ClientActionFailure;
  if (action.clientID != domain::ClientID::codex())
    return completion(immediateFailure(action.clientID, requestID, "Wrong adapter", F::unknownClient));
  // Before the behaviour: a controller acting on an old mapping is told to
  // refresh, whatever it asked for.
  if (action.expectedMappingRevision && *action.expectedMappingRevision != published_.mappingRevision)
    return completion(immediateFailure(domain::ClientID::codex(), requestID,
                                       "Task mapping changed; refresh and try again", F::verificationFailed));
  std::optional<domain::CodexAction> codexAction;
  if (action.behaviorID == "resource.open") {
    const auto &slots = published_.agentSlots;
    std::optional<std::size_t> position;
    if (action.targetID)
      for (std::size_t index = 0; index < slots.size() && !position; ++index)
        if (slots[index].id == *action.targetID)
          position = index;
    if (!position)
      return completion(
          immediateFailure(domain::ClientID::codex(), requestID, "Codex task not found", F::targetNotFound));
    codexAction = domain::CodexActionActivateAgentSlot{static_cast<std::int64_t>(*position), *action.targetID,
                                                       published_.mappingRevision, focusWindowFlag(action.value)};
  } else {
    codexAction = performCodexBehavior(action);
    if (!codexAction)
      return completion(immediateFailure(domain::ClientID::codex(), requestID,
                                         "Codex does not support " + action.behaviorID, F::unsupportedAction));
  }
  kit_.park(requestID, std::move(completion));
  if (!service_->handle(std::move(*codexAction), requestID))
    kit_.drop(requestID);
}

std::optional<domain::CodexAction> CodexClientAdapter::performCodexBehavior(const domain::ClientAction &action) const {
  const std::string &id = action.behaviorID;
  const auto &option = action.interaction.optionID;
  if (auto slot = visibleSlotIndex(id))
    return domain::CodexActionActivateVisibleSlot{*slot, focusWindowFlag(action.value)};
  if (id == "client.focus")
    return domain::CodexActionInvokeDesktopCommand{"client.focus"};
  if (id == "resource.preview") {
    if (!action.targetID)
      return std::nullopt;
    return domain::CodexActionRequestThreadPreview{*action.targetID};
  }
  if (id == "newTask")
    return domain::CodexActionOpenNewTask{};
  if (id == "composer.submit")
    return domain::CodexActionSubmitComposer{};
  if (id == "approval.approve")
    return domain::CodexActionRespondToApproval{domain::CodexApprovalDecision::approve};
  if (id == "approval.decline")
    return domain::CodexActionRespondToApproval{domain::CodexApprovalDecision::decline};
  if (id == "composer.toggleFastMode")
    return domain::CodexActionUpdateFastMode{!published_.isFastModeEnabled()};
  if (id == "settings.model") {
    if (!option)
      return std::nullopt;
    auto effort = effortForModel(published_, *option);
    if (!effort)
      return std::nullopt;
    return domain::CodexActionUpdateThreadSettings{*option, *effort};
  }
  if (id == "settings.reasoning") {
    if (!option || !published_.selectedModelID)
      return std::nullopt;
    return domain::CodexActionUpdateThreadSettings{*published_.selectedModelID, *option};
  }
  if (id == "settings.permissions") {
    if (!option)
      return std::nullopt;
    return domain::CodexActionUpdatePermissions{*option};
  }
  if (id == "realtimeVoice")
    return domain::CodexActionInvokeDesktopCommand{"realtimeVoice"};
  if (id == "client.navigationJoystick") {
    if (!option)
      return std::nullopt;
    return domain::CodexActionInvokeDesktopCommand{*option};
  }
  return std::nullopt;
}

void CodexClientAdapter::codexSnapshotChanged(const domain::CodexStateSnapshot &snapshot) {
  if (snapshot.transcription != published_.transcription && onTranscriptionChanged)
    onTranscriptionChanged(snapshot.transcription);
  published_ = snapshot;
  publishState();
}

void CodexClientAdapter::refreshCodexState() {
  core::start(main_, service_->refresh(), [](core::TaskResult<void>) {});
}

void CodexClientAdapter::deliverCodexResult(const domain::CodexActionResult &result) {
  kit_.deliver(domain::ClientID::codex(), result, result.threadPreview, [this] { return codexClientSnapshot(); },
               onUnclaimedResult_);
}

} // namespace vesk::clients
