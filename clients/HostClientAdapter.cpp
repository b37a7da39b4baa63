/*
 * Builds the snapshot that stands in when a client has no state of its own: unavailable, under its
 * id.
 */
#include "clients/HostClientAdapter.h"

namespace vesk::clients {

domain::ClientStateSnapshot fallbackClientSnapshot(const domain::ClientID &clientID) {
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = clientID;
  snapshot.servicePhase = domain::ClientServicePhase::unavailable;
  snapshot.detail = "Unavailable";
  return snapshot;
}

} // namespace vesk::clients
