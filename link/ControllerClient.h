#pragma once

// The controller's side of the link, built from the same pieces as the
// host: connect with an identity and key, pair from a code, send envelopes.
// Tools and end-to-end tests use it; the host does not.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Executor.h"
#include "domain/DeviceHello.h"
#include "link/ControllerWireConnection.h"
#include "platform/network/TlsParameters.h"

namespace asio {
class io_context;
}

namespace vesk::link {

struct ControllerPairingAttempt {
  // "pair" with the key derived from the code.
  platform::PreSharedKey credential;
  // Carries a fresh 32-byte secret: the device's key once the host accepts.
  domain::PairingRequest request;
};

class ControllerClient {
public:
  static ControllerPairingAttempt preparePairing(std::string_view code, std::string deviceID,
                                                 std::string deviceName);
  // "device:" and the id, with the key the device paired with.
  static platform::PreSharedKey deviceCredential(std::string_view deviceID, platform::SecretBytes key);

  // Connects to `host`:`port` on `context` once started; the handshake
  // deadline runs on `timers`. Both must outlive the client.
  ControllerClient(asio::io_context &context, core::Executor &timers, std::string host, std::uint16_t port,
                   const platform::PreSharedKey &credential);
  ~ControllerClient();

  // Set callbacks on it before start().
  ControllerWireConnection &connection() { return *connection_; }
  void start() { connection_->start(); }
  // Sends with a fresh message id, which it returns.
  core::Uuid send(wire::ControllerWirePayload payload);
  void cancel() { connection_->cancel(); }

private:
  std::unique_ptr<ControllerWireConnection> connection_;
};

} // namespace vesk::link
