#include "platform/network/TlsConnection.h"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <openssl/err.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include "platform/network/TlsContext.h"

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

int protocolVersion(TlsVersion version) {
  return version == TlsVersion::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

// Asio keeps its own callbacks in the context's application data, so ours
// gets a slot of its own.
int contextSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The identity the peer named, per connection, as the server's key
// callback saw it: one it found a key for, so that a handshake failing
// afterwards can tell a wrong key from anything else, or one it found none
// for.
struct OfferedIdentity {
  std::string known;
  std::optional<std::string> unknown;
};

int identitySlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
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
  auto *offered = static_cast<OfferedIdentity *>(SSL_get_ex_data(ssl, identitySlot()));
  for (const auto &entry : tls->keys) {
    if (entry.identity != identity)
      continue;
    if (entry.key.size() > maximumLength)
      return 0;
    if (offered)
      offered->known = entry.identity;
    std::memcpy(psk, entry.key.data(), entry.key.size());
    return static_cast<unsigned int>(entry.key.size());
  }
  // OpenSSL has bounded the identity (PSK_MAX_IDENTITY_LEN) before this.
  if (offered)
    offered->unknown = identity;
  return 0;
}

unsigned int clientKey(SSL *ssl, const char * /*hint*/, char *identity, unsigned int maximumIdentityLength,
                       unsigned char *psk, unsigned int maximumLength) {
  TlsContext *tls = contextOf(ssl);
  if (!tls || tls->keys.empty())
    return 0;
  const PreSharedKey &entry = tls->keys.front();
  if (entry.identity.size() >= maximumIdentityLength || entry.key.size() > maximumLength)
    return 0;
  std::memcpy(identity, entry.identity.c_str(), entry.identity.size() + 1);
  std::memcpy(psk, entry.key.data(), entry.key.size());
  return static_cast<unsigned int>(entry.key.size());
}

class Stream;

// The server-side handshakes in progress in this process, oldest first.
class PendingHandshakes {
public:
  using Entry = std::list<std::weak_ptr<Stream>>::iterator;

  // Adds a handshake; returns the oldest one to close when that makes too
  // many.
  std::shared_ptr<Stream> add(std::weak_ptr<Stream> stream, Entry &entry, bool &registered) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(stream));
    entry = std::prev(entries_.end());
    registered = true;
    while (entries_.size() > maximumPendingTlsHandshakes) {
      auto oldest = entries_.front().lock();
      entries_.pop_front();
      if (oldest) {
        markRemoved(*oldest);
        return oldest;
      }
    }
    return nullptr;
  }

  void remove(Entry entry, bool &registered) {
    std::lock_guard lock(mutex_);
    if (!registered)
      return;
    registered = false;
    entries_.erase(entry);
  }

private:
  void markRemoved(Stream &stream);

  std::mutex mutex_;
  std::list<std::weak_ptr<Stream>> entries_;
};

PendingHandshakes &pendingHandshakes() {
  static PendingHandshakes handshakes;
  return handshakes;
}

// Whether a failed server handshake failed because the peer's Finished,
// the first record sealed with the key, did not decrypt or verify. OpenSSL 3
// reports the first error of its queue, which for a wrong key is the
// provider's failed AEAD operation.
bool failedOnPeerKey(const std::error_code &error) {
  if (error.category() != asio::error::get_ssl_category())
    return false;
  auto code = static_cast<unsigned long>(error.value());
  int reason = ERR_GET_REASON(code);
  switch (ERR_GET_LIB(code)) {
  case ERR_LIB_PROV:
    return reason == PROV_R_CIPHER_OPERATION_FAILED;
  case ERR_LIB_SSL:
    return reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC || reason == SSL_R_DECRYPTION_FAILED ||
           reason == SSL_R_DIGEST_CHECK_FAILED;
  default:
    return false;
  }
}

class Stream : public std::enable_shared_from_this<Stream> {
public:
  Stream(Socket socket, std::shared_ptr<TlsContext> tls, core::Executor &timers)
      : tls_(std::move(tls)), stream_(std::move(socket), tls_->context), timers_(timers) {
    SSL_set_ex_data(stream_.native_handle(), identitySlot(), &offeredIdentity_);
  }

