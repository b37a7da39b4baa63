/*
 * Keeps the host's client adapters in a map by raw client id and gives them their shared
 * behaviour. The registry looks adapters up, lists them by display name and starts or stops them,
 * while the closure adapter passes each call on to the matching handler, if one is set. State is
 * pulled from the state provider, and publishing pushes that same value to the state callback.
 */
#include "VESK_Nimbo_Helper/HostClientAdapter.h"

#include <algorithm>

#include "core/Unicode.h"

namespace vesk::host {

namespace {

domain::ClientActionError unsupported() {
  return domain::ClientActionError(domain::ClientActionFailure::unsupportedAction);
}

} // namespace

// The base dictation operations run the completion before they return and touch no state, so an
// adapter that takes dictation overrides them.
void HostClientAdapter::captureDictationTarget(const core::Uuid &, AdapterCompletion<domain::ClientValue> completion) {
  completion(core::Unexpected(unsupported()));
}

void HostClientAdapter::prepareTranscript(const std::string &, const domain::ClientValue &, const core::Uuid &,
                                          AdapterCompletion<domain::ClientValue> completion) {
  completion(core::Unexpected(unsupported()));
}

void HostClientAdapter::deliverTranscript(const std::string &, const domain::ClientValue &,
                                          const std::optional<domain::ClientValue> &, const core::Uuid &,
                                          AdapterCompletion<void> completion) {
  completion(core::Unexpected(unsupported()));
}

domain::ClientStateSnapshot fallbackClientSnapshot(const domain::ClientID &clientID) {
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = clientID;
  snapshot.servicePhase = domain::ClientServicePhase::unavailable;
  snapshot.detail = "Unavailable";
  return snapshot;
}

bool HostClientAdapterRegistry::registerAdapter(std::shared_ptr<HostClientAdapter> adapter) {
  // The id is read before the pointer is moved into the map, so the adapter must not be null.
  std::string id = adapter->manifest().id.rawValue;
  return adapters_.emplace(std::move(id), std::move(adapter)).second;
}

std::shared_ptr<HostClientAdapter> HostClientAdapterRegistry::adapter(const domain::ClientID &clientID) const {
  auto found = adapters_.find(clientID.rawValue);
  return found == adapters_.end() ? nullptr : found->second;
}

std::shared_ptr<HostClientAdapter> HostClientAdapterRegistry::unregisterAdapter(const domain::ClientID &clientID) {
  auto found = adapters_.find(clientID.rawValue);
  if (found == adapters_.end())
    return nullptr;
  // Moving the pointer out keeps the adapter alive past the erase; nothing here stops it.
  auto adapter = std::move(found->second);
  adapters_.erase(found);
  return adapter;
}

std::vector<domain::ClientManifest> HostClientAdapterRegistry::catalog() const {
  std::vector<domain::ClientManifest> manifests;
  manifests.reserve(adapters_.size());
  for (const auto &[id, adapter] : adapters_)
    manifests.push_back(adapter->manifest());
  // The map yields ids in ascending order, so equal names stay in id order: "b" and "a", both
  // named "Notes", come out as "a", "b".
  std::stable_sort(manifests.begin(), manifests.end(), [](const auto &a, const auto &b) {
    return core::unicode::compareCaseInsensitive(a.displayName, b.displayName) < 0;
  });
  return manifests;
}

std::vector<domain::ClientStateSnapshot> HostClientAdapterRegistry::stateSnapshots() const {
  std::vector<domain::ClientStateSnapshot> snapshots;
  // The lookup uses the current manifest's id, so an adapter must keep the id it was registered
  // under to appear here.
  for (const auto &manifest : catalog())
    if (auto found = adapter(manifest.id))
      snapshots.push_back(found->state());
  return snapshots;
}

void HostClientAdapterRegistry::startAll() {
  for (const auto &[id, adapter] : adapters_)
    adapter->start();
}

void HostClientAdapterRegistry::stopAll() {
  for (const auto &[id, adapter] : adapters_)
    adapter->stop();
}

domain::ClientStateSnapshot ClosureHostClientAdapter::state() const {
  return handlers_.stateProvider ? handlers_.stateProvider() : fallbackClientSnapshot(manifest_.id);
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
  // Without a listener the state provider is not even asked.
  if (!onState_)
    return;
  onState_(state());
}

void ClosureHostClientAdapter::perform(const domain::ClientAction &action, const core::Uuid &requestID) {
  if (!handlers_.actionHandler)
    return;
  // The handler may keep its completion for long, so it holds the adapter weakly; a result that
  // comes after the adapter is gone is dropped.
  std::weak_ptr<ClosureHostClientAdapter> weak = weak_from_this();
  handlers_.actionHandler(action, requestID, [weak](const domain::ClientActionResult &result) {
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
  // Having no handler counts as success with an empty optional, not as an error.
  if (!handlers_.assetHandler)
    return completion(std::optional<domain::ClientAsset>{});
  handlers_.assetHandler(request, std::move(completion));
}

} // namespace vesk::host
