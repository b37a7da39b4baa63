#include "link/ControllerWireConnection.h"

#include <atomic>
#include <mutex>
#include <span>
#include <variant>

#include "observability/ObservabilityCenter.h"
#include "wire/WireDocument.h"

namespace vesk::link {

namespace {

// A document refused for what it would build (too many values, a number too
// long), not for its syntax.
bool refusedForItsBounds(const wire::ControllerFrameCodecError &error) {
  const auto *coding = std::get_if<json::CodingError>(&error);
  return coding && (coding->detail == wire::tooManyValuesDetail || coding->detail == wire::tooLongNumberDetail);
}

// Once per process: a peer that sends one such document will send more, and
// the diagnostics should not fill with them; wire::refusedWireDocumentCount()
// says how many there were. The document itself is never recorded.
void reportBoundRefusal() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    observability::ObservabilityLog(observability::ObservabilityDomain::wire, "wire.document.bound").warning();
}

// What the network backend did on its own to protect the host (accepting
// paused for want of descriptors, a pending handshake dropped for a newer
// one, a peer closed for not reading), recorded the first time each
// happens in the process; platform::networkCounters() keeps the counts. A
// flood would otherwise fill the diagnostics with one line per connection.
void reportNetworkProtections() {
  struct Protection {
    const std::atomic<std::uint64_t> &count;
    const char *code;
    std::atomic<bool> reported{false};
  };
  auto &counters = platform::networkCounters();
  static Protection protections[] = {
      {counters.acceptPauses, "connection.listener.acceptPaused"},
      {counters.handshakesDropped, "connection.handshake.dropped"},
      {counters.slowConsumersClosed, "connection.peer.slowConsumer"},
  };
  for (auto &protection : protections)
    if (protection.count.load(std::memory_order_relaxed) > 0 && !protection.reported.exchange(true))
      observability::ObservabilityLog(observability::ObservabilityDomain::connection, protection.code).warning();
}

} // namespace

struct ControllerWireConnection::Shared : std::enable_shared_from_this<Shared> {
  Shared(std::shared_ptr<platform::NetworkConnection> network, core::Executor &timerExecutor)
      : connection(std::move(network)), timers(timerExecutor) {}
  ~Shared() { deadline.cancel(); }

  // Held while a callback runs and while the holder releases the
  // connection; recursive so that a callback may release it.
  std::recursive_mutex gate;
  bool open = true;
  StateCallback onStateChange;
  EnvelopeCallback onEnvelope;
  DiagnosticCallback onDiagnostic;
  std::shared_ptr<platform::NetworkConnection> connection;
  core::Executor &timers;
  // Touched on the connection's strand only.
  wire::FrameBytes receiveBuffer;
  bool cancelledReported = false;
  // The partial-frame deadline: one timer per partial frame, which looks at
  // the time of the last byte when it fires instead of being re-armed on
  // every read.
  std::mutex deadlineMutex;
  bool partialFrame = false;
  bool deadlineArmed = false;
  core::Instant lastByteAt{};
  core::TimerHandle deadline;

  void report(const ControllerWireState &state) {
    std::lock_guard lock(gate);
    if (open && onStateChange)
      onStateChange(state);
  }
  void diagnostic(const std::string &line) {
    std::lock_guard lock(gate);
    if (open && onDiagnostic)
      onDiagnostic(line);
  }
  bool isOpen() {
    std::lock_guard lock(gate);
    return open;
  }

  // The end is reported once, whether the peer closed the stream or the
  // holder cancelled afterwards.
  void reportCancelled() {
    if (cancelledReported)
      return;
    cancelledReported = true;
    report(ControllerWireState::cancelled());
  }

  void handleState(const platform::NetworkState &state) {
    using Kind = platform::NetworkState::Kind;
    switch (state.kind) {
    case Kind::waiting:
      return report(ControllerWireState::waiting(state.error));
    case Kind::failed:
      reportNetworkProtections();
      return report({ControllerWireState::Kind::failed, state.error, state.rejectedPresharedKeyIdentity});
    case Kind::ready:
      report(ControllerWireState::ready());
      return receive();
    case Kind::cancelled:
      return reportCancelled();
    case Kind::setup:
    case Kind::preparing:
      return;
    }
  }

  void receive() {
    std::weak_ptr<Shared> weak = weak_from_this();
    connection->receive(1, maximumReceiveLength,
                        [weak](std::span<const std::uint8_t> content, bool isComplete,
                               std::optional<std::string> error) {
                          if (auto shared = weak.lock())
                            shared->handleReceive(content, isComplete, std::move(error));
                        });
  }

  // False once the holder has released the connection.
  bool deliver(wire::ControllerWireEnvelope envelope) {
    std::lock_guard lock(gate);
    if (!open)
      return false;
    if (onEnvelope)
      onEnvelope(std::move(envelope));
    return open;
  }

  void failDecoding(const wire::ControllerFrameCodecError &error) {
    if (refusedForItsBounds(error))
      reportBoundRefusal();
    std::string text = wire::message(error);
    diagnostic("receive decode failed error=" + text);
    report(ControllerWireState::failed(text));
    connection->cancel();
  }