  ~Stream() {
    deadline_.cancel();
    leavePending();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void setEndpoint(std::string host, std::uint16_t port) {
    host_ = std::move(host);
    port_ = port;
  }
  void setSetupError(std::string text) { setupError_ = std::move(text); }

  // A server-side connection counts as a pending handshake from the moment
  // it is accepted, since its socket is held from then on.
  void registerPending() {
    counted_ = true;
    auto oldest = pendingHandshakes().add(weak_from_this(), pendingEntry_, pendingRegistered_);
    if (oldest) {
      networkCounters().handshakesDropped.fetch_add(1, std::memory_order_relaxed);
      asio::post(oldest->executor(), [oldest] {
        if (oldest->phase_ != Phase::ready && !oldest->cancelled_)
          oldest->failSetup(std::string(tlsHandshakeDroppedText));
      });
    }
  }

  void start(NetworkConnection::StateHandler handler) {
    if (started_)
      return;
    started_ = true;
    handler_ = std::move(handler);
    if (cancelled_)
      return report({NetworkState::Kind::cancelled, {}});
    if (phase_ == Phase::failed) // closed before it was started
      return report(failure_);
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

  void receive(std::size_t maximum, NetworkConnection::ReceiveCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed)
      return;
    // Over the high-water mark the next read waits until the queue drains.
    if (phase_ != Phase::ready || queuedBytes_ > tlsQueueHighWater) {
      pendingReceive_ = {maximum, std::move(completion)};
      return;
    }
    read(maximum, std::move(completion));
  }

  void send(OutgoingBytes bytes, NetworkConnection::SendCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed)
      return;
    if (queuedBytes_ + bytes.size() > tlsMaximumQueuedBytes) {
      networkCounters().slowConsumersClosed.fetch_add(1, std::memory_order_relaxed);
      return failSetup(std::string(tlsSlowConsumerText));
    }
    addQueued(bytes.size());
    outgoing_.push_back({std::move(bytes), std::move(completion)});
    if (phase_ == Phase::ready)
      writeNext();
  }

  void cancel() {
    if (cancelled_)
      return;
    cancelled_ = true;
    deadline_.cancel();
    leavePending();
    if (resolver_)
      resolver_->cancel();
    closeSocket();
    dropOutgoing();
    pendingReceive_.reset();
    if (started_)
      report({NetworkState::Kind::cancelled, {}});
  }

  void fail(std::string reason) {
    if (cancelled_ || phase_ == Phase::failed)
      return;
    failSetup(std::move(reason));
  }

  std::optional<std::string> identity() const {
    std::lock_guard lock(identityMutex_);
    return identity_;
  }

  std::size_t queuedBytes() const { return queuedBytesShared_.load(std::memory_order_relaxed); }

  // Under the registry's lock: the registry has already let go of it.
  void forgetPending() { pendingRegistered_ = false; }

  // Only accepted connections ever join the registry, so client streams
  // never touch it, even while the process exits.
  void leavePending() {
    if (counted_)
      pendingHandshakes().remove(pendingEntry_, pendingRegistered_);
  }

private:
  enum class Phase { idle, preparing, ready, failed };
  struct Outgoing {
    OutgoingBytes bytes;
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

  void addQueued(std::size_t count) {
    queuedBytes_ += count;
    queuedBytesShared_.store(queuedBytes_, std::memory_order_relaxed);
  }
  void removeQueued(std::size_t count) {
    queuedBytes_ -= count;
    queuedBytesShared_.store(queuedBytes_, std::memory_order_relaxed);
  }

  void armDeadline() {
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
      stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    auto type = tls_->role == TlsRole::server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    stream_.async_handshake(type, [self = shared_from_this()](const std::error_code &error) {
      if (self->phase_ != Phase::preparing || self->cancelled_)
        return;
      if (error) {
        std::optional<std::string> rejected;
        std::optional<std::string> unknown;
        if (self->tls_->role == TlsRole::server) {
          const auto &offered = self->offeredIdentity_;
          if (!offered.known.empty() && failedOnPeerKey(error))
            rejected = offered.known;
          unknown = offered.unknown;
        }
        return self->failSetup(std::string(tlsHandshakeFailedText), std::move(rejected), std::move(unknown));
      }
      self->becomeReady();
    });
  }

  void becomeReady() {
    deadline_.cancel();
    leavePending();
    {
      std::lock_guard lock(identityMutex_);
      if (tls_->role == TlsRole::server) {
        if (const char *name = SSL_get_psk_identity(stream_.native_handle()))
          identity_ = name;
      } else if (!tls_->keys.empty()) {
        identity_ = tls_->keys.front().identity;
      }
    }
    phase_ = Phase::ready;
    report({NetworkState::Kind::ready, {}});
    resumeReceive();
    writeNext();
  }

  void resumeReceive() {
    if (pendingReceive_ && !cancelled_ && phase_ == Phase::ready && queuedBytes_ <= tlsQueueHighWater) {
      auto pending = std::move(*pendingReceive_);
      pendingReceive_.reset();
      read(pending.maximum, std::move(pending.completion));
    }
  }

