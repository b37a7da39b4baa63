/*
 * Runs pre-shared-key TLS over TCP and presents each stream as a NetworkConnection. The handle
 * forwards calls to a shared Stream, whose state is touched on its socket's executor, apart from
 * the negotiated identity, which a mutex guards. A client resolves, connects and then shakes
 * hands, while an accepted socket goes straight to the handshake; one deadline covers all of it.
 * Sends and a receive issued early wait until the handshake is done. The key callbacks find their
 * keys through a pointer stored in the OpenSSL context, so a TlsContext must outlive the streams
 * using it, which each Stream ensures by sharing ownership.
 */
#include "platform/TlsConnection.h"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <deque>
#include <mutex>
#include <openssl/ssl.h>

#include "platform/TlsContext.h"

namespace vesk::platform {

namespace {

using Socket = asio::ip::tcp::socket;

// IANA number to OpenSSL name, for the suites this host speaks.
struct SuiteName {
  std::uint16_t number;
  const char *name;
};
constexpr SuiteName knownSuites[] = {
    {0x00A8, "PSK-AES128-GCM-SHA256"},
};

// Any value other than tls12 maps to TLS 1.3.
int protocolVersion(TlsVersion version) {
  return version == TlsVersion::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

// Asio keeps its own callbacks in the context's application data, so ours
// gets a slot of its own.
int contextSlot() {
  // The static runs the registration once, even with several threads arriving together, so storing
  // and looking up use the same index.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

TlsContext *contextOf(SSL *ssl) {
  return static_cast<TlsContext *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextSlot()));
}

// The server names no identity hint; it takes the first key whose identity
// the client sent, in the order the parameters list them.
unsigned int serverKey(SSL *ssl, const char *identity, unsigned char *psk, unsigned int maximumLength) {
  TlsContext *tls = contextOf(ssl);
  if (!tls || !identity)
    return 0;
  for (const auto &entry : tls->keys) {
    if (entry.identity != identity)
      continue;
    if (entry.key.size() > maximumLength)
      return 0;
    std::memcpy(psk, entry.key.data(), entry.key.size());
    return static_cast<unsigned int>(entry.key.size());
  }
  return 0;
}

unsigned int clientKey(SSL *ssl, const char * /*hint*/, char *identity, unsigned int maximumIdentityLength,
                       unsigned char *psk, unsigned int maximumLength) {
  TlsContext *tls = contextOf(ssl);
  if (!tls || tls->keys.empty())
    return 0;
  const PreSharedKey &entry = tls->keys.front();
  // The identity needs room for its terminating zero, hence >= here but > for the key. With a
  // limit of 128, an identity of 127 characters passes and copies 128 bytes, while one of 128 is
  // refused.
  if (entry.identity.size() >= maximumIdentityLength || entry.key.size() > maximumLength)
    return 0;
  std::memcpy(identity, entry.identity.c_str(), entry.identity.size() + 1);
  std::memcpy(psk, entry.key.data(), entry.key.size());
  return static_cast<unsigned int>(entry.key.size());
}

class Stream : public std::enable_shared_from_this<Stream> {
public:
  Stream(Socket socket, std::shared_ptr<TlsContext> tls, core::Executor &timers)
      : tls_(std::move(tls)), stream_(std::move(socket), tls_->context), timers_(timers) {}

  ~Stream() { deadline_.cancel(); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void setEndpoint(std::string host, std::uint16_t port) {
    host_ = std::move(host);
    port_ = port;
  }
  void setSetupError(std::string text) { setupError_ = std::move(text); }

  // Works once; later calls return without replacing the handler. A cancel that came before it
  // reported nothing, so it is reported here, and so is an error stored by setSetupError, since
  // only now is there a handler to tell.
  void start(NetworkConnection::StateHandler handler) {
    if (started_)
      return;
    started_ = true;
    handler_ = std::move(handler);
    if (cancelled_)
      return report({NetworkState::Kind::cancelled, {}});
    if (setupError_)
      return failSetup(*setupError_);
    phase_ = Phase::preparing;
    armDeadline();
    report({NetworkState::Kind::preparing, {}});
    if (tls_->role == TlsRole::server)
      beginHandshake();
    else
      resolve();
  }

  // Once cancelled or failed, the completion is dropped without being called. Before ready there
  // is one slot, so a second early receive takes the place of the first.
  void receive(std::size_t maximum, NetworkConnection::ReceiveCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed)
      return;
    if (phase_ != Phase::ready) {
      pendingReceive_ = {maximum, std::move(completion)};
      return;
    }
    read(maximum, std::move(completion));
  }