  // Whole frames are decoded straight from the network connection's
  // buffer; only a frame that is not yet whole is copied, into our own.
  // Whole frames are delivered before an error or the end is reported.
  void handleReceive(std::span<const std::uint8_t> content, bool isComplete, std::optional<std::string> error) {
    if (!isOpen())
      return; // released: no more callbacks and no further receive
    using Codec = wire::ControllerFrameCodec;
    std::span<const std::uint8_t> rest = content;
    if (receiveBuffer.empty()) {
      while (rest.size() >= Codec::headerLength) {
        std::uint32_t length = Codec::announcedLength(rest.first<Codec::headerLength>());
        // Refused before its document arrives, as the codec does.
        if (length > Codec::maximumFrameLength)
          return failDecoding(core::Error(wire::ControllerFrameError::frameTooLarge));
        if (rest.size() - Codec::headerLength < length)
          break;
        auto envelope = wire::decodeEnvelope(
            std::string_view(reinterpret_cast<const char *>(rest.data()) + Codec::headerLength, length));
        if (!envelope)
          return failDecoding(std::move(envelope).error());
        if (!deliver(std::move(*envelope)))
          return;
        rest = rest.subspan(Codec::headerLength + length);
      }
    }
    if (!rest.empty()) {
      receiveBuffer.insert(receiveBuffer.end(), rest.begin(), rest.end());
      auto envelopes = Codec::decodeFrames(receiveBuffer);
      if (!envelopes)
        return failDecoding(envelopes.error());
      for (auto &envelope : *envelopes)
        if (!deliver(std::move(envelope)))
          return;
    }
    notePartialFrame(!receiveBuffer.empty());
    if (error) {
      report(ControllerWireState::failed(*error));
      return;
    }
    if (isComplete) {
      reportCancelled();
      return;
    }
    receive();
  }

  void notePartialFrame(bool partial) {
    std::lock_guard lock(deadlineMutex);
    partialFrame = partial;
    if (!partial)
      return;
    lastByteAt = timers.now();
    if (!deadlineArmed)
      armDeadline(partialFrameTimeout);
  }

  // Under deadlineMutex.
  void armDeadline(core::Nanoseconds delay) {
    deadlineArmed = true;
    std::weak_ptr<Shared> weak = weak_from_this();
    deadline = timers.postAfter(delay, [weak] {
      if (auto shared = weak.lock())
        shared->deadlinePassed();
    });
  }

  void deadlinePassed() {
    {
      std::lock_guard lock(deadlineMutex);
      deadlineArmed = false;
      if (!partialFrame)
        return;
      core::Instant due = lastByteAt + partialFrameTimeout;
      if (timers.now() < due)
        return armDeadline(due - timers.now());
    }
    // The network connection reports failed with these words on its strand.
    connection->fail(std::string(partialFrameTimedOutText));
  }

};

ControllerWireConnection::ControllerWireConnection(std::shared_ptr<platform::NetworkConnection> connection,
                                                   core::Executor &timers, core::WallClock clock)
    : shared_(std::make_shared<Shared>(std::move(connection), timers)), clock_(std::move(clock)) {}

ControllerWireConnection::~ControllerWireConnection() {
  std::lock_guard lock(shared_->gate);
  shared_->open = false;
}

// Under the gate, so that replacing a callback of a running connection is
// safe too.
void ControllerWireConnection::setOnStateChange(StateCallback callback) {
  std::lock_guard lock(shared_->gate);
  shared_->onStateChange = std::move(callback);
}
void ControllerWireConnection::setOnEnvelope(EnvelopeCallback callback) {
  std::lock_guard lock(shared_->gate);
  shared_->onEnvelope = std::move(callback);
}
void ControllerWireConnection::setOnDiagnostic(DiagnosticCallback callback) {
  std::lock_guard lock(shared_->gate);
  shared_->onDiagnostic = std::move(callback);
}

void ControllerWireConnection::start() {
  std::weak_ptr<Shared> weak = shared_;
  shared_->connection->start([weak](const platform::NetworkState &state) {
    if (auto shared = weak.lock())
      shared->handleState(state);
  });
}

void ControllerWireConnection::send(Payload payload, core::Uuid messageID, std::optional<TraceContext> trace) {
  std::uint64_t sequence = nextSequence_;
  // Taken before encoding: a send that fails to encode uses its number up.
  ++nextSequence_; // wraps past the largest value
  wire::ControllerWireEnvelope envelope{outboundMajor_, outboundMinor_, messageID, clock_(),
                                        sequence,       std::move(trace), std::move(payload)};
  auto frame = wire::encodeEnvelopeFrame(envelope);
  if (!frame) {
    std::string text = wire::message(frame.error());
    shared_->diagnostic("send encoding failed id=" + messageID.string() + " error=" + text);
    shared_->report(ControllerWireState::failed(text));
    return;
  }
  // No completion: a write that fails fails the network connection, which
  // reports it through the state handler.
  shared_->connection->send(std::move(*frame), nullptr);
}

void ControllerWireConnection::setOutboundProtocol(std::int64_t major, std::int64_t minor) {
  outboundMajor_ = major;
  outboundMinor_ = minor;
}

void ControllerWireConnection::cancel() { shared_->connection->cancel(); }

std::optional<std::string> ControllerWireConnection::presharedKeyIdentity() const {
  return shared_->connection->presharedKeyIdentity();
}

} // namespace vesk::link
