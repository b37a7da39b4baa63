#pragma once

// The host's side of each accepted controller connection: the session, the
// table of sessions by connection, and the broadcaster that sends one
// payload to every authorised controller.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HostRealtimeInputGate.h"
#include "core/Timer.h"
#include "core/Uuid.h"
#include "link/ControllerWireConnection.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/MessageIDDeduplicator.h"

namespace vesk::host {

// What the server uses of a controller connection.
using HostConnection = link::ControllerConnection;

// A phone on the pairing identity sends its pairing request as soon as its
// handshake is done; anyone who read the code off the screen (or guessed
// nothing at all, while no code is asked for) could otherwise hold such
// connections without end. One that has sent none this long after its
// handshake is closed (as long as a handshake itself may take), at most
// this many wait at once (a person pairs one phone at a time; past it the
// oldest is closed, so a phone behind a crowd is still heard), and every
// one still waiting is closed when pairing closes. Closing one cancels it:
// it is no failed pairing attempt.
inline constexpr core::Nanoseconds pairingRequestBound = std::chrono::seconds(10);
inline constexpr std::size_t maximumConnectionsWaitingToPair = 8;

struct HostSession {
  static constexpr std::int64_t inboundIDCapacity = 512;

  explicit HostSession(std::shared_ptr<HostConnection> wire) : wire(std::move(wire)) {}

  std::shared_ptr<HostConnection> wire;
  std::optional<std::string> deviceID;
  std::optional<std::string> deviceName;
  bool authorized = false;
  // Whether its connection has reported ready (TLS handshake done).
  bool connectionReady = false;
  // Whether replies speak the agreed protocol yet (set by the first hello).
  bool outboundProtocolSet = false;
  // On the pairing identity, ready, and no pairing request yet: since when,
  // and the deadline that closes it (`pairingRequestBound`).
  std::optional<core::Instant> waitingToPairSince;
  std::unique_ptr<core::Timer> pairingRequestDeadline;
  wire::MessageIDDeduplicator inboundIDs{inboundIDCapacity};
  HostRealtimeInputGate realtimeInputGate;
};

// Sessions keyed by the identity of their connection. Main executor only.
class HostSessionManager {
public:
  std::shared_ptr<HostSession> registerSession(const std::shared_ptr<HostConnection> &wire);
  std::shared_ptr<HostSession> session(const HostConnection *wire) const;
  std::shared_ptr<HostSession> remove(const HostConnection *wire);
  // The newest connection of a device wins: every other authorised session
  // of the same device is de-authorised and its connection cancelled (it
  // leaves the table when its connection reports the end).
  void authorize(HostSession &session, const std::string &deviceID, const std::string &deviceName);
  // Every session of the device is de-authorised, cancelled and removed.
  void disconnect(const std::string &deviceID);
  void closeAll();
  std::vector<std::shared_ptr<HostSession>> authorizedSessions() const;
  std::vector<std::shared_ptr<HostSession>> allSessions() const;
  bool empty() const { return sessionsByWire_.empty(); }

private:
  std::map<const HostConnection *, std::shared_ptr<HostSession>> sessionsByWire_;
};

class HostStateBroadcaster {
public:
  explicit HostStateBroadcaster(const HostSessionManager &sessions) : sessions_(sessions) {}
  // Each authorised session gets it with a message id of its own and no
  // trace context.
  void broadcast(const wire::ControllerWirePayload &payload) const;

private:
  const HostSessionManager &sessions_;
};

} // namespace vesk::host