  // The socket is of no further use once the connection failed; the holder
  // still cancels, which reports cancelled.
  void failSetup(std::string text, std::optional<std::string> rejectedIdentity = std::nullopt,
                 std::optional<std::string> unknownIdentity = std::nullopt) {
    phase_ = Phase::failed;
    deadline_.cancel();
    leavePending();
    dropOutgoing();
    pendingReceive_.reset();
    closeSocket();
    failure_ = {NetworkState::Kind::failed, std::move(text), std::move(rejectedIdentity), std::move(unknownIdentity)};
    if (started_)
      report(failure_);
  }

  // The write in flight still reads its buffer until its handler runs, so
  // that one stays until then.
  void dropOutgoing() {
    std::size_t kept = writing_ && !outgoing_.empty() ? 1 : 0;
    while (outgoing_.size() > kept) {
      removeQueued(outgoing_.back().bytes.size());
      outgoing_.pop_back();
    }
  }

  void closeSocket() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  void read(std::size_t maximum, NetworkConnection::ReceiveCompletion completion) {
    // Sized once: later reads of the same size reuse it as it is.
    if (inbound_.size() != maximum)
      inbound_.resize(maximum);
    stream_.async_read_some(
        asio::buffer(inbound_), [self = shared_from_this(), completion = std::move(completion)](
                                    const std::error_code &error, std::size_t length) {
          if (self->cancelled_ || self->phase_ == Phase::failed)
            return;
          std::span<const std::uint8_t> content(self->inbound_.data(), length);
          // A peer that closes without the TLS close alert still ends the
          // stream; what it sent before is whole, record by record.
          if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            completion(content, true, std::nullopt);
          else if (error)
            completion(content, false, error.message());
          else
            completion(content, false, std::nullopt);
        });
  }

  void writeNext() {
    if (writing_ || outgoing_.empty() || cancelled_ || phase_ != Phase::ready)
      return;
    writing_ = true;
    // The pieces as they are, no joined copy: TLS reads each in place (a
    // small head with the start of the next, which Asio joins in a buffer
    // of its own, makes one record rather than a short one of its own).
    const OutgoingBytes &bytes = outgoing_.front().bytes;
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(bytes.pieceCount());
    for (std::size_t index = 0; index < bytes.pieceCount(); ++index)
      pieces.push_back(asio::buffer(bytes.piece(index).data(), bytes.piece(index).size()));
    asio::async_write(stream_, pieces,
                      [self = shared_from_this()](const std::error_code &error, std::size_t) {
                        self->writing_ = false;
                        if (self->outgoing_.empty())
                          return;
                        Outgoing sent = std::move(self->outgoing_.front());
                        self->outgoing_.pop_front();
                        self->removeQueued(sent.bytes.size());
                        if (self->cancelled_ || self->phase_ == Phase::failed)
                          return;
                        if (sent.completion)
                          sent.completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
                        // A stream that cannot be written is of no further
                        // use, whether or not the sender asked to hear.
                        if (error)
                          return self->fail(error.message());
                        self->resumeReceive();
                        self->writeNext();
                      });
  }

