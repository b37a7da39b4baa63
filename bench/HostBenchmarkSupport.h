#pragma once

// The host on loopback TLS as the benchmarks run it: wired as the program
// wires it, its core loop on a thread of its own; and a plain blocking
// OpenSSL client that pings it (or a plain echo) from outside.

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "clients/ClosureHostClientAdapter.h"
#include "core/EventLoop.h"
#include "link/ControllerCredential.h"
#include "wire/ControllerFrameCodec.h"

namespace vesk::bench {

// A host with one paired controller "bench", wired as the program wires
// it: the server, the listener and the connections on one core loop (on a
// thread of its own here), large frames decoded on a queue.
struct RunningHost {
  // Made on the core thread, whose loop it is.
  std::unique_ptr<core::EventLoop> loop;
  core::SerialQueue largeFrames{"bench.host.frames"};
  host::testing::InProcessServer inProcess{{.pairingCode = std::nullopt}};
  std::shared_ptr<host::HelperServer> server;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint64_t> realtimeHandled{0};
  domain::PairingRequest pairing;
  std::thread coreThread;

  // `secret`: the paired controller's key, so that hosts of one run may
  // share it.
  explicit RunningHost(core::Data secret = core::Data(link::ControllerCredential::makeSecret()))
      : pairing{"bench", "Bench", "", std::move(secret)} {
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
    inProcess.options.makeListener = host::testing::LoopbackListener::factory(core, largeFrames);
    server = inProcess.make(core);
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

  // Runs `work` on the core loop and waits until it has run.
  void runOnCore(const std::function<void()> &work) {
    std::promise<void> done;
    auto ran = done.get_future();
    loop->post([&work, &done] {
      work();
      done.set_value();
    });
    ran.wait();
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


// The pre-shared key of the plain clients: the paired device "bench" for
// the host, "pair" for the echo.
inline platform::SecretBytes plainClientSecret;
inline const platform::SecretBytes echoKey = link::ControllerCredential::pairingKey("135790");

inline unsigned int hostClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                           unsigned int maximum) {
  static const char name[] = "device:bench";
  if (maximumIdentity < sizeof name || plainClientSecret.size() > maximum)
    return 0;
  std::memcpy(identity, name, sizeof name);
  std::memcpy(psk, plainClientSecret.data(), plainClientSecret.size());
  return static_cast<unsigned int>(plainClientSecret.size());
}

inline unsigned int echoClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                           unsigned int maximum) {
  if (maximumIdentity < 5 || echoKey.size() > maximum)
    return 0;
  std::memcpy(identity, "pair", 5);
  std::memcpy(psk, echoKey.data(), echoKey.size());
  return static_cast<unsigned int>(echoKey.size());
}

inline unsigned int echoServerKey(SSL *, const char *identity, unsigned char *psk, unsigned int maximum) {
  if (!identity || std::strcmp(identity, "pair") != 0 || echoKey.size() > maximum)
    return 0;
  std::memcpy(psk, echoKey.data(), echoKey.size());
  return static_cast<unsigned int>(echoKey.size());
}

inline SSL_CTX *plainContext(bool server, bool forHost) {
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

inline bool readWhole(SSL *ssl, unsigned char *buffer, std::size_t length) {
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
inline void overwriteUuid(wire::FrameBytes &frame, std::size_t at) {
  static constexpr char digits[] = "0123456789ABCDEF";
  core::Uuid id = core::Uuid::random();
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      frame[at++] = '-';
    frame[at++] = static_cast<std::uint8_t>(digits[id.bytes[i] >> 4]);
    frame[at++] = static_cast<std::uint8_t>(digits[id.bytes[i] & 0x0F]);
  }
}

inline int connectLoopback(std::uint16_t port) {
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
                                          wire::ControllerWirePayload::Ping{core::Uuid::random()}});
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

inline double percentile(std::vector<double> &values, std::size_t perCent) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * perCent / 100)];
}

} // namespace vesk::bench