  void send(std::vector<std::uint8_t> bytes, NetworkConnection::SendCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed)
      return;
    // Queued in every live phase, so bytes sent before the handshake ends leave in call order once
    // becomeReady starts the writing.
    outgoing_.push_back({std::move(bytes), std::move(completion)});
    if (phase_ == Phase::ready)
      writeNext();
  }

  void cancel() {
    if (cancelled_)
      return;
    // Set before the socket closes: the handlers that closing aborts check this flag and return
    // without reporting an error of their own.
    cancelled_ = true;
    deadline_.cancel();
    if (resolver_)
      resolver_->cancel();
    closeSocket();
    dropOutgoing();
    pendingReceive_.reset();
    if (started_)
      report({NetworkState::Kind::cancelled, {}});
  }

  std::optional<std::string> identity() const {
    std::lock_guard lock(identityMutex_);
    return identity_;
  }

private:
  // Moves forward only: idle, preparing, then ready or failed, with a setup error going from idle
  // straight to failed. Preparing spans resolving, connecting and the handshake. Cancellation is
  // kept apart in cancelled_, as it can come in any phase.
  enum class Phase { idle, preparing, ready, failed };
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    NetworkConnection::SendCompletion completion;
  };
  struct PendingReceive {
    std::size_t maximum;
    NetworkConnection::ReceiveCompletion completion;
  };

  void report(const NetworkState &state) {
    if (handler_)
      handler_(state);
  }

  void armDeadline() {
    // The timer holds only a weak pointer, so a waiting deadline does not keep a finished stream
    // alive. Its callback runs on the timers' executor and therefore posts to the stream's own,
    // where the phase is checked again, because the handshake may have ended in the meantime.
    std::weak_ptr<Stream> weak = weak_from_this();
    deadline_ = timers_.postAfter(tlsHandshakeTimeout, [weak] {
      if (auto self = weak.lock())
        asio::post(self->executor(), [self] {
          if (self->phase_ == Phase::preparing && !self->cancelled_)
            self->failSetup(std::string(tlsHandshakeTimedOutText));
        });
    });
  }

  void resolve() {
    // Built on the stream's executor, so the resolver's handler is serialized with everything else
    // that touches the stream.
    resolver_.emplace(executor());
    resolver_->async_resolve(host_, std::to_string(port_),
                             [self = shared_from_this()](const std::error_code &error,
                                                         asio::ip::tcp::resolver::results_type results) {
                               if (self->phase_ != Phase::preparing || self->cancelled_)
                                 return;
                               if (error)
                                 return self->failSetup(error.message());
                               self->connect(results);
                             });
  }

  void connect(const asio::ip::tcp::resolver::results_type &results) {
    asio::async_connect(stream_.lowest_layer(), results,
                        [self = shared_from_this()](const std::error_code &error, const asio::ip::tcp::endpoint &) {
                          // A deadline or a cancel may have struck while this handler was queued,
                          // so even a successful connect must not go on to the handshake.
                          if (self->phase_ != Phase::preparing || self->cancelled_)
                            return;
                          if (error)
                            return self->failSetup(error.message());
                          self->beginHandshake();
                        });
  }

