// The whole host on loopback TLS, wired as the program wires it: a ping's
// round trip through the server (decode, dispatch, encode), measured from
// outside with a plain blocking OpenSSL client, taking turns with the same
// client against a plain OpenSSL echo in the same run; the throughput of
// ten controllers at once; the processor time of an idle connection; and
// the rate of realtime input the host absorbs from one controller. Goals:
// the host's median within 1.3 times the echo's and its 99th percentile
// within 1.5 times (the median of five repetitions of 10,000 round trips
// each); at most 10 allocations per round trip (the whole process, counted
// here); no processor time when idle; at least 2,000 realtime envelopes a
// second.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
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

// A host with one paired controller "bench", wired as the program wires
// it: the server, the listener and the connections on one core loop (on a
// thread of its own here), large frames decoded on a queue.
struct RunningHost {
  // Made on the core thread, whose loop it is.
  std::unique_ptr<core::EventLoop> loop;
  core::SerialQueue largeFrames{"bench.host.frames"};
  platform::MemoryUserDefaults defaults;
  host::testing::MemoryControllerKeys keys;
  std::shared_ptr<host::HelperServer> server;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint64_t> realtimeHandled{0};
  domain::PairingRequest pairing{"bench", "Bench", "", core::Data(link::ControllerCredential::makeSecret())};
  std::thread coreThread;

  RunningHost() {
    std::promise<void> built;
    auto ready = built.get_future();
    coreThread = std::thread([this, &built] {
      loop = std::make_unique<core::EventLoop>();
      build();
      built.set_value();
      loop->run();
    });
    ready.wait();
    while (port == 0)
      std::this_thread::yield();
  }

  void build() {
    core::EventLoop &core = *loop;
    host::HelperServerEnvironment environment{.mainExecutor = core, .defaults = defaults, .keys = keys.keys};
    environment.makeListener = [this, &core](const host::ListenerRequest &request, host::ListenerCallbacks callbacks)
        -> core::Expected<std::unique_ptr<host::HostNetworkListener>, host::HostListenerError> {
      std::vector<platform::PreSharedKey> accepted;
      for (const auto &credential : request.credentials)
        accepted.push_back({credential.key, credential.identity});
      auto made = platform::TlsListener::make(core.context(), link::ControllerTLSParameters::parameters(accepted),
                                              "127.0.0.1", core);
      if (!made)
        return core::Unexpected(host::HostListenerError(host::HostListenerFailure::notStarted, made.error().message()));
      (*made)->setStateHandler(std::move(callbacks.onState));
      (*made)->setNewConnectionHandler([this, &core, onConnection = std::move(callbacks.onConnection)](
                                           std::shared_ptr<platform::NetworkConnection> connection) {
        onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), core, largeFrames));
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
  }

  ~RunningHost() {
    loop->post([this] {
      server->stop();
      server.reset();
    });
    loop->post([this] { loop->stop(); });
    coreThread.join();
    largeFrames.sync();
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

// The pre-shared key of the plain clients: the paired device "bench" for
// the host, "pair" for the echo.
platform::SecretBytes plainClientSecret;
const platform::SecretBytes echoKey = link::ControllerCredential::pairingKey("135790");

unsigned int hostClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                           unsigned int maximum) {
  static const char name[] = "device:bench";
  if (maximumIdentity < sizeof name || plainClientSecret.size() > maximum)
    return 0;
  std::memcpy(identity, name, sizeof name);
  std::memcpy(psk, plainClientSecret.data(), plainClientSecret.size());
  return static_cast<unsigned int>(plainClientSecret.size());
}

unsigned int echoClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                           unsigned int maximum) {
  if (maximumIdentity < 5 || echoKey.size() > maximum)
    return 0;
  std::memcpy(identity, "pair", 5);
  std::memcpy(psk, echoKey.data(), echoKey.size());
  return static_cast<unsigned int>(echoKey.size());
}

unsigned int echoServerKey(SSL *, const char *identity, unsigned char *psk, unsigned int maximum) {
  if (!identity || std::strcmp(identity, "pair") != 0 || echoKey.size() > maximum)
    return 0;
  std::memcpy(psk, echoKey.data(), echoKey.size());
  return static_cast<unsigned int>(echoKey.size());
}

