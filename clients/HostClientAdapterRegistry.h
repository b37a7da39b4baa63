#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/HostClientAdapter.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"

namespace vesk::clients {

class ClientDictationTarget;

// A client as it plugs into the server: its adapter and what the server
// says of it, so that the server never names a client itself.
struct ClientRegistration {
  std::shared_ptr<HostClientAdapter> adapter;
  // Where the client's requests are recorded.
  observability::ObservabilityDomain domain = observability::ObservabilityDomain::host;
  // How the catalogue sorts and the host names it; the manifest's display
  // name when empty.
  std::string displayName{};
  // Set when the client accepts dictated text; usually the adapter itself.
  std::shared_ptr<ClientDictationTarget> dictationTarget{};
};

// One client per client id; holds them strongly. Main executor only.
class HostClientAdapterRegistry {
public:
  // Registering an id twice is a programming error and is refused: the
  // first client stays and false is answered.
  bool registerAdapter(ClientRegistration registration);
  bool registerAdapter(std::shared_ptr<HostClientAdapter> adapter);
  std::shared_ptr<HostClientAdapter> adapter(const domain::ClientID &clientID) const;
  const ClientRegistration *registration(const domain::ClientID &clientID) const;
  std::shared_ptr<HostClientAdapter> unregisterAdapter(const domain::ClientID &clientID);
  // Every manifest, by display name (case-insensitive, ascending; stable).
  std::vector<domain::ClientManifest> catalog() const;
  // Every adapter's state in catalogue order.
  std::vector<domain::ClientStateSnapshot> stateSnapshots() const;
  // Where a client's requests are recorded; the host's own domain for an
  // unknown client.
  observability::ObservabilityDomain domain(const domain::ClientID &clientID) const;
  // Starts the clients in the order they were registered, and stops them
  // in the reverse order, so that a client started after another (which
  // may lean on it) is stopped before it.
  void startAll();
  void stopAll();
  // Calls `body` with every adapter, in client id order.
  template <class Body>
  void forEach(Body &&body) const {
    for (const auto &entry : clients_)
      body(*entry.second.adapter);
  }
  std::size_t size() const { return clients_.size(); }

private:
  std::vector<const ClientRegistration *> inCatalogueOrder() const;

  std::map<std::string, ClientRegistration> clients_;
  // The client ids in registration order.
  std::vector<std::string> registered_;
};

} // namespace vesk::clients