  void beginHandshake() {
    if (tls_->noDelay) {
      std::error_code ignored;
      // Failing to set the option affects only latency, so the error does not stop the connection.
      stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    auto type = tls_->role == TlsRole::server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    stream_.async_handshake(type, [self = shared_from_this()](const std::error_code &error) {
      if (self->phase_ != Phase::preparing || self->cancelled_)
        return;
      if (error)
        return self->failSetup(std::string(tlsHandshakeFailedText));
      self->becomeReady();
    });
  }

  void becomeReady() {
    deadline_.cancel();
    {
      // The identity is stored before ready is reported, so a state handler can already read it.
      // The lock is released before that report, because identity() takes the same non-recursive
      // mutex and would deadlock if called from the handler.
      std::lock_guard lock(identityMutex_);
      if (tls_->role == TlsRole::server) {
        if (const char *name = SSL_get_psk_identity(stream_.native_handle()))
          identity_ = name;
      } else if (!tls_->keys.empty()) {
        identity_ = tls_->keys.front().identity;
      }
    }
    // Changed before the report, so that a send dispatched from the state handler is written at
    // once. It joins the back of the queue, behind the early ones, and the writeNext below then
    // finds a write running and returns.
    phase_ = Phase::ready;
    report({NetworkState::Kind::ready, {}});
    if (pendingReceive_ && !cancelled_) {
      auto pending = std::move(*pendingReceive_);
      pendingReceive_.reset();
      read(pending.maximum, std::move(pending.completion));
    }
    writeNext();
  }

  // The socket is of no further use once setting up failed; the holder
  // still cancels, which reports cancelled.
  void failSetup(std::string text) {
    // The phase changes before the socket closes, so operations aborted by the close find it no
    // longer preparing and the failure is reported once.
    phase_ = Phase::failed;
    deadline_.cancel();
    dropOutgoing();
    pendingReceive_.reset();
    closeSocket();
    report({NetworkState::Kind::failed, std::move(text)});
  }

  // The write in flight still reads its buffer until its handler runs, so
  // that one stays until then.
  void dropOutgoing() {
    // With A being written and B and C waiting, only A stays. Erasing at the back of a deque
    // leaves the reference to its front valid.
    if (writing_ && !outgoing_.empty())
      outgoing_.erase(outgoing_.begin() + 1, outgoing_.end());
    else
      outgoing_.clear();
  }

  void closeSocket() {
    std::error_code ignored;
    // Closes TCP directly, without a TLS close alert, and makes pending operations complete with
    // an error. Closing a socket that is already closed is harmless here.
    stream_.lowest_layer().close(ignored);
  }

  void read(std::size_t maximum, NetworkConnection::ReceiveCompletion completion) {
    // One buffer serves all reads, so a receive has to complete before the next is issued. A read
    // may deliver less than asked: with a maximum of 4096 and 100 bytes arriving, the completion
    // gets a vector of 100.
    inbound_.resize(maximum);
    stream_.async_read_some(
        asio::buffer(inbound_), [self = shared_from_this(), completion = std::move(completion)](
                                    const std::error_code &error, std::size_t length) {
          if (self->cancelled_)
            return;
          std::vector<std::uint8_t> content(self->inbound_.begin(),
                                            self->inbound_.begin() + static_cast<std::ptrdiff_t>(length));
          // A peer that closes without the TLS close alert still ends the
          // stream; what it sent before is whole, record by record.
          if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            completion(std::move(content), true, std::nullopt);
          else if (error)
            completion(std::move(content), false, error.message());
          else
            completion(std::move(content), false, std::nullopt);
        });
  }

  void writeNext() {
    // One write at a time: async_write is made of several smaller writes, and a second one started
    // meanwhile could mix its bytes into the first.
    if (writing_ || outgoing_.empty() || cancelled_)
      return;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(outgoing_.front().bytes),
                      [self = shared_from_this()](const std::error_code &error, std::size_t) {
                        // Cleared, and the entry taken off the queue, before the completion runs,
                        // so a completion that sends again sees a consistent queue and may start
                        // the next write itself. After a cancel the entry is just released here,
                        // its completion not called.
                        self->writing_ = false;
                        if (self->outgoing_.empty())
                          return;
                        Outgoing sent = std::move(self->outgoing_.front());
                        self->outgoing_.pop_front();
                        if (self->cancelled_)
                          return;
                        if (sent.completion)
                          sent.completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
                        self->writeNext();
                      });
  }

  // Declared before stream_, which is built from its context, and so destroyed after it.
  std::shared_ptr<TlsContext> tls_;
  asio::ssl::stream<Socket> stream_;
  core::Executor &timers_;
  std::optional<asio::ip::tcp::resolver> resolver_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<std::string> setupError_;
  NetworkConnection::StateHandler handler_;
  Phase phase_ = Phase::idle;
  bool started_ = false;
  bool cancelled_ = false;
  bool writing_ = false;
  core::TimerHandle deadline_;
  // Adding to the back of a deque does not move its front, whose bytes the running write still
  // refers to.
  std::deque<Outgoing> outgoing_;
  std::optional<PendingReceive> pendingReceive_;
  std::vector<std::uint8_t> inbound_;
  // Needed because identity() is called from the holder's thread, without going through the
  // executor.
  mutable std::mutex identityMutex_;
  std::optional<std::string> identity_;
};

