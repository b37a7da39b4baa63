#pragma once

// One byte-stream connection to a peer, in the shape the host's link layer
// expects of the system's network stack: a state handler, receives of a
// bounded size, whole-message sends, and cancel. Handlers and completions
// run on the connection's own serial context, never two at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::platform {

struct NetworkState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::string error; // for waiting and failed: what went wrong, in words
  // For failed only: the peer's handshake named this identity, one we
  // know, and then did not prove its key. Unset for every other failure
  // (nothing sent, not TLS, another version or suite, an unknown identity,
  // closed before proving a key), so that only a real guess counts.
  std::optional<std::string> rejectedPresharedKeyIdentity{};
  // For failed only: the peer's handshake named this identity, and no key
  // was listed for it (a paired controller whose key the host cannot read
  // now names one it used to know). The peer's own text, at most the 256
  // bytes OpenSSL takes for an identity: compare it, never show it.
  std::optional<std::string> unknownPresharedKeyIdentity{};

  friend bool operator==(const NetworkState &, const NetworkState &) = default;
};

// Bytes to send, in pieces sent in order: each is bytes of its own, or a
// view of bytes that a keeper holds alive, so that a large text sent again
// and again (a client state's resources, in the state and in the result of
// every volume step) goes to the connection without a copy per message.
class OutgoingBytes {
public:
  OutgoingBytes() = default;
  OutgoingBytes(std::vector<std::uint8_t> bytes) { append(std::move(bytes)); }
  OutgoingBytes(std::initializer_list<std::uint8_t> bytes) : OutgoingBytes(std::vector<std::uint8_t>(bytes)) {}

  void append(std::vector<std::uint8_t> bytes) {
    size_ += bytes.size();
    pieces_.push_back({std::move(bytes), nullptr, {}});
  }
  // `bytes` must stay valid while `keeper` lives.
  void append(std::shared_ptr<const void> keeper, std::span<const std::uint8_t> bytes) {
    size_ += bytes.size();
    pieces_.push_back({{}, std::move(keeper), bytes});
  }

  std::size_t size() const { return size_; }
  std::size_t pieceCount() const { return pieces_.size(); }
  std::span<const std::uint8_t> piece(std::size_t index) const {
    const Piece &at = pieces_[index];
    return at.keeper ? at.view : std::span<const std::uint8_t>(at.owned);
  }
  // All of it in one piece, for whoever needs that (tests).
  std::vector<std::uint8_t> joined() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size_);
    for (std::size_t index = 0; index < pieces_.size(); ++index)
      bytes.insert(bytes.end(), piece(index).begin(), piece(index).end());
    return bytes;
  }

private:
  struct Piece {
    std::vector<std::uint8_t> owned;
    std::shared_ptr<const void> keeper;
    std::span<const std::uint8_t> view;
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

class NetworkConnection {
public:
  using StateHandler = std::function<void(const NetworkState &)>;
  // `error` is set when the receive failed; `isComplete` when the peer has
  // closed its side (after `content`, which may still hold bytes).
  // `content` is the connection's own buffer: it is valid until the
  // completion returns, and the next receive, issued at the completion's
  // end, reuses it.
  using ReceiveCompletion =
      std::function<void(std::span<const std::uint8_t> content, bool isComplete, std::optional<std::string> error)>;
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~NetworkConnection() = default;

  // Installs the handler and starts connecting or handshaking. Call once.
  virtual void start(StateHandler handler) = 0;
  // Asks for between `minimum` and `maximum` bytes. Issue the next one only
  // from the previous one's completion. Safe from any thread.
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
  // Sends `bytes` whole, after everything sent before. A write that fails
  // also fails the connection, reported through the state handler, so the
  // completion may be empty. Safe from any thread.
  virtual void send(OutgoingBytes bytes, SendCompletion completion) = 0;
  // Closes the connection; the state handler then reports cancelled, and
  // pending completions are dropped. Safe from any thread, more than once.
  virtual void cancel() = 0;
  // Closes the connection because its holder gave up on the peer: the state
  // handler reports failed with `reason` (unless it has already ended), and
  // pending completions are dropped. The holder still cancels. Safe from
  // any thread.
  virtual void fail(std::string reason) = 0;
  // Runs `work` on the connection's own serial context, after what is
  // queued there, even once the connection has ended. Safe from any thread.
  virtual void post(std::function<void()> work) = 0;
  // The pre-shared-key identity the handshake used, once ready.
  virtual std::optional<std::string> presharedKeyIdentity() const = 0;
  // Bytes accepted by send() and not yet handed to the system.
  virtual std::size_t queuedSendBytes() const = 0;
};

// What the network backend did on its own to protect the host, counted once
// per occurrence for the process, for the link and host to read.
struct NetworkCounters {
  // Accepting paused because the system ran out of descriptors, buffers or
  // memory (once per run of failing accepts).
  std::atomic<std::uint64_t> acceptPauses{0};
  // Pending handshakes closed to make room for newer ones.
  std::atomic<std::uint64_t> handshakesDropped{0};
  // Connections closed because their peer did not read what was sent.
  std::atomic<std::uint64_t> slowConsumersClosed{0};
};
NetworkCounters &networkCounters();

} // namespace vesk::platform
