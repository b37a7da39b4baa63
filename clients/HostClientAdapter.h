#pragma once

// What the server needs of every client the controller can drive. A client
// is a folder of its own: it implements this contract, registers with the
// server's registry, and the server never names it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControllerActionResult.h"

namespace vesk::clients {

using StateCallback = std::function<void(const domain::ClientStateSnapshot &)>;
using ActionResultCallback = std::function<void(const domain::ClientActionResult &)>;
// A result of the client's service that no controller request waits for:
// the server records it against the request's trace and sends nothing.
// The failure code is the service's own case name.
using UnclaimedResultCallback =
    std::function<void(const core::Uuid &requestID, bool success, const std::optional<std::string> &failureCode)>;
// A behaviour that cannot act on this computer now, and the sentence of
// the service it needs, which it answers with.
struct UnavailableBehavior {
  std::string behaviorID;
  std::string sentence;
  friend bool operator==(const UnavailableBehavior &, const UnavailableBehavior &) = default;
};
template <class T>
using AdapterResult = core::Expected<T, domain::ClientActionError>;
template <class T>
using AdapterCompletion = std::function<void(AdapterResult<T>)>;

// Main executor only. The asynchronous operations answer through their
// completion, on the main executor, possibly before they return.
class HostClientAdapter {
public:
  virtual ~HostClientAdapter() = default;

  virtual domain::ClientManifest manifest() const = 0;
  // Computed on each read.
  virtual domain::ClientStateSnapshot state() const = 0;
  // The revision of the current mapping and whether the manifest advertises
  // a behaviour, answered without building a state or copying the manifest:
  // realtime input asks for every envelope.
  virtual std::uint64_t mappingRevision() const = 0;
  virtual bool supports(std::string_view behaviorID) const = 0;
  // The behaviours the client publishes as unavailable because a service
  // of this computer cannot act, as last published; for the window, which
  // says why. None for a client that does not tell.
  virtual std::vector<UnavailableBehavior> unavailableBehaviors() const { return {}; }

  virtual void setOnState(StateCallback callback) = 0;
  virtual void setOnActionResult(ActionResultCallback callback) = 0;
  virtual void setOnUnclaimedResult(UnclaimedResultCallback callback) { static_cast<void>(callback); }
  virtual void start() = 0;
  virtual void stop() = 0;
  // A new state, if any, comes through the state callback.
  virtual void refresh() = 0;
  virtual void publishState() = 0;
  // A controller has just been authorised and has been sent every client's
  // state; a client whose state goes stale between reads reads it again
  // here and reports it through the state callback.
  virtual void controllerAuthorised() {}
  // No authorised controller is left: a client ends what only a present
  // controller may keep going (a local dictation).
  virtual void lastControllerLeft() {}
  // Exactly one result with this request id is expected later through the
  // action-result callback.
  virtual void perform(const domain::ClientAction &action, const core::Uuid &requestID) = 0;
  virtual void handleRealtime(const domain::ClientRealtimeAction &action) = 0;
  virtual void asset(const domain::ClientAssetRequest &request,
                     AdapterCompletion<std::optional<domain::ClientAsset>> completion) = 0;
  // The controller's hold on a shared interaction ended: its lease lapsed,
  // or the controller left or was revoked. A client that acts on it (the
  // joystick moving the pointer) stops.
  virtual void releaseInteraction(domain::ControllerInteractionResource resource, const std::string &controllerID) {
    static_cast<void>(resource);
    static_cast<void>(controllerID);
  }
};

// The state of a client whose server is gone.
domain::ClientStateSnapshot fallbackClientSnapshot(const domain::ClientID &clientID);

} // namespace vesk::clients
