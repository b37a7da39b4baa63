// Round trip of a ping-sized envelope over loopback TLS 1.2 with the link's
// pre-shared-key suite: through the host's wire connection (the host answers
// each ping with a pong), against a plain blocking OpenSSL echo of the same
// bytes with the same suite, in the same run. The goal: our median within
// 1.5 times the plain echo's.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/EventLoop.h"
#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "link/ControllerWireConnection.h"
#include "platform/network/TlsConnection.h"
#include "platform/network/TlsListener.h"

namespace vesk::bench::link_benchmarks {

namespace {

using Payload = wire::ControllerWirePayload;

// Both benchmarks, and both ends of each, take this one key, so the two handshakes differ only in
// the code that runs them.
const platform::SecretBytes benchmarkKey = link::ControllerCredential::pairingKey("246810");

// The bytes of one ping envelope as the link frames it.
wire::FrameBytes pingFrame() {
  wire::ControllerWireEnvelope envelope{34, 0, core::Uuid::random(), core::systemWallClock()(), 1, std::nullopt,
                                        Payload::Ping{core::Uuid::random()}};
  auto frame = wire::ControllerFrameCodec::encode(envelope);
  // A failed encode gives an empty frame instead of an error; a label of "frame 0 bytes" is the
  // sign of it.
  return frame ? *frame : wire::FrameBytes();
}


void wireConnectionPingRoundTrip(benchmark::State &state) {
  // The host has its network thread; the controller runs its context on
  // the benchmark's thread, as the plain echo's client does its reads.
  core::SerialQueue hostNetwork("bench.host");
  // The hint of 1 tells asio that a single thread runs this context, which is the benchmark's own.
  asio::io_context controllerNetwork(1);
  core::ManualExecutor timers;
  auto made = platform::TlsListener::make(hostNetwork.context(),
                                          link::ControllerTLSParameters::parameters({{benchmarkKey, "pair"}}),
                                          "127.0.0.1", timers);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto listener = std::move(*made);
  // Guards `host`, which the connection handler sets and the teardown below reads on the
  // benchmark's thread.
  std::mutex hostMutex;
  std::shared_ptr<link::ControllerWireConnection> host;
  listener->setNewConnectionHandler([&](std::shared_ptr<platform::NetworkConnection> connection) {
    auto wire = std::make_shared<link::ControllerWireConnection>(std::move(connection), timers);
    // The handler holds a plain pointer because a shared one, kept inside the connection it points
    // to, would keep that connection alive for good.
    link::ControllerWireConnection *raw = wire.get();
    wire->setOnEnvelope([raw](wire::ControllerWireEnvelope envelope) {
      // Only a ping is answered, and its body goes back in the pong; other payloads are dropped.
      if (auto *ping = envelope.payload.get<Payload::Ping>())
        raw->send(Payload::Pong{ping->body}, core::Uuid::random(), std::nullopt);
    });
    std::lock_guard lock(hostMutex);
    host = wire;
    wire->start();
  });
  // Started once the connection handler is in place, so the controller's connection cannot arrive
  // before there is something to take it.
  listener->start();

  std::uint64_t replies = 0;
  auto controller = std::make_unique<link::ControllerWireConnection>(platform::connectTls(
      controllerNetwork, "127.0.0.1", listener->port(),
      link::ControllerTLSParameters::parameters(benchmarkKey, "pair"), timers), timers);
  // Counts each envelope of whatever kind as a reply, without matching a pong to its ping. That is
  // enough because one ping at a time is under way.
  controller->setOnEnvelope([&](wire::ControllerWireEnvelope) { ++replies; });
  // Runs the controller's handlers one by one on this thread until the count is reached. The
  // replies are counted inside those handlers, so the counter needs no lock.
  auto waitForReply = [&](std::uint64_t count) {
    while (replies < count)
      controllerNetwork.run_one();
  };
  controller->start();

  std::uint64_t sent = 0;
  // The first round trip waits for the handshake; it is not measured.
  controller->send(Payload::Ping{core::Uuid::random()}, core::Uuid::random(), std::nullopt);
  // `sent` becomes 1 and the wait ends at the first reply; the first measured round then sends and
  // waits for the second.
  waitForReply(++sent);
  for (auto _ : state) {
    controller->send(Payload::Ping{core::Uuid::random()}, core::Uuid::random(), std::nullopt);
    waitForReply(++sent);
  }
  state.SetLabel("frame " + std::to_string(pingFrame().size()) + " bytes");

  // Both ends are cancelled before they are released, and the queues are emptied afterwards, while
  // the objects their handlers may still use exist.
  controller->cancel();
  {
    // Locked in a block of its own: the connection handler takes the same mutex, so holding it
    // through the sync below could leave both sides waiting for each other.
    std::lock_guard lock(hostMutex);
    if (host)
      host->cancel();
  }
  controller.reset();
  listener.reset();
  // Runs what the cancelled connection left ready, without waiting for more.
  controllerNetwork.poll();
  hostNetwork.sync();
  std::lock_guard lock(hostMutex);
  host.reset();
}

// The plain echo: blocking sockets, OpenSSL alone.
unsigned int serverKey(SSL *, const char *identity, unsigned char *psk, unsigned int maximum) {
  // Returning 0 tells OpenSSL there is no key for this identity, and the handshake fails.
  if (!identity || std::strcmp(identity, "pair") != 0 || benchmarkKey.size() > maximum)
    return 0;
  std::memcpy(psk, benchmarkKey.data(), benchmarkKey.size());
  return static_cast<unsigned int>(benchmarkKey.size());
}

unsigned int clientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                       unsigned int maximum) {
  if (maximumIdentity < 5 || benchmarkKey.size() > maximum)
    return 0;
  // Five bytes are the four letters and the closing zero, which OpenSSL needs to find the
  // identity's end.
  std::memcpy(identity, "pair", 5);
  std::memcpy(psk, benchmarkKey.data(), benchmarkKey.size());
  return static_cast<unsigned int>(benchmarkKey.size());
}

SSL_CTX *makeContext(bool server) {
  SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Equal minimum and maximum pin the version to TLS 1.2. With TLS 1.3 allowed, the cipher list
  // below would not govern the suite chosen, and the comparison would no longer be like for like.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
  if (server)
    SSL_CTX_set_psk_server_callback(context, serverKey);
  else
    SSL_CTX_set_psk_client_callback(context, clientKey);
  return context;
}

// SSL_read may return fewer bytes than asked: of 100 wanted, a first read of 60 leaves 40 to be
// read at offset 60. False means that the peer closed or the read failed.
bool readExactly(SSL *ssl, unsigned char *buffer, int length) {
  int done = 0;
  while (done < length) {
    int got = SSL_read(ssl, buffer + done, length - done);
    if (got <= 0)
      return false;
    done += got;
  }
  return true;
}

void plainOpenSslEcho(benchmark::State &state) {
  auto frame = pingFrame();
  int length = static_cast<int>(frame.size());
  int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is left at 0, so the system picks a free one; getsockname writes it back into
  // `address`, which the client then connects to.
  if (::bind(listening, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listening, 1) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  SSL_CTX *serverContext = makeContext(true);
  SSL_CTX *clientContext = makeContext(false);
  // Set as TCP_NODELAY on both sockets, so that small frames are not held back to be merged with
  // later ones.
  int yes = 1;
  // Serves one connection and uses this function's locals by reference, so it must be joined
  // before they go.
  std::thread server([&] {
    int socket = ::accept(listening, nullptr, nullptr);
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SSL *ssl = SSL_new(serverContext);
    SSL_set_fd(ssl, socket);
    std::vector<unsigned char> buffer(frame.size());
    // The condition does the whole echo; the loop ends when the client closes or a read or write
    // fails.
    if (SSL_accept(ssl) == 1)
      while (readExactly(ssl, buffer.data(), length) && SSL_write(ssl, buffer.data(), length) == length) {
      }
    SSL_free(ssl);
    ::close(socket);
  });
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    state.SkipWithError("cannot connect on loopback");
  SSL *ssl = SSL_new(clientContext);
  SSL_set_fd(ssl, socket);
  if (SSL_connect(ssl) != 1)
    state.SkipWithError("the handshake failed");
  std::vector<unsigned char> echoed(frame.size());
  // Medians and 99th percentiles, the statistics the host's round trip is
  // compared on.
  std::vector<double> microseconds;
  // Room for a million samples up front, so that growing the vector does not disturb the rounds up
  // to there.
  microseconds.reserve(1'000'000);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (SSL_write(ssl, frame.data(), length) != length || !readExactly(ssl, echoed.data(), length)) {
      state.SkipWithError("the echo failed");
      // Leaves the loop but not the function: the server's thread must still be joined and the
      // contexts freed.
      break;
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    // Taken by position in the sorted samples: of 1,000, p50 is the one at index 500 and p99 the
    // one at 990; a single sample gives index 0 for both.
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
  }
  state.SetLabel("frame " + std::to_string(frame.size()) + " bytes");
  // The session is ended before the join because the server's thread sits in a read until it sees
  // the close; joining first would wait for ever.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(socket);
  server.join();
  ::close(listening);
  SSL_CTX_free(serverContext);
  SSL_CTX_free(clientContext);
}

} // namespace

// Real time, since part of each round trip is spent on the other end's thread, which this thread's
// processor time would leave out.
BENCHMARK(wireConnectionPingRoundTrip)->Repetitions(5)->UseRealTime();
BENCHMARK(plainOpenSslEcho)->Repetitions(5)->UseRealTime();

} // namespace vesk::bench::link_benchmarks
