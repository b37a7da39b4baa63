/*
 * Forwards each call of the adapter contract to the matching callback and supplies the answer
 * where a callback is missing. Lifecycle and controller events without a handler do nothing, a
 * state falls back to the unavailable snapshot, and an asset fetch succeeds with no asset. Results
 * travel the other way, through the two callbacks the server sets.
 */
#include "clients/ClosureHostClientAdapter.h"

#include <algorithm>

namespace vesk::clients {

domain::ClientStateSnapshot ClosureHostClientAdapter::state() const {
  return handlers_.stateProvider ? handlers_.stateProvider() : fallbackClientSnapshot(manifest_.id);
}

std::uint64_t ClosureHostClientAdapter::mappingRevision() const {
  if (handlers_.mappingRevisionProvider)
    return handlers_.mappingRevisionProvider();
  return state().mappingRevision;
}

bool ClosureHostClientAdapter::supports(std::string_view behaviorID) const {
  // Reads the manifest in place; going through manifest() would copy it on every realtime
  // envelope.
  return std::any_of(manifest_.behaviors.begin(), manifest_.behaviors.end(),
                     [&](const auto &behavior) { return behavior.id == behaviorID; });
}

void ClosureHostClientAdapter::start() {
  if (handlers_.startHandler)
    handlers_.startHandler();
}

void ClosureHostClientAdapter::stop() {
  if (handlers_.stopHandler)
    handlers_.stopHandler();
}

void ClosureHostClientAdapter::refresh() {
  if (handlers_.refreshHandler)
    handlers_.refreshHandler();
}

void ClosureHostClientAdapter::publishState() {
  // Checked first because building a state may be costly and nobody would receive it.
  if (!onState_)
    return;
  onState_(state());
}

void ClosureHostClientAdapter::controllerAuthorised() {
  if (handlers_.controllerAuthorisedHandler)
    handlers_.controllerAuthorisedHandler();
}

void ClosureHostClientAdapter::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  if (!handlers_.actionHandler)
    return;
  // A strong reference here would let a service that keeps the completion keep the adapter alive
  // too.
  std::weak_ptr<ClosureHostClientAdapter> weak = weak_from_this();
  handlers_.actionHandler(action, requestID, [weak](const domain::ClientActionResult &result) {
    // The lock holds the adapter for the length of the call, and the result callback is looked up
    // only now, so one set after perform() still gets the result.
    auto self = weak.lock();
    if (self && self->onActionResult_)
      self->onActionResult_(result);
  });
}

void ClosureHostClientAdapter::handleRealtime(const domain::ClientRealtimeAction &action) {
  if (handlers_.realtimeHandler)
    handlers_.realtimeHandler(action);
}

void ClosureHostClientAdapter::asset(const domain::ClientAssetRequest &request,
                                     AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  if (!handlers_.assetHandler)
    return completion(std::optional<domain::ClientAsset>{});
  handlers_.assetHandler(request, std::move(completion));
}

void ClosureHostClientAdapter::releaseInteraction(domain::ControllerInteractionResource resource,
                                                  const std::string &controllerID) {
  if (handlers_.interactionReleaseHandler)
    handlers_.interactionReleaseHandler(resource, controllerID);
}

} // namespace vesk::clients
