/*
 * Translates between the Claude service and the general client model. Outward,
 * claudeClientSnapshot maps the service's phases and sessions to client state; inward,
 * behaviorAction turns a behaviour id with its option and target into a Claude action, or into
 * nothing when it has no match or lacks a needed option. The choices are made against the last
 * published snapshot, which supplies the selected session, the model catalogue and the fast mode
 * state. Actions reach the service through an entry that holds it weakly.
 */
#include "clients/claude/ClaudeClientAdapter.h"

#include <string>
#include <utility>

#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// Forwards calls through withService, so the adapter can be handed a service it does not own.
class WeakClaudeServiceEntry final
    : public WeakAgentServiceEntry<ClaudeServiceEntry, ClaudeDesktopIntegrationService> {
public:
  using WeakAgentServiceEntry::WeakAgentServiceEntry;

  bool perform(domain::ClaudeAction action, const core::Uuid &requestID) override {
    // The lambda captures by reference, so the action is moved from only if withService runs it.
    return withService(
        [&](ClaudeDesktopIntegrationService &service) { service.perform(std::move(action), requestID); });
  }
  void refresh() override {
    withService([](ClaudeDesktopIntegrationService &service) { service.refresh(); });
  }
};

domain::ClientServicePhase clientPhase(domain::ClaudeServicePhase phase) {
  using C = domain::ClaudeServicePhase;
  using P = domain::ClientServicePhase;
  // No default label, so a compiler that checks enum switches can point out a phase added later;
  // the return below catches values outside the enum.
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
  // Unlike clientPhase, which falls back to failed, a session phase outside the list reads as
  // unknown.
  return R::unknown;
}

// The behaviours that become a desktop command of the same id.
bool isClaudeDesktopCommand(std::string_view behaviorID) {
  // These ids are passed on unchanged as the desktop command, so renaming one here changes the
  // command sent.
  return behaviorID == "client.focus" || behaviorID == "realtimeVoice" || behaviorID == "composer.togglePlanMode" ||
         behaviorID == "toggleSidebar";
}

} // namespace

std::shared_ptr<ClaudeServiceEntry> claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService> service) {
  // The entry keeps the weak pointer, so the caller must hold the service elsewhere for as long as
  // actions should reach it.
  return std::make_shared<WeakClaudeServiceEntry>(std::move(service));
}

domain::ClientStateSnapshot claudeClientSnapshot(const domain::ClaudeStateSnapshot &snapshot) {
  // The braced values are matched by position, so their order must follow the fields of the type
  // they fill.
  return agentClientState(domain::ClientID::claude(), snapshot,
                          {clientPhase(snapshot.service.phase), snapshot.service.desktopVersion,
                           agentTaskResources(snapshot.sessions, resourcePhase),
                           snapshot.selectedSessionID, snapshot.isFastModeEnabled});
}

ClaudeClientAdapter::ClaudeClientAdapter(domain::ClientManifest manifest, std::shared_ptr<ClaudeServiceEntry> service,
                                         ClientJoystick &joystick, domain::ClaudeStateSnapshot published)
    : AgentClientAdapter(std::move(manifest), std::move(service), joystick, domain::ClientID::claude(), "Claude",
                         std::move(published)) {}

std::optional<domain::ClaudeAction> ClaudeClientAdapter::openTask(const domain::ClientAction &action) const {
  // The sessions and the mapping revision come from the same published snapshot, so the task is
  // looked up in the order that revision belongs to.
  return agentTaskOpening<domain::ClaudeActionActivateSession>(published().sessions, action,
                                                               published().mappingRevision);
}

domain::ClientActionResult ClaudeClientAdapter::unsupported(const domain::ClientAction &action,
                                                            const core::Uuid &requestID) const {
  const auto &service = published().service;
  // Both conditions must hold: an unavailable service with a known desktop version takes the
  // general answer, as does a behaviour that is not a slot.
  if (isClientSlotBehavior(action.behaviorID) && service.phase == domain::ClaudeServicePhase::unavailable &&
      !service.desktopVersion) {
    const auto missing = domain::ClaudeActionFailure::claudeDesktopMissing;
    return immediateFailure(domain::ClientID::claude(), requestID, std::string(domain::failureMessage(missing)),
                            domain::clientActionFailure(missing));
  }
  return AgentClientAdapter::unsupported(action, requestID);
}

std::optional<domain::ClaudeAction> ClaudeClientAdapter::behaviorAction(const domain::ClientAction &action) const {
  const std::string &id = action.behaviorID;
  const auto &option = action.interaction.optionID;
  const auto &published = this->published();
  // A slot names its task by target: the sidebar's order, not the number,
  // decides where it is.
  if (isClientSlotBehavior(id))
    if (auto opened = openTask(action))
      return opened;
  // A slot whose task could not be opened falls through to here and is tried against the remaining
  // ids like any other behaviour.
  if (isClaudeDesktopCommand(id))
    return domain::ClaudeActionInvokeDesktopCommand{id};
  if (id == "resource.preview") {
    if (!action.targetID)
      return std::nullopt;
    return domain::ClaudeActionRequestTaskPreview{*action.targetID};
  }
  if (id == "newTask")
    return domain::ClaudeActionOpenNewTask{};
  // Submitting and both approval answers carry the session selected in the published snapshot, not
  // the action's target.
  if (id == "composer.submit")
    return domain::ClaudeActionSubmitComposer{published.selectedSessionID};
  if (id == "approval.approve")
    return domain::ClaudeActionRespondToApproval{published.selectedSessionID, domain::ClaudeApprovalDecision::approve};
  if (id == "approval.decline")
    return domain::ClaudeActionRespondToApproval{published.selectedSessionID, domain::ClaudeApprovalDecision::decline};
  // Asks for the opposite of the published state: if fast mode is published as off, the action
  // asks for on. Two presses against the same snapshot therefore ask for the same value.
  if (id == "composer.toggleFastMode")
    return domain::ClaudeActionUpdateFastMode{!published.isFastModeEnabled};
  // The option is a model id, but the composer control is chosen by display name, so the catalogue
  // translates it. An id that is not in the catalogue gives no action.
  if (id == "settings.model") {
    if (!option)
      return std::nullopt;
    for (const auto &model : published.modelCatalog)
      if (model.id == *option)
        return domain::ClaudeActionActivateComposerControl{"model", model.displayName};
    return std::nullopt;
  }
  if (id == "settings.reasoning") {
    if (!option)
      return std::nullopt;
    // No catalogue is consulted here: the control's label is derived from the option's own text by
    // capitalising it.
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
    // The joystick's option is itself the command id and is not checked against the list in
    // isClaudeDesktopCommand.
    return domain::ClaudeActionInvokeDesktopCommand{*option};
  }
  return std::nullopt;
}

} // namespace vesk::clients
