#include "link/ControllerWireConnection.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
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
  Shared(std::shared_ptr<platform::NetworkConnection> network, core::Executor &timerExecutor,
         core::Executor *largeFrameExecutor, core::WallClock wallClock)
      : connection(std::move(network)), timers(timerExecutor), largeFrames(largeFrameExecutor),
        clock(std::move(wallClock)) {}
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
  core::Executor *largeFrames;
  // Touched on the connection's strand only.
  wire::FrameBytes receiveBuffer;
  bool cancelledReported = false;
  // How the receive whose bytes are being handled ended, acted on once
  // they are (after a large frame's decoding, when there is one).
  bool receiveComplete = false;
  std::optional<std::string> receiveError;
  // The partial-frame deadline: one timer per partial frame, which looks at
  // the time of the last byte when it fires instead of being re-armed on
  // every read.
  std::mutex deadlineMutex;
  bool partialFrame = false;
  bool deadlineArmed = false;
  core::Instant lastByteAt{};
  core::TimerHandle deadline;

  // The send side, under sendMutex: what waits to become an envelope, the
  // bytes handed to the network and not yet reported written, and the
  // numbering and version of the envelopes built. One thread at a time
  // hands envelopes over (`handing`), so that they reach the network in
  // the order of their numbers; the others only add to what waits.
  struct Waiting {
    Payload payload;
    core::Uuid messageID;
    std::optional<TraceContext> trace;
  };
  core::WallClock clock;
  std::mutex sendMutex;
  std::deque<Waiting> waiting;
  std::size_t handedBytes = 0;
  bool handing = false;
  std::uint64_t nextSequence = 1;
  std::int64_t outboundMajor = controllerProtocolMajor;
  std::int64_t outboundMinor = controllerProtocolMinor;
  // Delivery stopped for a full send queue; on the strand only.
  bool deliveryPaused = false;
  // The holder's wait for room to send, under sendMutex.
  std::function<void()> onSendRoom;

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
      return report({ControllerWireState::Kind::failed, state.error, state.rejectedPresharedKeyIdentity,
                     state.unknownPresharedKeyIdentity});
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
  bool deliver(wire::ControllerWireEnvelope &&envelope) {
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

  bool decodesAside(std::uint32_t length) const { return largeFrames && length >= largeFrameLength; }

  // Whole frames are decoded straight from the network connection's
  // buffer; only a frame that is not yet whole (or one decoded aside) is
  // copied, into our own. Whole frames are delivered before an error or
  // the end is reported.
  void handleReceive(std::span<const std::uint8_t> content, bool isComplete, std::optional<std::string> error) {
    if (!isOpen())
      return; // released: no more callbacks and no further receive
    using Codec = wire::ControllerFrameCodec;
    receiveComplete = isComplete;
    receiveError = std::move(error);
    std::span<const std::uint8_t> rest = content;
    if (receiveBuffer.empty()) {
      while (rest.size() >= Codec::headerLength) {
        std::uint32_t length = Codec::announcedLength(rest.first<Codec::headerLength>());
        // Refused before its document arrives, as the codec does.
        if (length > Codec::maximumFrameLength)
          return failDecoding(core::Error(wire::ControllerFrameError::frameTooLarge));
        if (rest.size() - Codec::headerLength < length || decodesAside(length) || sendQueueFull())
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
    receiveBuffer.insert(receiveBuffer.end(), rest.begin(), rest.end());
    decodeBuffered();
  }

  // The whole frames of the receive buffer, in order, up to the first that
  // goes aside; then what the receive's end asks for.
  void decodeBuffered() {
    using Codec = wire::ControllerFrameCodec;
    std::size_t offset = 0;
    auto compact = [this, &offset] {
      if (offset > 0)
        receiveBuffer.erase(receiveBuffer.begin(), receiveBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    while (receiveBuffer.size() - offset >= Codec::headerLength) {
      std::uint32_t length = Codec::announcedLength(
          std::span<const std::uint8_t, Codec::headerLength>(receiveBuffer.data() + offset, Codec::headerLength));
      if (length > Codec::maximumFrameLength)
        return failDecoding(core::Error(wire::ControllerFrameError::frameTooLarge));
      if (receiveBuffer.size() - offset - Codec::headerLength < length)
        break;
      if (sendQueueFull()) {
        compact();
        return pauseDelivery();
      }
      if (decodesAside(length)) {
        compact();
        return decodeAside(length);
      }
      auto envelope = wire::decodeEnvelope(std::string_view(
          reinterpret_cast<const char *>(receiveBuffer.data() + offset + Codec::headerLength), length));
      if (!envelope)
        return failDecoding(std::move(envelope).error());
      offset += Codec::headerLength + length;
      if (!deliver(std::move(*envelope)))
        return;
    }
    compact();
    reserveForPartialFrame();
    finishReceive();
  }

  // A buffer growing by doubling would end up to twice the size of a large
  // frame. Once half of the frame has arrived its exact size is reserved, so
  // what the buffer holds stays within twice what the peer actually sent
  // (reserving when only the header is in would let a few bytes claim 40 MiB).
  void reserveForPartialFrame() {
    using Codec = wire::ControllerFrameCodec;
    if (receiveBuffer.size() < Codec::headerLength)
      return;
    std::size_t frameLength = Codec::headerLength + Codec::announcedLength(std::span<const std::uint8_t, 4>(
                                                        receiveBuffer.data(), Codec::headerLength));
    if (receiveBuffer.capacity() < frameLength && receiveBuffer.size() >= frameLength / 2)
      receiveBuffer.reserve(frameLength);
  }

  // The frame at the front of the buffer goes to the large-frame queue with
  // the buffer; nothing more is read until it is back.
  void decodeAside(std::uint32_t length) {
    notePartialFrame(false);
    std::weak_ptr<Shared> weak = weak_from_this();
    largeFrames->post([weak, connection = connection, length, frame = std::move(receiveBuffer)]() mutable {
      auto envelope = wire::decodeEnvelope(std::string_view(
          reinterpret_cast<const char *>(frame.data()) + wire::ControllerFrameCodec::headerLength, length));
      connection->post([weak, length, frame = std::move(frame), envelope = std::move(envelope)]() mutable {
        if (auto shared = weak.lock())
          shared->decodedAside(std::move(frame), length, std::move(envelope));
      });
    });
    receiveBuffer = {};
  }

  void decodedAside(wire::FrameBytes frame, std::uint32_t length,
                    core::Expected<wire::ControllerWireEnvelope, json::CodingError> envelope) {
    if (!isOpen())
      return;
    // What followed the frame, in a buffer of its own size: the large one
    // is given back at once.
    receiveBuffer.assign(frame.begin() + wire::ControllerFrameCodec::headerLength + length, frame.end());
    frame = {};
    if (!envelope)
      return failDecoding(std::move(envelope).error());
    if (!deliver(std::move(*envelope)))
      return;
    decodeBuffered();
  }

  // The rest stays in the receive buffer and nothing more is read: the
  // peer is not reading what it asked for. Its partial frame waits on us
  // now, not on the peer, so no deadline runs for it.
  void pauseDelivery() {
    deliveryPaused = true;
    notePartialFrame(false);
  }

  void resumeDelivery() {
    if (!deliveryPaused || !isOpen() || sendQueueFull())
      return;
    deliveryPaused = false;
    decodeBuffered();
  }

  void finishReceive() {
    notePartialFrame(!receiveBuffer.empty());
    if (receiveError) {
      report(ControllerWireState::failed(*receiveError));
      return;
    }
    if (receiveComplete) {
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

  bool sendQueueFull() {
    std::lock_guard lock(sendMutex);
    return !waiting.empty() || handedBytes > sendHighWater;
  }

  static bool isClientState(const Payload &payload) { return payload.get<Payload::ClientState>() != nullptr; }

  static bool sameClientState(const Payload &waiting, const Payload &newer) {
    const auto *older = waiting.get<Payload::ClientState>();
    return older && older->body.clientID == newer.get<Payload::ClientState>()->body.clientID;
  }

  void send(Payload payload, core::Uuid messageID, std::optional<TraceContext> trace) {
    bool refused = false;
    {
      std::lock_guard lock(sendMutex);
      if (isClientState(payload)) {
        // The older state never becomes an envelope; the trace of a request
        // it answered goes on with the state that answers it now.
        auto older = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const Waiting &entry) { return sameClientState(entry.payload, payload); });
        if (older != waiting.end()) {
          if (!trace)
            trace = std::move(older->trace);
          waiting.erase(older);
        }
      }
      if (waiting.size() < maximumWaitingSends) {
        waiting.push_back({std::move(payload), messageID, std::move(trace)});
        if (handing || handedBytes > sendHighWater)
          return;
        handing = true;
      } else {
        waiting.clear();
        refused = true;
      }
    }
    if (refused)
      return failSlowConsumer();
    handWaiting();
  }

  // Hands what waits to the network, in order, while the network holds
  // no more than the mark; by the one thread that set `handing`.
  void handWaiting() {
    for (;;) {
      std::optional<Waiting> next;
      std::uint64_t sequence = 0;
      std::int64_t major = 0, minor = 0;
      {
        std::unique_lock lock(sendMutex);
        if (waiting.empty() || handedBytes > sendHighWater) {
          handing = false;
          // A completion that came while this thread handed left the
          // holder's wait for room to it.
          return tellRoom(lock);
        }
        next.emplace(std::move(waiting.front()));
        waiting.pop_front();
        sequence = nextSequence;
        // Taken before encoding: a send that fails to encode uses its
        // number up.
        ++nextSequence; // wraps past the largest value
        major = outboundMajor;
        minor = outboundMinor;
      }
      handOver(std::move(*next), sequence, major, minor);
    }
  }

  void handOver(Waiting &&next, std::uint64_t sequence, std::int64_t major, std::int64_t minor) {
    wire::ControllerWireEnvelope envelope{major, minor, next.messageID, clock(), sequence, std::move(next.trace),
                                          std::move(next.payload)};
    auto frame = wire::encodeEnvelopeFrameParts(envelope);
    if (!frame) {
      std::string text = wire::message(frame.error());
      diagnostic("send encoding failed id=" + next.messageID.string() + " error=" + text);
      report(ControllerWireState::failed(text));
      return;
    }
    // The frame goes in its parts: the resources' text the link keeps is
    // sent from where it is kept, never copied into the frame.
    platform::OutgoingBytes bytes(std::move(frame->head));
    if (frame->resources) {
      auto *text = reinterpret_cast<const std::uint8_t *>(frame->resources->data());
      bytes.append(frame->resources, std::span<const std::uint8_t>(text, frame->resources->size()));
    }
    if (!frame->tail.empty())
      bytes.append(std::move(frame->tail));
    const std::size_t size = bytes.size();
    {
      std::lock_guard lock(sendMutex);
      handedBytes += size;
    }
    // A write that fails fails the network connection, which reports it
    // through the state handler; the completion only counts what went.
    std::weak_ptr<Shared> weak = weak_from_this();
    connection->send(std::move(bytes), [weak, size](std::optional<std::string> error) {
      if (auto shared = weak.lock(); shared && !error)
        shared->written(size);
    });
  }

  // Under sendMutex, which it releases: the holder hears of room to send,
  // on the strand, once.
  void tellRoom(std::unique_lock<std::mutex> &lock) {
    if (!onSendRoom || !waiting.empty() || handedBytes > sendHighWater)
      return;
    auto callback = std::exchange(onSendRoom, nullptr);
    lock.unlock();
    connection->post([weak = weak_from_this(), callback = std::move(callback)] {
      auto shared = weak.lock();
      if (!shared)
        return;
      std::lock_guard gateLock(shared->gate);
      if (shared->open)
        callback();
    });
  }

  void whenSendRoom(std::function<void()> callback) {
    std::unique_lock lock(sendMutex);
    onSendRoom = std::move(callback);
    if (!handing)
      tellRoom(lock);
  }

  // On the strand, as the network reports a frame written.
  void written(std::size_t size) {
    bool handNow = false;
    {
      std::unique_lock lock(sendMutex);
      handedBytes -= std::min(handedBytes, size);
      if (!handing && !waiting.empty() && handedBytes <= sendHighWater)
        handNow = handing = true;
      if (!handing)
        tellRoom(lock);
    }
    // Handed from a task of its own on the strand, after whatever another
    // thread handed over before this completion and is still on its way
    // there: a send from the strand itself would overtake it.
    if (handNow)
      connection->post([weak = weak_from_this()] {
        if (auto shared = weak.lock()) {
          shared->handWaiting();
          shared->resumeDelivery();
        }
      });
    resumeDelivery();
  }

  void failSlowConsumer() {
    platform::networkCounters().slowConsumersClosed.fetch_add(1, std::memory_order_relaxed);
    connection->fail(std::string(platform::tlsSlowConsumerText));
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
    : shared_(std::make_shared<Shared>(std::move(connection), timers, nullptr, std::move(clock))) {}

ControllerWireConnection::ControllerWireConnection(std::shared_ptr<platform::NetworkConnection> connection,
                                                   core::Executor &timers, core::Executor &largeFrames,
                                                   core::WallClock clock)
    : shared_(std::make_shared<Shared>(std::move(connection), timers, &largeFrames, std::move(clock))) {}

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
  shared_->send(std::move(payload), messageID, std::move(trace));
}

void ControllerWireConnection::setOutboundProtocol(std::int64_t major, std::int64_t minor) {
  std::lock_guard lock(shared_->sendMutex);
  shared_->outboundMajor = major;
  shared_->outboundMinor = minor;
}

void ControllerWireConnection::cancel() { shared_->connection->cancel(); }

std::optional<std::string> ControllerWireConnection::presharedKeyIdentity() const {
  return shared_->connection->presharedKeyIdentity();
}

bool ControllerWireConnection::sendQueueFull() const { return shared_->sendQueueFull(); }

void ControllerWireConnection::whenSendRoom(std::function<void()> callback) {
  shared_->whenSendRoom(std::move(callback));
}

} // namespace vesk::link
