/*
 * Keeps two views of the registered clients: a map from client id to registration for lookups, and
 * a list of ids in registration order for starting and stopping. Both change together when a
 * client is registered or unregistered, so each listed id has its map entry. The catalogue and the
 * state snapshots share one sorted pass over the map.
 */
#include "clients/HostClientAdapterRegistry.h"

#include <algorithm>

#include "core/Unicode.h"

namespace vesk::clients {

bool HostClientAdapterRegistry::registerAdapter(ClientRegistration registration) {
  if (!registration.adapter)
    return false;
  // Read before the registration is moved into the map below, which still needs the id as its key
  // and later for the list.
  auto manifest = registration.adapter->manifest();
  if (registration.displayName.empty())
    registration.displayName = manifest.displayName;
  if (!clients_.emplace(manifest.id.rawValue, std::move(registration)).second)
    return false;
  // Listed only once the map has taken the entry; a refused duplicate would otherwise be started
  // and stopped twice.
  registered_.push_back(manifest.id.rawValue);
  return true;
}

bool HostClientAdapterRegistry::registerAdapter(std::shared_ptr<HostClientAdapter> adapter) {
  return registerAdapter(ClientRegistration{std::move(adapter)});
}

std::shared_ptr<HostClientAdapter> HostClientAdapterRegistry::adapter(const domain::ClientID &clientID) const {
  auto found = clients_.find(clientID.rawValue);
  return found == clients_.end() ? nullptr : found->second.adapter;
}

const ClientRegistration *HostClientAdapterRegistry::registration(const domain::ClientID &clientID) const {
  auto found = clients_.find(clientID.rawValue);
  return found == clients_.end() ? nullptr : &found->second;
}

std::shared_ptr<HostClientAdapter> HostClientAdapterRegistry::unregisterAdapter(const domain::ClientID &clientID) {
  auto found = clients_.find(clientID.rawValue);
  if (found == clients_.end())
    return nullptr;
  // The adapter is taken out first, since erasing the entry destroys the registration that holds
  // it.
  auto adapter = std::move(found->second.adapter);
  clients_.erase(found);
  std::erase(registered_, clientID.rawValue);
  return adapter;
}

std::vector<const ClientRegistration *> HostClientAdapterRegistry::inCatalogueOrder() const {
  std::vector<const ClientRegistration *> ordered;
  ordered.reserve(clients_.size());
  for (const auto &entry : clients_)
    ordered.push_back(&entry.second);
  // The map yields ids in ascending order, so names that differ only in case, such as "Codex" and
  // "codex", stay in id order. The pointers refer to map entries and hold until the entry is
  // erased.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto *a, const auto *b) {
    return core::unicode::compareCaseInsensitive(a->displayName, b->displayName) < 0;
  });
  return ordered;
}

std::vector<domain::ClientManifest> HostClientAdapterRegistry::catalog() const {
  std::vector<domain::ClientManifest> manifests;
  manifests.reserve(clients_.size());
  for (const auto *client : inCatalogueOrder())
    manifests.push_back(client->adapter->manifest());
  return manifests;
}

std::vector<domain::ClientStateSnapshot> HostClientAdapterRegistry::stateSnapshots() const {
  std::vector<domain::ClientStateSnapshot> snapshots;
  snapshots.reserve(clients_.size());
  for (const auto *client : inCatalogueOrder())
    snapshots.push_back(client->adapter->state());
  return snapshots;
}

observability::ObservabilityDomain HostClientAdapterRegistry::domain(const domain::ClientID &clientID) const {
  const auto *client = registration(clientID);
  return client ? client->domain : observability::ObservabilityDomain::host;
}

void HostClientAdapterRegistry::startAll() {
  for (const auto &id : registered_)
    clients_.at(id).adapter->start();
}

void HostClientAdapterRegistry::stopAll() {
  for (auto id = registered_.rbegin(); id != registered_.rend(); ++id)
    clients_.at(*id).adapter->stop();
}

} // namespace vesk::clients