// The handle its holder keeps. Every operation hops to the stream's strand;
// the stream itself lives as long as an operation of it is pending.
class TlsStreamConnection final : public NetworkConnection {
public:
  explicit TlsStreamConnection(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  void start(StateHandler handler) override {
    // Posted rather than dispatched, so the state handler never runs inside the caller's own
    // start().
    asio::post(stream_->executor(),
               [stream = stream_, handler = std::move(handler)]() mutable { stream->start(std::move(handler)); });
  }
  void receive(std::size_t, std::size_t maximum, ReceiveCompletion completion) override {
    // Dispatched: issued from a completion on the strand, it runs at once.
    asio::dispatch(stream_->executor(), [stream = stream_, maximum, completion = std::move(completion)]() mutable {
      stream->receive(maximum, std::move(completion));
    });
  }
  void send(std::vector<std::uint8_t> bytes, SendCompletion completion) override {
    asio::dispatch(stream_->executor(),
                   [stream = stream_, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
                     stream->send(std::move(bytes), std::move(completion));
                   });
  }
  void cancel() override {
    // Posted as well: a cancel issued from within a completion takes effect after that completion
    // has returned.
    asio::post(stream_->executor(), [stream = stream_] { stream->cancel(); });
  }
  std::optional<std::string> presharedKeyIdentity() const override { return stream_->identity(); }

private:
  std::shared_ptr<Stream> stream_;
};

} // namespace

TlsContext::TlsContext(TlsRole r, std::vector<PreSharedKey> k)
    : role(r), keys(std::move(k)),
      context(r == TlsRole::server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client) {}

// Fails with a text for the user of the connection rather than throwing for an unsupported version
// or suite. The context it returns may be shared by many streams.
core::Expected<std::shared_ptr<TlsContext>, std::string> makeTlsContext(const TlsParameters &parameters,
                                                                        TlsRole role) {
  auto tls = std::make_shared<TlsContext>(role, parameters.preSharedKeys);
  SSL_CTX *native = tls->context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, protocolVersion(parameters.minimumVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native, protocolVersion(parameters.maximumVersion)) != 1)
    return core::Unexpected(std::string("The TLS versions are not supported"));
  std::string names;
  for (std::uint16_t number : parameters.cipherSuites) {
    const SuiteName *found = nullptr;
    for (const auto &suite : knownSuites)
      if (suite.number == number)
        found = &suite;
    if (!found) {
      char text[8];
      // Four hex digits and the terminating zero fit for every 16-bit number; 0x1301, for example,
      // gives "The cipher suite 0x1301 is not supported".
      std::snprintf(text, sizeof text, "%04X", number);
      return core::Unexpected(std::string("The cipher suite 0x") + text + " is not supported");
    }
    if (!names.empty())
      names += ':';
    names += found->name;
  }
  // An empty list leaves OpenSSL's default suites in place.
  if (!names.empty()) {
    // Only the listed suites: none of TLS 1.3's defaults either.
    if (SSL_CTX_set_cipher_list(native, names.c_str()) != 1 || SSL_CTX_set_ciphersuites(native, "") != 1)
      return core::Unexpected("The cipher suites are not available: " + names);
  }
  // Stores a plain pointer, which the key callbacks read back through contextOf. It does not own
  // the TlsContext, so there is no ownership cycle.
  if (SSL_CTX_set_ex_data(native, contextSlot(), tls.get()) != 1)
    return core::Unexpected(std::string("The TLS context could not be prepared"));
  if (role == TlsRole::server)
    SSL_CTX_set_psk_server_callback(native, serverKey);
  else
    SSL_CTX_set_psk_client_callback(native, clientKey);
  // No certificate is checked; with a pre-shared-key suite, the handshake succeeds only if both
  // sides hold the same key.
  tls->context.set_verify_mode(asio::ssl::verify_none);
  tls->noDelay = parameters.noDelay;
  return tls;
}

std::shared_ptr<NetworkConnection> acceptedTlsConnection(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<TlsContext> tls,
                                                         core::Executor &timers) {
  // The socket is already connected, so no endpoint is set; the handshake waits for start().
  return std::make_shared<TlsStreamConnection>(std::make_shared<Stream>(std::move(socket), std::move(tls), timers));
}

std::shared_ptr<NetworkConnection> connectTls(asio::io_context &context, std::string host, std::uint16_t port,
                                              const TlsParameters &parameters, core::Executor &timers) {
  auto tls = makeTlsContext(parameters, TlsRole::client);
  // When the parameters are refused, an empty context stands in so that a Stream can still be
  // built. It never reaches a handshake: start() reports the stored error as a failed state, so
  // callers handle bad parameters and network failures in one place.
  auto shared = tls ? *tls : std::make_shared<TlsContext>(TlsRole::client, std::vector<PreSharedKey>{});
  // The strand becomes the socket's executor, and the stream's operations, the resolver's
  // included, take theirs from it.
  auto stream = std::make_shared<Stream>(Socket(asio::make_strand(context)), shared, timers);
  stream->setEndpoint(std::move(host), port);
  if (!tls)
    stream->setSetupError(tls.error());
  return std::make_shared<TlsStreamConnection>(std::move(stream));
}

} // namespace vesk::platform