SSL_CTX *plainContext(bool server, bool forHost) {
  SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
  if (server)
    SSL_CTX_set_psk_server_callback(context, echoServerKey);
  else
    SSL_CTX_set_psk_client_callback(context, forHost ? hostClientKey : echoClientKey);
  return context;
}

bool readWhole(SSL *ssl, unsigned char *buffer, std::size_t length) {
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

int connectLoopback(std::uint16_t port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

// A plain blocking TLS-PSK client sending one ping frame, whose message id
// and body change every round trip without allocating on this side, and
// reading one frame back: the host answers a pong of its own, the echo the
// same bytes.
class PlainClient {
public:
  PlainClient(std::uint16_t port, bool toHost) : context_(plainContext(false, toHost)) {
    socket_ = connectLoopback(port);
    ssl_ = SSL_new(context_);
    if (socket_ >= 0) {
      SSL_set_fd(ssl_, socket_);
      connected_ = SSL_connect(ssl_) == 1;
    }
    // A whole millisecond: every client's frame has the same length.
    frame_ = *wire::encodeEnvelopeFrame({34, 0, core::Uuid::random(),
                                          core::dateFromMillisecondsSince1970(1'767'225'600'123.0), 1, std::nullopt,
                                          Payload::Ping{core::Uuid::random()}});
    std::string text(frame_.begin(), frame_.end());
    idAt_ = text.find("\"messageID\":\"") + 13;
    bodyAt_ = text.find("\"body\":\"") + 8;
  }
  ~PlainClient() {
    if (connected_)
      SSL_shutdown(ssl_);
    SSL_free(ssl_);
    if (socket_ >= 0)
      ::close(socket_);
    SSL_CTX_free(context_);
  }

  bool connected() const { return connected_; }
  const wire::FrameBytes &frame() const { return frame_; }

  bool roundTrip() {
    overwriteUuid(frame_, idAt_);
    overwriteUuid(frame_, bodyAt_);
    if (SSL_write(ssl_, frame_.data(), static_cast<int>(frame_.size())) != static_cast<int>(frame_.size()) ||
        !readWhole(ssl_, reply_.data(), 4))
      return false;
    std::size_t length = (std::size_t{reply_[0]} << 24) | (std::size_t{reply_[1]} << 16) |
                         (std::size_t{reply_[2]} << 8) | std::size_t{reply_[3]};
    return length <= reply_.size() && readWhole(ssl_, reply_.data(), length);
  }

private:
  SSL_CTX *context_;
  SSL *ssl_ = nullptr;
  int socket_ = -1;
  bool connected_ = false;
  wire::FrameBytes frame_;
  std::size_t idAt_ = 0;
  std::size_t bodyAt_ = 0;
  std::array<unsigned char, 4096> reply_{};
};

// The plain echo: blocking sockets, OpenSSL alone, one peer, on a thread.
class PlainEcho {
public:
  explicit PlainEcho(std::size_t frameLength) : context_(plainContext(true, false)) {
    listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listening_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listening_, 1) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, frameLength] {
      int socket = ::accept(listening_, nullptr, nullptr);
      int yes = 1;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      SSL *ssl = SSL_new(context_);
      SSL_set_fd(ssl, socket);
      std::vector<unsigned char> buffer(frameLength);
      int length = static_cast<int>(frameLength);
      if (SSL_accept(ssl) == 1)
        while (readWhole(ssl, buffer.data(), frameLength) && SSL_write(ssl, buffer.data(), length) == length) {
        }
      SSL_free(ssl);
      ::close(socket);
    });
  }
  ~PlainEcho() {
    if (thread_.joinable())
      thread_.join();
    ::close(listening_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return port_; }

private:
  SSL_CTX *context_;
  int listening_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

double percentile(std::vector<double> &values, std::size_t perCent) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * perCent / 100)];
}

constexpr std::size_t roundTripsPerRepetition = 10'000;
constexpr std::size_t roundTripsPerTurn = 100;

