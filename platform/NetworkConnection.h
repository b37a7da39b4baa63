#pragma once

// One byte-stream connection to a peer, in the shape the host's link layer
// expects of the system's network stack: a state handler, receives of a
// bounded size, whole-message sends, and cancel. Handlers and completions
// run on the connection's own serial context, never two at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

struct NetworkState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::string error; // for waiting and failed: what went wrong, in words

  friend bool operator==(const NetworkState &, const NetworkState &) = default;
};

class NetworkConnection {
public:
  using StateHandler = std::function<void(const NetworkState &)>;
  // `error` is set when the receive failed; `isComplete` when the peer has
  // closed its side (after `content`, which may still hold bytes).
  using ReceiveCompletion =
      std::function<void(std::vector<std::uint8_t> content, bool isComplete, std::optional<std::string> error)>;
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~NetworkConnection() = default;

  // Installs the handler and starts connecting or handshaking. Call once.
  virtual void start(StateHandler handler) = 0;
  // Asks for between `minimum` and `maximum` bytes. Issue the next one only
  // from the previous one's completion. Safe from any thread.
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
  // Sends `bytes` whole, after everything sent before. Safe from any thread.
  virtual void send(std::vector<std::uint8_t> bytes, SendCompletion completion) = 0;
  // Closes the connection; the state handler then reports cancelled, and
  // pending completions are dropped. Safe from any thread, more than once.
  virtual void cancel() = 0;
  // The pre-shared-key identity the handshake used, once ready.
  virtual std::optional<std::string> presharedKeyIdentity() const = 0;
};

} // namespace vesk::platform
