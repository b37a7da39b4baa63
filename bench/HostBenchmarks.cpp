// The whole host on loopback TLS: a ping's round trip through the server
// (decode, dispatch, encode), to compare with the plain OpenSSL echo of the
// link benchmarks, and the rate of realtime input the host absorbs from one
// controller. Goals: the ping's median within 1.5 times the plain echo's and
// its 99th percentile under 1 ms; at least 2,000 realtime envelopes a second.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/HostTestSupport.h"
#include "core/EventLoop.h"
#include "link/ControllerClient.h"
#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "platform/TlsListener.h"
#include "platform/UserDefaults.h"

namespace {

using namespace vesk;
using Payload = wire::ControllerWirePayload;

class Listener final : public host::HostNetworkListener {
public:
  explicit Listener(std::unique_ptr<platform::TlsListener> listener) : listener_(std::move(listener)) {}
  void cancel() override { listener_->cancel(); }
  std::uint16_t port() const override { return listener_->port(); }

private:
  std::unique_ptr<platform::TlsListener> listener_;
};

// A host with one paired controller "bench", its main loop on a thread.
struct RunningHost {
  core::EventLoop loop;
  core::SerialQueue network{"bench.host.network"};
  core::ManualExecutor timers;
  platform::MemoryUserDefaults defaults;
  host::testing::MemoryKeyStore keys;
  std::shared_ptr<host::HelperServer> server;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint64_t> realtimeHandled{0};
  domain::PairingRequest pairing{"bench", "Bench", "", core::Data(link::ControllerCredential::makeSecret())};
  std::thread mainThread;

  RunningHost() {
    host::HelperServerEnvironment environment{.mainExecutor = loop, .defaults = defaults, .keys = keys};
    environment.pairingKey = [](std::string_view code) { return link::ControllerCredential::pairingKey(code); };
    environment.makeListener = [this](const host::ListenerRequest &request, host::ListenerCallbacks callbacks)
        -> core::Expected<std::unique_ptr<host::HostNetworkListener>, std::string> {
      std::vector<platform::PreSharedKey> accepted;
      for (const auto &credential : request.credentials)
        accepted.push_back({credential.key, credential.identity});
      auto made = platform::TlsListener::make(network.context(), link::ControllerTLSParameters::parameters(accepted),
                                              "127.0.0.1", timers);
      if (!made)
        return core::Unexpected(made.error().message());
      (*made)->setStateHandler(std::move(callbacks.onState));
      (*made)->setNewConnectionHandler(
          [this, onConnection = std::move(callbacks.onConnection)](std::shared_ptr<platform::NetworkConnection> connection) {
            onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), timers));
          });
      (*made)->start();
      return std::unique_ptr<host::HostNetworkListener>(std::make_unique<Listener>(std::move(*made)));
    };
    server = host::HelperServer::make(std::move(environment));
    server->observers.listenerReady = [this](std::uint16_t ready) { port = ready; };
    domain::ClientManifest manifest;
    manifest.id = "mac";
    manifest.displayName = "Mac";
    host::ClosureHostClientAdapter::Handlers handlers;
    handlers.stateProvider = [] { return host::fallbackClientSnapshot("mac"); };
    handlers.realtimeHandler = [this](const domain::ClientRealtimeAction &) { ++realtimeHandled; };
    server->registerAdapter(std::make_shared<host::ClosureHostClientAdapter>(manifest, handlers));
    (void)server->pairing().complete(pairing);
    server->start();
    mainThread = std::thread([this] { loop.run(); });
    while (port == 0)
      std::this_thread::yield();
  }

  ~RunningHost() {
    loop.post([this] { server->stop(); });
    loop.post([this] { loop.stop(); });
    mainThread.join();
    network.sync();
    server.reset();
    network.sync();
  }
};

struct BenchController {
  asio::io_context network{1};
  std::atomic<std::uint64_t> replies{0};
  std::unique_ptr<link::ControllerClient> client;

  BenchController(RunningHost &host, core::Executor &timers) {
    client = std::make_unique<link::ControllerClient>(
        network, timers, "127.0.0.1", host.port.load(),
        link::ControllerClient::deviceCredential("bench", host.pairing.persistentCredential.bytes));
    client->connection().setOnEnvelope([this](wire::ControllerWireEnvelope) { ++replies; });
    client->start();
  }
  ~BenchController() {
    client->cancel();
    network.poll();
    client.reset();
    network.poll();
  }
  void waitForReplies(std::uint64_t count) {
    while (replies < count)
      network.run_one();
  }
};

void hostPingRoundTrip(benchmark::State &state) {
  RunningHost host;
  core::ManualExecutor timers;
  BenchController controller(host, timers);
  std::uint64_t expected = 0;
  // The first round trip waits for the handshake; it is not measured.
  controller.client->send(Payload::Ping{core::Uuid::random()});
  controller.waitForReplies(++expected);
  std::vector<double> microseconds;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    controller.client->send(Payload::Ping{core::Uuid::random()});
    controller.waitForReplies(++expected);
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
  }
}

void hostRealtimeAbsorption(benchmark::State &state) {
  RunningHost host;
  core::ManualExecutor timers;
  BenchController controller(host, timers);
  domain::DeviceHello hello;
  hello.deviceID = "bench";
  hello.deviceName = "Bench";
  controller.client->send(Payload::Hello{hello});
  // The host's hello, the catalogue, one state and the dictation state.
  controller.waitForReplies(4);
  domain::ClientRealtimeAction input;
  input.clientID = "mac";
  input.behaviorID = "volume";
  input.interaction.type = domain::ClientInteractionType::dial;
  input.interaction.delta = 1;
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i, ++sent)
      controller.client->send(Payload::ClientRealtime{input});
    while (host.realtimeHandled < sent)
      controller.network.poll();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  if (host.realtimeHandled != sent)
    state.SkipWithError("some realtime input was dropped");
}

} // namespace

BENCHMARK(hostPingRoundTrip)->Repetitions(5)->UseRealTime();
BENCHMARK(hostRealtimeAbsorption)->Arg(120)->Repetitions(5)->UseRealTime();
