// The whole host on loopback TLS: a ping's round trip through the server
// (decode, dispatch, encode), measured from outside with the same plain
// blocking OpenSSL client as the link benchmarks' echo, and the rate of
// realtime input the host absorbs from one controller. Goals, in one run:
// the host's median within 1.3 times the plain echo's median and its 99th
// percentile within 1.5 times the echo's; at most 20 allocations per round
// trip (the whole process, counted here); at least 2,000 realtime envelopes
// a second.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/HostTestSupport.h"
#include "clients/ClosureHostClientAdapter.h"
#include "core/EventLoop.h"
#include "link/ControllerClient.h"
#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "platform/network/TlsListener.h"
#include "platform/settings/MemoryUserDefaults.h"

// Every allocation of the process, on any thread. The replacements pair
// malloc with free, which the compiler cannot see through once they are
// inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::uint64_t> benchmarkAllocations{0};

void *operator new(std::size_t size) {
  benchmarkAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void *memory = std::malloc(size ? size : 1))
    return memory;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  benchmarkAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }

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
  host::testing::MemoryControllerKeys keys;
  std::shared_ptr<host::HelperServer> server;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint64_t> realtimeHandled{0};
  domain::PairingRequest pairing{"bench", "Bench", "", core::Data(link::ControllerCredential::makeSecret())};
  std::thread mainThread;

  RunningHost() {
    host::HelperServerEnvironment environment{.mainExecutor = loop, .defaults = defaults, .keys = keys.keys};
    environment.makeListener = [this](const host::ListenerRequest &request, host::ListenerCallbacks callbacks)
        -> core::Expected<std::unique_ptr<host::HostNetworkListener>, host::HostListenerError> {
      std::vector<platform::PreSharedKey> accepted;
      for (const auto &credential : request.credentials)
        accepted.push_back({credential.key, credential.identity});
      auto made = platform::TlsListener::make(network.context(), link::ControllerTLSParameters::parameters(accepted),
                                              "127.0.0.1", timers);
      if (!made)
        return core::Unexpected(host::HostListenerError(host::HostListenerFailure::notStarted, made.error().message()));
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
    clients::ClosureHostClientAdapter::Handlers handlers;
    handlers.stateProvider = [] { return clients::fallbackClientSnapshot("mac"); };
    handlers.realtimeHandler = [this](const domain::ClientRealtimeAction &) { ++realtimeHandled; };
    server->registerAdapter(std::make_shared<clients::ClosureHostClientAdapter>(manifest, handlers));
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

// A plain blocking TLS-PSK client, as the echo's: the paired device "bench".
platform::SecretBytes hostClientSecret;

unsigned int hostClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                           unsigned int maximum) {
  static const char name[] = "device:bench";
  if (maximumIdentity < sizeof name || hostClientSecret.size() > maximum)
    return 0;
  std::memcpy(identity, name, sizeof name);
  std::memcpy(psk, hostClientSecret.data(), hostClientSecret.size());
  return static_cast<unsigned int>(hostClientSecret.size());
}

bool hostReadExactly(SSL *ssl, unsigned char *buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    int got = SSL_read(ssl, buffer + done, static_cast<int>(length - done));
    if (got <= 0)
      return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes a fresh UUID's text over 36 characters of a frame.
void overwriteUuid(wire::FrameBytes &frame, std::size_t at) {
  static constexpr char digits[] = "0123456789ABCDEF";
  core::Uuid id = core::Uuid::random();
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      frame[at++] = '-';
    frame[at++] = static_cast<std::uint8_t>(digits[id.bytes[i] >> 4]);
    frame[at++] = static_cast<std::uint8_t>(digits[id.bytes[i] & 0x0F]);
  }
}

void hostPingRoundTrip(benchmark::State &state) {
  RunningHost host;
  hostClientSecret = host.pairing.persistentCredential.bytes;
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
  SSL_CTX_set_psk_client_callback(context, hostClientKey);
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(host.port.load());
  SSL *ssl = SSL_new(context);
  SSL_set_fd(ssl, socket);
  if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || SSL_connect(ssl) != 1) {
    state.SkipWithError("cannot connect to the host");
  } else {
    // One ping frame, whose message id and body change every round trip
    // without allocating on this side.
    auto frame = wire::encodeEnvelopeFrame(
        {34, 0, core::Uuid::random(), core::systemWallClock()(), 1, std::nullopt, Payload::Ping{core::Uuid::random()}});
    std::string text(frame->begin(), frame->end());
    std::size_t idAt = text.find("\"messageID\":\"") + 13;
    std::size_t bodyAt = text.find("\"body\":\"") + 8;
    std::vector<unsigned char> reply(4096);
    auto roundTrip = [&]() {
      overwriteUuid(*frame, idAt);
      overwriteUuid(*frame, bodyAt);
      if (SSL_write(ssl, frame->data(), static_cast<int>(frame->size())) != static_cast<int>(frame->size()) ||
          !hostReadExactly(ssl, reply.data(), 4))
        return false;
      std::size_t length = (std::size_t{reply[0]} << 24) | (std::size_t{reply[1]} << 16) |
                           (std::size_t{reply[2]} << 8) | std::size_t{reply[3]};
      if (length > reply.size())
        reply.resize(length);
      return hostReadExactly(ssl, reply.data(), length);
    };
    // How many of them decoding one ping takes on its own.
    std::uint64_t decodeBefore = benchmarkAllocations.load();
    auto decoded = wire::decodeEnvelope(std::string_view(text).substr(wire::ControllerFrameCodec::headerLength));
    state.counters["decode_allocs"] = static_cast<double>(benchmarkAllocations.load() - decodeBefore);
    if (!decoded)
      state.SkipWithError("the ping does not decode");
    // The first round trips warm every cache and pool; they are not measured.
    for (int warm = 0; warm < 100; ++warm)
      roundTrip();
    std::vector<double> microseconds;
    microseconds.reserve(1'000'000);
    std::uint64_t allocationsBefore = benchmarkAllocations.load();
    std::uint64_t trips = 0;
    for (auto _ : state) {
      auto begin = std::chrono::steady_clock::now();
      if (!roundTrip()) {
        state.SkipWithError("the round trip failed");
        break;
      }
      microseconds.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
      ++trips;
    }
    std::uint64_t allocations = benchmarkAllocations.load() - allocationsBefore;
    std::sort(microseconds.begin(), microseconds.end());
    if (!microseconds.empty()) {
      state.counters["p50_us"] = microseconds[microseconds.size() / 2];
      state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
      state.counters["allocs_per_rt"] = static_cast<double>(allocations) / static_cast<double>(trips);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(socket);
  SSL_CTX_free(context);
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
