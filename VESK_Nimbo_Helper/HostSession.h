#pragma once

// The host's side of each accepted controller connection: the session, the
// table of sessions by connection, and the broadcaster that sends one
// payload to every authorised controller.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HostRealtimeInputGate.h"
#include "core/Uuid.h"
#include "link/ControllerWireConnection.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/MessageIDDeduplicator.h"

namespace vesk::host {

// What the server uses of a controller connection.
using HostConnection = link::ControllerConnection;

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
