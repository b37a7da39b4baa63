#include "platform/network/TlsConnection.h"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <openssl/bio.h>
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

// TLS goes straight to the socket: OpenSSL encrypts each record into its
// own buffer and sends it from there, with no buffer pair between it and
// the socket and no completion per record, so a frame of a megabyte costs
// its encryption and its sends. The socket is the connection's own, made
// non-blocking by Asio; a send never raises SIGPIPE, and once the
// connection has closed its socket OpenSSL reaches nothing.
struct SocketTransport {
  int descriptor = -1;
  bool ended = false; // the peer closed its side
  int error = 0;      // the last failed send's or receive's errno
};

SocketTransport *transportOf(BIO *bio) { return static_cast<SocketTransport *>(BIO_get_data(bio)); }

// The transport of a call whose socket is still open; none once it was
// closed (a bad descriptor, as the socket itself would say).
SocketTransport *openTransport(BIO *bio) {
  BIO_clear_retry_flags(bio);
  SocketTransport *transport = transportOf(bio);
  if (transport && transport->descriptor < 0) {
    transport->error = EBADF;
    return nullptr;
  }
  return transport;
}

int transportWrite(BIO *bio, const char *data, int length) {
  SocketTransport *transport = openTransport(bio);
  if (!transport)
    return -1;
  ssize_t sent;
  do
    sent = ::send(transport->descriptor, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (sent < 0 && errno == EINTR);
  if (sent >= 0)
    return static_cast<int>(sent);
  transport->error = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    BIO_set_retry_write(bio);
  return -1;
}

int transportRead(BIO *bio, char *data, int length) {
  SocketTransport *transport = openTransport(bio);
  if (!transport)
    return -1;
  ssize_t received;
  do
    received = ::recv(transport->descriptor, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
  while (received < 0 && errno == EINTR);
  if (received > 0)
    return static_cast<int>(received);
  if (received == 0) {
    transport->ended = true;
    return 0;
  }
  transport->error = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    BIO_set_retry_read(bio);
  return -1;
}

long transportControl(BIO *bio, int command, long, void *) {
  switch (command) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF: {
    SocketTransport *transport = transportOf(bio);
    return transport && transport->ended ? 1 : 0;
  }
  default:
    return 0;
  }
}

int transportCreate(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once for the process; null only if OpenSSL had no memory for it.
const BIO_METHOD *transportMethod() {
  static BIO_METHOD *const method = [] {
    BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk socket");
    if (made && (BIO_meth_set_write(made, transportWrite) != 1 || BIO_meth_set_read(made, transportRead) != 1 ||
                 BIO_meth_set_ctrl(made, transportControl) != 1 || BIO_meth_set_create(made, transportCreate) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

struct SslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// What OpenSSL said of a call that did not succeed, in the error codes the
// rest of this file reads: OpenSSL's own first error in its category, or
// the socket's errno. `ended` is a peer that closed its side, with the
// close alert or without it.
struct TlsOutcome {
  enum class Kind { done, wantRead, wantWrite, ended, failed };
  Kind kind = Kind::done;
  std::error_code error{};
};

TlsOutcome outcomeOf(SSL *ssl, int result, const SocketTransport &transport) {
  int kind = SSL_get_error(ssl, result);
  auto first = static_cast<int>(ERR_get_error());
  switch (kind) {
  case SSL_ERROR_NONE:
    return {};
  case SSL_ERROR_WANT_READ:
    return {TlsOutcome::Kind::wantRead};
  case SSL_ERROR_WANT_WRITE:
    return {TlsOutcome::Kind::wantWrite};
  case SSL_ERROR_ZERO_RETURN:
    return {TlsOutcome::Kind::ended};
  case SSL_ERROR_SSL:
    if (ERR_GET_LIB(static_cast<unsigned long>(first)) == ERR_LIB_SSL &&
        ERR_GET_REASON(static_cast<unsigned long>(first)) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return {TlsOutcome::Kind::ended, asio::ssl::error::stream_truncated};
    return {TlsOutcome::Kind::failed, std::error_code(first, asio::error::get_ssl_category())};
  case SSL_ERROR_SYSCALL:
    if (first != 0)
      return {TlsOutcome::Kind::failed, std::error_code(first, asio::error::get_ssl_category())};
    if (transport.ended)
      return {TlsOutcome::Kind::ended, asio::ssl::error::stream_truncated};
    if (transport.error != 0)
      return {TlsOutcome::Kind::failed, std::error_code(transport.error, std::system_category())};
    return {TlsOutcome::Kind::failed, asio::ssl::error::unspecified_system_error};
  default:
    return {TlsOutcome::Kind::failed, asio::ssl::error::unexpected_result};
  }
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
      : tls_(std::move(tls)), socket_(std::move(socket)), ssl_(SSL_new(tls_->context.native_handle())),
        timers_(timers) {
    if (ssl_)
      SSL_set_ex_data(ssl_.get(), identitySlot(), &offeredIdentity_);
    else
      setupError_ = std::string(describe(TlsSetupFailure::contextUnavailable));
  }

  ~Stream() {
    deadline_.cancel();
    progressDeadline_.cancel();
    leavePending();
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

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
    if (queuedBytes_ + bytes.size() > tlsMaximumQueuedBytes)
      return failSlowConsumer();
    if (outgoing_.empty())
      lastProgress_ = timers_.now();
    armProgressDeadline();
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
    progressDeadline_.cancel();
    leavePending();
    if (resolver_)
      resolver_->cancel();
    closeSocket();
    dropOutgoing();
    pendingReceive_.reset();
    reading_ = nullptr;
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

  void failSlowConsumer() {
    networkCounters().slowConsumersClosed.fetch_add(1, std::memory_order_relaxed);
    failSetup(std::string(tlsSlowConsumerText));
  }

  // One timer while anything is queued, which looks at the time of the
  // last record written when it fires instead of being armed again for
  // every record.
  void armProgressDeadline(core::Nanoseconds delay = tlsSendProgressTimeout) {
    if (progressArmed_)
      return;
    progressArmed_ = true;
    std::weak_ptr<Stream> weak = weak_from_this();
    progressDeadline_ = timers_.postAfter(delay, [weak] {
      if (auto self = weak.lock())
        asio::post(self->executor(), [self] { self->progressDeadlinePassed(); });
    });
  }

  void progressDeadlinePassed() {
    progressArmed_ = false;
    if (cancelled_ || phase_ == Phase::failed || outgoing_.empty())
      return;
    const core::Instant due = lastProgress_ + tlsSendProgressTimeout;
    if (timers_.now() >= due)
      return failSlowConsumer();
    armProgressDeadline(due - timers_.now());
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
    asio::async_connect(socket_, results,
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
      socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    std::error_code error;
    socket_.non_blocking(true, error);
    BIO *bio = error || !transportMethod() ? nullptr : BIO_new(transportMethod());
    if (!bio)
      return failSetup(std::string(tlsHandshakeFailedText));
    transport_.descriptor = socket_.native_handle();
    BIO_set_data(bio, &transport_);
    SSL_set_bio(ssl_.get(), bio, bio);
    // Records are read as many as the socket has, not header and body
    // each by a receive of its own.
    SSL_set_read_ahead(ssl_.get(), 1);
    if (tls_->role == TlsRole::server)
      SSL_set_accept_state(ssl_.get());
    else
      SSL_set_connect_state(ssl_.get());
    handshake();
  }

  void handshake() {
    if (phase_ != Phase::preparing || cancelled_)
      return;
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_.get());
    if (result == 1)
      return becomeReady();
    TlsOutcome outcome = outcomeOf(ssl_.get(), result, transport_);
    if (awaitSocket(outcome, &Stream::handshake))
      return;
    std::optional<std::string> rejected;
    std::optional<std::string> unknown;
    if (tls_->role == TlsRole::server) {
      if (!offeredIdentity_.known.empty() && failedOnPeerKey(outcome.error))
        rejected = offeredIdentity_.known;
      unknown = offeredIdentity_.unknown;
    }
    failSetup(std::string(tlsHandshakeFailedText), std::move(rejected), std::move(unknown));
  }

  // Waits for the socket OpenSSL asked for and then runs `step` again on
  // the strand; false when the outcome asked for no wait. Each step reads
  // the connection's state first, so a socket closed meanwhile ends it.
  bool awaitSocket(const TlsOutcome &outcome, void (Stream::*step)()) {
    if (outcome.kind != TlsOutcome::Kind::wantRead && outcome.kind != TlsOutcome::Kind::wantWrite)
      return false;
    auto wait = outcome.kind == TlsOutcome::Kind::wantRead ? Socket::wait_read : Socket::wait_write;
    socket_.async_wait(wait, [self = shared_from_this(), step](const std::error_code &) { ((*self).*step)(); });
    return true;
  }

  void becomeReady() {
    deadline_.cancel();
    leavePending();
    {
      std::lock_guard lock(identityMutex_);
      if (tls_->role == TlsRole::server) {
        if (const char *name = SSL_get_psk_identity(ssl_.get()))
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
    progressDeadline_.cancel();
    leavePending();
    dropOutgoing();
    pendingReceive_.reset();
    reading_ = nullptr;
    closeSocket();
    failure_ = {NetworkState::Kind::failed, std::move(text), std::move(rejectedIdentity), std::move(unknownIdentity)};
    if (started_)
      report(failure_);
  }

  // The frame being written stays until its write ends: OpenSSL may still
  // hold a record of it to send.
  void dropOutgoing() {
    std::size_t kept = writing_ && !outgoing_.empty() ? 1 : 0;
    while (outgoing_.size() > kept) {
      removeQueued(outgoing_.back().bytes.size());
      outgoing_.pop_back();
    }
  }

  // OpenSSL keeps its reference to the transport, which from here on
  // reaches no descriptor (the number may be another file's soon).
  void closeSocket() {
    transport_.descriptor = -1;
    std::error_code ignored;
    socket_.close(ignored);
  }

  void read(std::size_t maximum, NetworkConnection::ReceiveCompletion completion) {
    // Sized once: later reads of the same size reuse it as it is.
    if (inbound_.size() != maximum)
      inbound_.resize(maximum);
    reading_ = std::move(completion);
    // Never inside the call that asked: what OpenSSL holds already would
    // otherwise complete it there, the next receive with it, and so on.
    asio::post(executor(), [self = shared_from_this()] { self->readStep(); });
  }

  void readStep() {
    if (cancelled_ || phase_ == Phase::failed || !reading_)
      return;
    if (inbound_.empty())
      return finishRead(0, false, std::nullopt);
    ERR_clear_error();
    int result = SSL_read(ssl_.get(), inbound_.data(), static_cast<int>(std::min<std::size_t>(inbound_.size(), INT_MAX)));
    if (result > 0)
      return finishRead(static_cast<std::size_t>(result), false, std::nullopt);
    TlsOutcome outcome = outcomeOf(ssl_.get(), result, transport_);
    if (awaitSocket(outcome, &Stream::readStep))
      return;
    // A peer that closes without the TLS close alert still ends the
    // stream; what it sent before is whole, record by record.
    if (outcome.kind == TlsOutcome::Kind::ended)
      return finishRead(0, true, std::nullopt);
    finishRead(0, false, outcome.error.message());
  }

  void finishRead(std::size_t length, bool isComplete, std::optional<std::string> error) {
    auto completion = std::move(reading_);
    reading_ = nullptr;
    completion(std::span<const std::uint8_t>(inbound_.data(), length), isComplete, std::move(error));
  }

  // A record's worth of plain text: a piece shorter than this is sent with
  // the start of the pieces after it, so a frame's small head or tail does
  // not make a short record and a send of its own.
  static constexpr std::size_t recordBytes = 16 * 1024;
  // What one SSL_write is given of a piece at most.
  static constexpr std::size_t largestWrite = std::size_t{1} << 30;

  void writeNext() {
    if (writing_ || outgoing_.empty() || cancelled_ || phase_ != Phase::ready)
      return;
    writing_ = true;
    cursor_ = {};
    attempt_ = {};
    writeStep();
  }

  // Hands the front frame to OpenSSL, from its pieces in place, until it is
  // all sent or the socket is full. A write OpenSSL asked to retry is
  // retried with the same bytes, as it requires.
  void writeStep() {
    if (cancelled_ || phase_ == Phase::failed)
      return finishWrite({});
    const OutgoingBytes &bytes = outgoing_.front().bytes;
    for (;;) {
      if (attempt_.empty() && !nextAttempt(bytes))
        return finishLater({});
      ERR_clear_error();
      int result = SSL_write(ssl_.get(), attempt_.data(), static_cast<int>(attempt_.size()));
      if (result > 0) {
        lastProgress_ = timers_.now();
        advance(bytes, static_cast<std::size_t>(result));
        attempt_ = {};
        continue;
      }
      TlsOutcome outcome = outcomeOf(ssl_.get(), result, transport_);
      if (awaitSocket(outcome, &Stream::writeStep))
        return;
      return finishLater(outcome.error ? outcome.error : std::error_code(asio::error::broken_pipe));
    }
  }

  bool nextAttempt(const OutgoingBytes &bytes) {
    while (cursor_.piece < bytes.pieceCount() && cursor_.offset == bytes.piece(cursor_.piece).size()) {
      ++cursor_.piece;
      cursor_.offset = 0;
    }
    if (cursor_.piece == bytes.pieceCount())
      return false;
    auto rest = bytes.piece(cursor_.piece).subspan(cursor_.offset);
    if (rest.size() >= recordBytes || cursor_.piece + 1 == bytes.pieceCount()) {
      attempt_ = rest.first(std::min(rest.size(), largestWrite));
      return true;
    }
    staging_.clear();
    WriteCursor at = cursor_;
    while (staging_.size() < recordBytes && at.piece < bytes.pieceCount()) {
      auto piece = bytes.piece(at.piece).subspan(at.offset);
      std::size_t taken = std::min(piece.size(), recordBytes - staging_.size());
      staging_.insert(staging_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
      if (taken == piece.size()) {
        ++at.piece;
        at.offset = 0;
      } else {
        at.offset += taken;
      }
    }
    attempt_ = staging_;
    return true;
  }

  void advance(const OutgoingBytes &bytes, std::size_t count) {
    while (count > 0 && cursor_.piece < bytes.pieceCount()) {
      std::size_t step = std::min(bytes.piece(cursor_.piece).size() - cursor_.offset, count);
      cursor_.offset += step;
      count -= step;
      if (cursor_.offset == bytes.piece(cursor_.piece).size()) {
        ++cursor_.piece;
        cursor_.offset = 0;
      }
    }
  }

  // A frame written at once is reported after the call that sent it, as
  // one that waited for the socket is.
  void finishLater(std::error_code error) {
    asio::post(executor(), [self = shared_from_this(), error] { self->finishWrite(error); });
  }

  void finishWrite(std::error_code error) {
    writing_ = false;
    attempt_ = {};
    if (outgoing_.empty())
      return;
    Outgoing sent = std::move(outgoing_.front());
    outgoing_.pop_front();
    removeQueued(sent.bytes.size());
    if (cancelled_ || phase_ == Phase::failed)
      return;
    if (sent.completion)
      sent.completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
    // A stream that cannot be written is of no further use, whether or
    // not the sender asked to hear.
    if (error)
      return fail(error.message());
    resumeReceive();
    writeNext();
  }

  struct WriteCursor {
    std::size_t piece = 0;
    std::size_t offset = 0;
  };

  std::shared_ptr<TlsContext> tls_;
  Socket socket_;
  SocketTransport transport_;
  std::unique_ptr<SSL, SslFree> ssl_;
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
  // When the queue last moved (a record written, or the queue began), and
  // the timer that closes a connection whose queue stopped moving.
  core::Instant lastProgress_{};
  core::TimerHandle progressDeadline_;
  bool progressArmed_ = false;
  std::deque<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  std::atomic<std::size_t> queuedBytesShared_{0};
  std::optional<PendingReceive> pendingReceive_;
  std::vector<std::uint8_t> inbound_;
  NetworkConnection::ReceiveCompletion reading_;
  // The front frame's write: where it has got to, and the bytes of the
  // SSL_write under way (a piece's own, or `staging_`'s).
  WriteCursor cursor_;
  std::span<const std::uint8_t> attempt_;
  std::vector<std::uint8_t> staging_;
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
  // A controller never renegotiates: a handshake in the middle of the
  // stream would only be a peer's way to make the host work again (and to
  // meet the hand-driven write while it retries a record).
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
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
