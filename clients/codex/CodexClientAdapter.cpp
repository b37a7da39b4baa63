/*
 * Translates in two directions: a controller's action becomes a Codex action, and a Codex snapshot
 * becomes the client state that controllers see. Both read the snapshot published last, which
 * supplies the slots, the selected model and effort, the fast mode and the mapping revision. The
 * mapping functions only build a value or answer none when an action lacks what it needs; they
 * send nothing themselves. Calls to the service go through an entry that locks a weak pointer, so
 * the adapter never keeps the service alive. A dictation change is reported from the arriving
 * snapshot while the old one is still published.
 */
#include "clients/codex/CodexClientAdapter.h"

#include <string>
#include <utility>

#include "clients/codex/CodexIntegrationService.h"

namespace vesk::clients {

namespace {

class WeakCodexServiceEntry final : public WeakAgentServiceEntry<CodexServiceEntry, CodexIntegrationService> {
public:
  using WeakAgentServiceEntry::WeakAgentServiceEntry;

  bool perform(domain::CodexAction action, const core::Uuid &requestID) override {
    // The lambda captures by reference and moves the action out, so it must run at most once and
    // before perform returns.
    return withService([&](CodexIntegrationService &service) { service.handle(std::move(action), requestID); });
  }
  // The task gets its own weak pointer, so it does not depend on this entry still existing when it
  // runs.
  core::Task<void> refresh() override { return refreshService(weakService()); }
  void cancelDictation(bool wasRecording) override {
    withService([wasRecording](CodexIntegrationService &service) { service.cancelDictation(wasRecording); });
  }

private:
  // The service is looked up when the task runs, not when it is made.
  static core::Task<void> refreshService(std::weak_ptr<CodexIntegrationService> weak) {
    // The strong pointer lives in the coroutine frame and keeps the service alive while refreshNow
    // is suspended.
    auto service = weak.lock();
    if (!service)
      co_return;
    (void)(co_await service->refreshNow());
  }
};

domain::ClientServicePhase clientPhase(domain::CodexServicePhase phase) {
  using C = domain::CodexServicePhase;
  using P = domain::ClientServicePhase;
  // There is no default case, so a compiler that checks switches can point out a phase added
  // later.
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
  // Both phases become idle, so a controller cannot tell an unloaded thread from a loaded one at
  // rest.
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
  // The first entry with the model's id decides. With "medium" selected, a model offering "high"
  // and "low" with default "high" gives "high"; without a default it would give its first effort,
  // again "high".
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

// The phase mapping is passed as a function, so the code shared by agent clients can translate
// slots without knowing Codex's phases.
domain::ClientStateSnapshot codexClientSnapshot(const domain::CodexStateSnapshot &snapshot) {
  return agentClientState(domain::ClientID::codex(), snapshot,
                          {clientPhase(snapshot.service.phase), snapshot.service.runtimeVersion,
                           agentTaskResources(snapshot.agentSlots, resourcePhase),
                           snapshot.selectedThreadID, snapshot.isFastModeEnabled()});
}

CodexClientAdapter::CodexClientAdapter(domain::ClientManifest manifest, std::shared_ptr<CodexServiceEntry> service,
                                       ClientJoystick &joystick, core::Executor &mainExecutor,
                                       domain::CodexStateSnapshot published)
    : AgentClientAdapter(std::move(manifest), std::move(service), joystick, domain::ClientID::codex(), "Codex",
                         std::move(published)),
      main_(mainExecutor) {}

void CodexClientAdapter::refresh() {
  core::start(main_, service().refresh(), [](core::TaskResult<void>) {});
}

void CodexClientAdapter::lastControllerLeft() {
  if (published().transcription.phase == domain::TranscriptionPhase::recording)
    service().cancelDictation(true);
}

// The comparison needs published() to be the previous snapshot still; after the swap both sides
// would be equal and no change would be reported.
void CodexClientAdapter::snapshotArriving(const domain::CodexStateSnapshot &next) {
  if (next.transcription != published().transcription && onTranscriptionChanged)
    onTranscriptionChanged(next.transcription);
}

// Slots and revision come from the same snapshot, so the action names the mapping its position was
// read from.
std::optional<domain::CodexAction> CodexClientAdapter::openTask(const domain::ClientAction &action) const {
  return agentTaskOpening<domain::CodexActionActivateAgentSlot>(published().agentSlots, action,
                                                                published().mappingRevision);
}

std::optional<domain::CodexAction> CodexClientAdapter::behaviorAction(const domain::ClientAction &action) const {
  const std::string &id = action.behaviorID;
  const auto &option = action.interaction.optionID;
  const auto &published = this->published();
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
  // The action carries the wanted value, not a flip: two presses before the next snapshot both ask
  // for the same state.
  if (id == "composer.toggleFastMode")
    return domain::CodexActionUpdateFastMode{!published.isFastModeEnabled()};
  if (id == "settings.model") {
    if (!option)
      return std::nullopt;
    auto effort = effortForModel(published, *option);
    if (!effort)
      return std::nullopt;
    return domain::CodexActionUpdateThreadSettings{*option, *effort};
  }
  if (id == "settings.reasoning") {
    // The action sets model and effort together, so the published model has to be repeated beside
    // the new effort.
    if (!option || !published.selectedModelID)
      return std::nullopt;
    return domain::CodexActionUpdateThreadSettings{*published.selectedModelID, *option};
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
    // The option's id is itself the command name, for example "composer.up".
    return domain::CodexActionInvokeDesktopCommand{*option};
  }
  return std::nullopt;
}

} // namespace vesk::clients