  std::shared_ptr<TlsContext> tls_;
  asio::ssl::stream<Socket> stream_;
  core::Executor &timers_;
  std::optional<asio::ip::tcp::resolver> resolver_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<std::string> setupError_;
  NetworkConnection::StateHandler handler_;
  Phase phase_ = Phase::idle;
  NetworkState failure_;
  bool started_ = false;
  bool cancelled_ = false;
  bool writing_ = false;
  core::TimerHandle deadline_;
  std::deque<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  std::atomic<std::size_t> queuedBytesShared_{0};
  std::optional<PendingReceive> pendingReceive_;
  std::vector<std::uint8_t> inbound_;
  // Written by the key callback during the handshake, on the strand.
  OfferedIdentity offeredIdentity_;
  PendingHandshakes::Entry pendingEntry_{};
  bool pendingRegistered_ = false; // guarded by the registry's mutex
  bool counted_ = false;
  mutable std::mutex identityMutex_;
  std::optional<std::string> identity_;
};

void PendingHandshakes::markRemoved(Stream &stream) { stream.forgetPending(); }

// The handle its holder keeps. Every operation hops to the stream's strand;
// the stream itself lives as long as an operation of it is pending.
class TlsStreamConnection final : public NetworkConnection {
public:
  explicit TlsStreamConnection(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  void start(StateHandler handler) override {
    asio::post(stream_->executor(),
               [stream = stream_, handler = std::move(handler)]() mutable { stream->start(std::move(handler)); });
  }
  void receive(std::size_t, std::size_t maximum, ReceiveCompletion completion) override {
    // Dispatched: issued from a completion on the strand, it runs at once.
    asio::dispatch(stream_->executor(), [stream = stream_, maximum, completion = std::move(completion)]() mutable {
      stream->receive(maximum, std::move(completion));
    });
  }
  void send(OutgoingBytes bytes, SendCompletion completion) override {
    asio::dispatch(stream_->executor(),
                   [stream = stream_, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
                     stream->send(std::move(bytes), std::move(completion));
                   });
  }
  void cancel() override {
    asio::post(stream_->executor(), [stream = stream_] { stream->cancel(); });
  }
  void fail(std::string reason) override {
    asio::post(stream_->executor(), [stream = stream_, reason = std::move(reason)]() mutable {
      stream->fail(std::move(reason));
    });
  }
  void post(std::function<void()> work) override { asio::post(stream_->executor(), std::move(work)); }
  std::optional<std::string> presharedKeyIdentity() const override { return stream_->identity(); }
  std::size_t queuedSendBytes() const override { return stream_->queuedBytes(); }

private:
  std::shared_ptr<Stream> stream_;
};

} // namespace

TlsContext::TlsContext(TlsRole r, std::vector<PreSharedKey> k)
    : role(r), keys(std::move(k)),
      context(r == TlsRole::server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client) {}

std::string_view describe(TlsSetupFailure failure) {
  switch (failure) {
  case TlsSetupFailure::versionsUnsupported:
    return "The TLS versions are not supported";
  case TlsSetupFailure::cipherSuiteUnsupported:
    return "The cipher suite is not supported";
  case TlsSetupFailure::cipherSuitesUnavailable:
    return "The cipher suites are not available";
  case TlsSetupFailure::contextUnavailable:
    return "The TLS context could not be prepared";
  }
  return "The TLS parameters are invalid";
}

NetworkCounters &networkCounters() {
  static NetworkCounters counters;
  return counters;
}

core::Expected<std::shared_ptr<TlsContext>, TlsSetupError> makeTlsContext(const TlsParameters &parameters,
                                                                          TlsRole role) {
  auto tls = std::make_shared<TlsContext>(role, parameters.preSharedKeys);
  SSL_CTX *native = tls->context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, protocolVersion(parameters.minimumVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native, protocolVersion(parameters.maximumVersion)) != 1)
    return core::fail(TlsSetupFailure::versionsUnsupported);
  std::string names;
  for (std::uint16_t number : parameters.cipherSuites) {
    const SuiteName *found = nullptr;
    for (const auto &suite : knownSuites)
      if (suite.number == number)
        found = &suite;
    if (!found) {
      char text[8];
      std::snprintf(text, sizeof text, "%04X", number);
      return core::fail(TlsSetupFailure::cipherSuiteUnsupported, std::string("0x") + text);
    }
    if (!names.empty())
      names += ':';
    names += found->name;
  }
  if (!names.empty()) {
    // Only the listed suites: none of TLS 1.3's defaults either.
    if (SSL_CTX_set_cipher_list(native, names.c_str()) != 1 || SSL_CTX_set_ciphersuites(native, "") != 1)
      return core::fail(TlsSetupFailure::cipherSuitesUnavailable, names);
  }
  if (SSL_CTX_set_ex_data(native, contextSlot(), tls.get()) != 1)
    return core::fail(TlsSetupFailure::contextUnavailable);
  if (role == TlsRole::server)
    SSL_CTX_set_psk_server_callback(native, serverKey);
  else
    SSL_CTX_set_psk_client_callback(native, clientKey);
  tls->context.set_verify_mode(asio::ssl::verify_none);
  tls->noDelay = parameters.noDelay;
  return tls;
}

std::shared_ptr<NetworkConnection> acceptedTlsConnection(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<TlsContext> tls,
                                                         core::Executor &timers) {
  auto stream = std::make_shared<Stream>(std::move(socket), std::move(tls), timers);
  stream->registerPending();
  return std::make_shared<TlsStreamConnection>(std::move(stream));
}

std::shared_ptr<NetworkConnection> connectTls(asio::io_context &context, std::string host, std::uint16_t port,
                                              const TlsParameters &parameters, core::Executor &timers) {
  auto tls = makeTlsContext(parameters, TlsRole::client);
  auto shared = tls ? *tls : std::make_shared<TlsContext>(TlsRole::client, std::vector<PreSharedKey>{});
  auto stream = std::make_shared<Stream>(Socket(asio::make_strand(context)), shared, timers);
  stream->setEndpoint(std::move(host), port);
  if (!tls)
    stream->setSetupError(tls.error().message());
  return std::make_shared<TlsStreamConnection>(std::move(stream));
}

} // namespace vesk::platform
