/*
 * Answers on the spot the controller actions that can be refused without a service, reads the
 * values those actions carry, and keeps the other actions' completions until their results come.
 * The free functions hold no state, and the failures are all built by one of them, so they share
 * one shape. The kit's state is a map from request to completion: an adapter parks before it hands
 * an action over, then delivery claims the entry or a failed hand-over drops it. Joystick input
 * bypasses that map.
 */
#include "clients/AgentClientAdapterKit.h"

#include <charconv>
#include <utility>

#include "domain/ControllerAction.h"

namespace vesk::clients {

domain::ClientActionResult immediateFailure(domain::ClientID client, const core::Uuid &requestID, std::string detail,
                                            domain::ClientActionFailure failure) {
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = std::move(client);
  result.success = false;
  result.detail = std::move(detail);
  result.failure = failure;
  return result;
}

std::optional<domain::ClientActionResult> agentActionRefusal(const domain::ClientAction &action,
                                                             const core::Uuid &requestID,
                                                             const domain::ClientID &client,
                                                             std::uint64_t mappingRevision) {
  using F = domain::ClientActionFailure;
  // Checked before the revision, which means something only for an action addressed to this
  // client.
  if (action.clientID != client)
    return immediateFailure(action.clientID, requestID, "Wrong adapter", F::unknownClient);
  // An action that states no revision passes. Any difference refuses, not just an older number:
  // with 7 published, both 6 and 8 fail.
  if (action.expectedMappingRevision && *action.expectedMappingRevision != mappingRevision)
    return immediateFailure(client, requestID, "Task mapping changed; refresh and try again", F::verificationFailed);
  return std::nullopt;
}

domain::ClientActionResult agentTaskNotFound(const domain::ClientID &client, const core::Uuid &requestID,
                                             std::string_view name) {
  return immediateFailure(client, requestID, std::string(name) + " task not found",
                          domain::ClientActionFailure::targetNotFound);
}

domain::ClientActionResult agentUnsupportedBehavior(const domain::ClientID &client, const core::Uuid &requestID,
                                                    std::string_view name, std::string_view behaviorID) {
  return immediateFailure(client, requestID, std::string(name) + " does not support " + std::string(behaviorID),
                          domain::ClientActionFailure::unsupportedAction);
}

bool focusWindowFlag(const std::optional<domain::ClientValue> &value) {
  if (!value)
    return true;
  const auto *object = value->asObject();
  if (!object)
    return true;
  auto member = object->find("focusWindow");
  if (member == object->end())
    return true;
  // The pointer tells a stored false from a value that is no boolean, so only a real false turns
  // focusing off.
  const bool *flag = member->second.asBool();
  return flag ? *flag : true;
}

bool isClientSlotBehavior(std::string_view behaviorID) { return behaviorID.starts_with(clientSlotPrefix); }

std::optional<std::int64_t> visibleSlotIndex(std::string_view behaviorID) {
  if (!isClientSlotBehavior(behaviorID))
    return std::nullopt;
  auto digits = behaviorID.substr(clientSlotPrefix.size());
  // from_chars would accept a minus sign, so "-0" or "-3" must stop here; the range check below
  // tests only the upper end.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9')
    return std::nullopt;
  std::int64_t index = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // "3a" parses as 3 but leaves `end` short of the last character, and a number too large for 64
  // bits sets `error`. "05" passes as 5.
  if (error != std::errc() || end != digits.data() + digits.size() || index > 5)
    return std::nullopt;
  return index;
}

AgentClientAdapterKit::AgentClientAdapterKit(const domain::ClientManifest &manifest, ClientJoystick &joystick,
                                             ClientJoystickRoute route)
    : joystick_(joystick), route_(route) {
  // The ids are copied, so the kit does not need the manifest after construction.
  for (const auto &behavior : manifest.behaviors)
    behaviorIDs_.insert(behavior.id);
}

void AgentClientAdapterKit::park(const core::Uuid &requestID, ActionResultCallback completion) {
  // A replaced completion is destroyed without being called.
  parked_.insert_or_assign(requestID, std::move(completion));
}

std::optional<ActionResultCallback> AgentClientAdapterKit::claim(const core::Uuid &requestID) {
  auto found = parked_.find(requestID);
  if (found == parked_.end())
    return std::nullopt;
  // Moved out before the erase destroys it; the entry is gone before the caller runs the
  // completion, so a repeated result finds nobody waiting.
  auto completion = std::move(found->second);
  parked_.erase(found);
  return completion;
}

// Does nothing if the completion was already claimed.
void AgentClientAdapterKit::drop(const core::Uuid &requestID) { parked_.erase(requestID); }

void AgentClientAdapterKit::handleJoystick(const domain::ClientRealtimeAction &action) {
  ClientJoystickMotion motion;
  if (action.behaviorID == route_.pointer)
    motion = ClientJoystickMotion::pointer;
  else if (action.behaviorID == route_.scroll)
    motion = ClientJoystickMotion::scroll;
  else
    return;
  // Reached only for the two routed behaviours, so a release on another one leaves the motion
  // running.
  switch (action.interaction.type) {
  case domain::ClientInteractionType::joystickMove:
    static_cast<void>(joystick_.move(
        motion, domain::MacJoystickVector(action.interaction.x.value_or(0), action.interaction.y.value_or(0))));
    return;
  case domain::ClientInteractionType::joystickRelease:
    releaseJoystick();
    return;
  default:
    return;
  }
}

void AgentClientAdapterKit::releaseJoystick() {
  joystick_.cancelRealtimeWatchdog();
  static_cast<void>(joystick_.stopMotion());
}

} // namespace vesk::clients
