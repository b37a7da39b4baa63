/*
 * Runs the controller client against a TLS listener on the loopback address, from pairing with a
 * code to returning with its own key. StandInHost wraps each accepted connection and records what
 * arrives together with the identity it came under. The test first starts a host that knows only
 * the pairing key, takes the secret out of the request received there, then starts a second host
 * that knows only that secret.
 */
#include "link/ControllerClient.h"

#include <gtest/gtest.h>

#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "link/LoopbackTestNetwork.h"
#include "platform/network/TlsListener.h"

using namespace vesk::link;
namespace platform = vesk::platform;
namespace wire = vesk::wire;
using vesk::testing::Recorder;

namespace {

// A stand-in host: one listener with fixed keys, recording each envelope
// and the identity of the connection it came on.
struct StandInHost {
  StandInHost(vesk::testing::LoopbackNetwork &net, std::vector<platform::PreSharedKey> keys) {
    auto made = platform::TlsListener::make(net.network.context(), ControllerTLSParameters::parameters(std::move(keys)),
                                            "127.0.0.1", net.timers);
    EXPECT_TRUE(made);
    listener = std::move(*made);
    listener->setNewConnectionHandler([this, &net](std::shared_ptr<platform::NetworkConnection> connection) {
      auto wire = std::make_shared<ControllerWireConnection>(std::move(connection), net.timers);
      // The callback is stored in the connection itself, so capturing the shared pointer would
      // form a cycle and keep it alive for good. `wires` is the owner instead.
      ControllerWireConnection *raw = wire.get();
      wire->setOnEnvelope([this, raw](const wire::ControllerWireEnvelope &envelope) {
        received.add({raw->presharedKeyIdentity().value_or(""), envelope});
      });
      // `wires` is shared by this handler and the destructor, so both take the mutex.
      std::lock_guard lock(mutex);
      wires.push_back(wire);
      // Started last, once the callback is set and the list owns the connection.
      wire->start();
    });
    listener->start();
  }
  ~StandInHost() {
    std::lock_guard lock(mutex);
    for (auto &wire : wires)
      wire->cancel();
  }

  std::unique_ptr<platform::TlsListener> listener;
  std::mutex mutex;
  std::vector<std::shared_ptr<ControllerWireConnection>> wires;
  Recorder<std::pair<std::string, wire::ControllerWireEnvelope>> received;
};

TEST(ControllerClient, PairsWithACodeThenComesBackAsItsDevice) {
  vesk::testing::LoopbackNetwork net;
  auto attempt = ControllerClient::preparePairing("031337", "PHONE-1", "Test Phone");
  EXPECT_EQ(attempt.credential.identity, "pair");
  EXPECT_EQ(attempt.request.persistentCredential.size(), 32u);
  EXPECT_EQ(attempt.request.code, "031337") << "leading zeros are part of the code";

  platform::SecretBytes kept;
  {
    StandInHost host(net, {{ControllerCredential::pairingKey("031337"), "pair"}});
    ControllerClient client(net.network.context(), net.timers, "127.0.0.1", host.listener->port(), attempt.credential);
    Recorder<ControllerWireState> states;
    // Set before start() so that the ready state cannot slip by unrecorded.
    client.connection().setOnStateChange([&](const ControllerWireState &state) { states.add(state); });
    client.start();
    ASSERT_TRUE(states.waitForValue(ControllerWireState::ready()));
    client.send(wire::ControllerWirePayload::PairingRequest{attempt.request});
    ASSERT_TRUE(host.received.waitForCount(1));
    auto [identity, envelope] = host.received.values().front();
    EXPECT_EQ(identity, "pair");
    auto *request = envelope.payload.get<wire::ControllerWirePayload::PairingRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->body, attempt.request);
    // Taken from what the host received, not from `attempt`. The second half uses this copy on the
    // host and the original on the client, so it connects only if the secret arrived intact.
    kept = request->body.persistentCredential.bytes;
    // The callbacks refer to `states` and `host`, so the connection is cancelled, the listener
    // dropped and the network synced before those locals go out of scope.
    client.cancel();
    host.listener.reset();
    net.network.sync();
  }

  // The host now lists the device's own key; the pairing key is gone.
  StandInHost host(net, {{kept, "device:PHONE-1"}});
  ControllerClient device(net.network.context(), net.timers, "127.0.0.1", host.listener->port(),
                          ControllerClient::deviceCredential("PHONE-1", attempt.request.persistentCredential.bytes));
  device.start();
  // Sent without waiting for the ready state, unlike the pairing request above, so this also
  // covers a message queued before the handshake is done.
  device.send(wire::ControllerWirePayload::Ping{vesk::core::Uuid::random()});
  ASSERT_TRUE(host.received.waitForCount(1));
  EXPECT_EQ(host.received.values().front().first, "device:PHONE-1");
  device.cancel();
  host.listener.reset();
  net.network.sync();
}

} // namespace
