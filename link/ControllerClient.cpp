/*
 * Builds the credentials a controller connects with and wraps a TLS connection for sending
 * messages. First contact goes through preparePairing(): its credential opens the connection and
 * its request is then sent over it. Later contacts use deviceCredential() with the secret that
 * request carried.
 */
#include "link/ControllerClient.h"

#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "platform/network/TlsConnection.h"

namespace vesk::link {

ControllerPairingAttempt ControllerClient::preparePairing(std::string_view code, std::string deviceID,
                                                          std::string deviceName) {
  ControllerPairingAttempt attempt;
  attempt.credential = {ControllerCredential::pairingKey(code), std::string(ControllerCredential::pairingIdentity)};
  attempt.request.deviceID = std::move(deviceID);
  attempt.request.deviceName = std::move(deviceName);
  attempt.request.code = std::string(code);
  // Drawn anew on each call, so the caller must keep the secret of the very attempt the host
  // accepted; preparing again with the same code gives a different one.
  attempt.request.persistentCredential = core::Data(ControllerCredential::makeSecret());
  return attempt;
}

platform::PreSharedKey ControllerClient::deviceCredential(std::string_view deviceID, platform::SecretBytes key) {
  return {std::move(key), std::string(ControllerCredential::deviceIdentityPrefix) + std::string(deviceID)};
}

// `timers` serves both layers, the TLS connection and the wire connection that takes it over.
ControllerClient::ControllerClient(asio::io_context &context, core::Executor &timers, std::string host,
                                   std::uint16_t port, const platform::PreSharedKey &credential)
    : connection_(std::make_unique<ControllerWireConnection>(platform::connectTls(
          context, std::move(host), port, ControllerTLSParameters::parameters(credential.key, credential.identity),
          timers),
          timers)) {}

ControllerClient::~ControllerClient() = default;

core::Uuid ControllerClient::send(wire::ControllerWirePayload payload) {
  core::Uuid id = core::Uuid::random();
  connection_->send(std::move(payload), id, std::nullopt);
  return id;
}

} // namespace vesk::link