// The host's ping and the plain echo, measured from outside by the same
// plain client in one run, taking turns of 100 round trips, 10,000 of each
// per repetition, so that both meet the same load on a shared machine.
// Allocations are those of the whole process during the host's turns.
void hostPingAgainstPlainEcho(benchmark::State &state) {
  RunningHost host;
  plainClientSecret = host.pairing.persistentCredential.bytes;
  PlainClient toHost(host.port.load(), true);
  PlainEcho echo(toHost.frame().size());
  PlainClient toEcho(echo.port(), false);
  if (!toHost.connected() || !toEcho.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  // How many allocations decoding one ping takes on its own.
  std::uint64_t decodeBefore = benchmarkAllocations.load();
  auto decoded = wire::decodeEnvelope(std::string_view(reinterpret_cast<const char *>(toHost.frame().data()),
                                                       toHost.frame().size())
                                          .substr(wire::ControllerFrameCodec::headerLength));
  state.counters["decode_allocs"] = static_cast<double>(benchmarkAllocations.load() - decodeBefore);
  if (!decoded)
    state.SkipWithError("the ping does not decode");
  // The first round trips warm every cache and pool; they are not measured.
  for (int warm = 0; warm < 200; ++warm)
    if (!toHost.roundTrip() || !toEcho.roundTrip())
      return state.SkipWithError("the warm-up failed");
  std::vector<double> hostTimes, echoTimes;
  hostTimes.reserve(roundTripsPerRepetition);
  echoTimes.reserve(roundTripsPerRepetition);
  std::uint64_t hostAllocations = 0;
  auto turn = [](PlainClient &client, std::vector<double> &times) {
    for (std::size_t i = 0; i < roundTripsPerTurn; ++i) {
      auto begin = std::chrono::steady_clock::now();
      if (!client.roundTrip())
        return false;
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    return true;
  };
  for (auto _ : state) {
    while (hostTimes.size() < roundTripsPerRepetition) {
      std::uint64_t before = benchmarkAllocations.load();
      bool hostOK = turn(toHost, hostTimes);
      hostAllocations += benchmarkAllocations.load() - before;
      if (!hostOK || !turn(toEcho, echoTimes))
        return state.SkipWithError("a round trip failed");
    }
  }
  double hostP50 = percentile(hostTimes, 50), hostP99 = percentile(hostTimes, 99);
  double echoP50 = percentile(echoTimes, 50), echoP99 = percentile(echoTimes, 99);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p99_us"] = hostP99;
  state.counters["echo_p50_us"] = echoP50;
  state.counters["echo_p99_us"] = echoP99;
  state.counters["ratio_p50"] = hostP50 / echoP50;
  state.counters["ratio_p99"] = hostP99 / echoP99;
  state.counters["allocs_per_rt"] = static_cast<double>(hostAllocations) / static_cast<double>(hostTimes.size());
}

// Ten plain controllers pinging the host at once, each from a thread of its
// own: round trips a second across them.
void hostTenControllerThroughput(benchmark::State &state) {
  constexpr int controllers = 10;
  constexpr int roundTripsEach = 2'000;
  RunningHost host;
  plainClientSecret = host.pairing.persistentCredential.bytes;
  std::vector<std::unique_ptr<PlainClient>> clients;
  for (int i = 0; i < controllers; ++i) {
    clients.push_back(std::make_unique<PlainClient>(host.port.load(), true));
    if (!clients.back()->connected())
      return state.SkipWithError("cannot connect");
  }
  std::atomic<bool> failed{false};
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto &client : clients)
      threads.emplace_back([&client, &failed] {
        for (int i = 0; i < roundTripsEach; ++i)
          if (!client->roundTrip()) {
            failed = true;
            return;
          }
      });
    for (auto &thread : threads)
      thread.join();
    total += controllers * roundTripsEach;
  }
  if (failed)
    state.SkipWithError("a round trip failed");
  state.SetItemsProcessed(total);
}

// The whole process's processor time while a connected controller is idle
// for a second: no busy polling, so none to speak of.
void hostIdleProcessorTime(benchmark::State &state) {
  RunningHost host;
  plainClientSecret = host.pairing.persistentCredential.bytes;
  PlainClient client(host.port.load(), true);
  if (!client.connected() || !client.roundTrip())
    return state.SkipWithError("cannot connect");
  auto cpuSeconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  double used = 0;
  double wall = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    used += cpuSeconds() - before;
  }
  state.counters["cpu_percent_of_a_core"] = 100.0 * used / wall;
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

BENCHMARK(hostPingAgainstPlainEcho)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(hostTenControllerThroughput)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(hostIdleProcessorTime)->Iterations(1)->UseRealTime();
BENCHMARK(hostRealtimeAbsorption)->Arg(120)->Repetitions(5)->UseRealTime();
