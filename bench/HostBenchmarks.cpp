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

#include <chrono>
#include <cstdlib>
#include <new>
#include <sys/resource.h>

#include "AllocationCounter.h"
#include "HostBenchmarkSupport.h"
#include "link/ControllerClient.h"
#include "link/ControllerTLSParameters.h"
#include "platform/network/TlsListener.h"

namespace vesk::bench::host_benchmarks {

namespace {

using Payload = wire::ControllerWirePayload;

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

constexpr std::size_t roundTripsPerRepetition = 10'000;
constexpr std::size_t roundTripsPerTurn = 100;

// One turn of round trips from `client`, each timed in microseconds.
bool timedTurn(PlainClient &client, std::vector<double> &times) {
  for (std::size_t i = 0; i < roundTripsPerTurn; ++i) {
    auto begin = std::chrono::steady_clock::now();
    if (!client.roundTrip())
      return false;
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  return true;
}

// The p50 and p99 of `measured` (named `name`) and of the plain echo, and
// their ratios.
void reportAgainstEcho(benchmark::State &state, const std::string &name, std::vector<double> &measured,
                       std::vector<double> &echoTimes) {
  double p50 = percentile(measured, 50), p99 = percentile(measured, 99);
  double echoP50 = percentile(echoTimes, 50), echoP99 = percentile(echoTimes, 99);
  state.counters[name + "_p50_us"] = p50;
  state.counters[name + "_p99_us"] = p99;
  state.counters["echo_p50_us"] = echoP50;
  state.counters["echo_p99_us"] = echoP99;
  state.counters["ratio_p50"] = p50 / echoP50;
  state.counters["ratio_p99"] = p99 / echoP99;
}

// The host's ping and the plain echo, measured from outside by the same
// plain client in one run, taking turns of 100 round trips, 10,000 of each
// per repetition, so that both meet the same load on a shared machine.
// Allocations are those of the whole process during the host's turns.
void hostPingAgainstPlainEcho(benchmark::State &state) {
  CountedAllocations counted;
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
  std::uint64_t decodeBefore = allocationsSoFar();
  auto decoded = wire::decodeEnvelope(std::string_view(reinterpret_cast<const char *>(toHost.frame().data()),
                                                       toHost.frame().size())
                                          .substr(wire::ControllerFrameCodec::headerLength));
  state.counters["decode_allocs"] = static_cast<double>(allocationsSoFar() - decodeBefore);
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
  for (auto _ : state) {
    while (hostTimes.size() < roundTripsPerRepetition) {
      std::uint64_t before = allocationsSoFar();
      bool hostOK = timedTurn(toHost, hostTimes);
      hostAllocations += allocationsSoFar() - before;
      if (!hostOK || !timedTurn(toEcho, echoTimes))
        return state.SkipWithError("a round trip failed");
    }
  }
  reportAgainstEcho(state, "host", hostTimes, echoTimes);
  state.counters["allocs_per_rt"] = static_cast<double>(hostAllocations) / static_cast<double>(hostTimes.size());
}

// The floor under the host's ping: the host's own network path (a core
// loop of its own, the listener, the TLS connection's receive and send)
// echoing each frame's bytes as they come, with nothing decoded,
// dispatched, recorded or encoded; against the same plain echo, the same
// way. What the host's ping takes beyond this is its own work; what this
// takes beyond the plain echo is the event loop's (a readiness wait and a
// non-blocking read where the plain echo blocks in its read).
class LoopEcho {
public:
  LoopEcho() {
    std::promise<void> built;
    auto ready = built.get_future();
    thread_ = std::thread([this, &built] {
      loop_ = std::make_unique<core::EventLoop>();
      auto made = platform::TlsListener::make(
          loop_->context(), link::ControllerTLSParameters::parameters({{echoKey, "pair"}}), "127.0.0.1", *loop_);
      if (made) {
        listener_ = std::move(*made);
        listener_->setNewConnectionHandler([this](std::shared_ptr<platform::NetworkConnection> connection) {
          connections_.push_back(connection);
          std::weak_ptr<platform::NetworkConnection> weak = connection;
          connection->start([weak](const platform::NetworkState &state) {
            if (state.kind == platform::NetworkState::Kind::ready)
              if (auto started = weak.lock())
                echo(started);
          });
        });
        listener_->start();
        port_ = listener_->port();
      }
      built.set_value();
      loop_->run();
      for (auto &connection : connections_)
        connection->cancel();
      connections_.clear();
      listener_.reset();
      loop_->context().poll();
    });
    ready.wait();
  }
  ~LoopEcho() {
    loop_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  static void echo(const std::shared_ptr<platform::NetworkConnection> &connection) {
    std::weak_ptr<platform::NetworkConnection> weak = connection;
    connection->receive(1, 1 << 16, [weak](std::span<const std::uint8_t> content, bool isComplete,
                                           std::optional<std::string> error) {
      auto alive = weak.lock();
      if (!alive || error)
        return;
      if (!content.empty())
        alive->send(std::vector<std::uint8_t>(content.begin(), content.end()), nullptr);
      if (!isComplete)
        echo(alive);
    });
  }

  std::unique_ptr<core::EventLoop> loop_;
  std::unique_ptr<platform::TlsListener> listener_;
  // The loop's own.
  std::vector<std::shared_ptr<platform::NetworkConnection>> connections_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void hostLoopEchoFloorAgainstPlainEcho(benchmark::State &state) {
  LoopEcho floor;
  PlainClient toFloor(floor.port(), false);
  PlainEcho echo(toFloor.frame().size());
  PlainClient toEcho(echo.port(), false);
  if (floor.port() == 0 || !toFloor.connected() || !toEcho.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (int warm = 0; warm < 200; ++warm)
    if (!toFloor.roundTrip() || !toEcho.roundTrip())
      return state.SkipWithError("the warm-up failed");
  std::vector<double> floorTimes, echoTimes;
  floorTimes.reserve(roundTripsPerRepetition);
  echoTimes.reserve(roundTripsPerRepetition);
  for (auto _ : state)
    while (floorTimes.size() < roundTripsPerRepetition)
      if (!timedTurn(toFloor, floorTimes) || !timedTurn(toEcho, echoTimes))
        return state.SkipWithError("a round trip failed");
  reportAgainstEcho(state, "floor", floorTimes, echoTimes);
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
BENCHMARK(hostLoopEchoFloorAgainstPlainEcho)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(hostTenControllerThroughput)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(hostIdleProcessorTime)->Iterations(1)->UseRealTime();
BENCHMARK(hostRealtimeAbsorption)->Arg(120)->Repetitions(5)->UseRealTime();

} // namespace vesk::bench::host_benchmarks
