#pragma once

// The wire connection's machinery, generic over its codec; the link's own
// connection is ControllerWireConnection (link/ControllerWireConnection.h).
//
// One framed connection to a peer: decoded envelopes in, framed envelopes
// out. It owns the receive buffer, the outgoing sequence counter and the
// protocol version written into what it sends, and reports through three
// optional callbacks. It knows nothing of sessions, pairing or payloads.
//
// The connection is generic over its codec, which names the envelope,
// payload and trace types and frames them:
//
//   struct Codec {
//     using Envelope = ...; using Payload = ...; using TraceContext = ...;
//     using Error = ...;
//     static Envelope envelope(std::int64_t major, std::int64_t minor, core::Uuid messageID,
//                              core::Date sentAt, std::uint64_t sequence,
//                              std::optional<TraceContext> trace, Payload payload);
//     static core::Expected<wire::FrameBytes, Error> encode(const Envelope &);
//     static core::Expected<std::vector<Envelope>, Error> decodeFrames(wire::FrameBytes &);
//     static std::string describe(const Error &);
//   };
//
// Threads: the network connection's handlers, and with them the state,
// envelope and diagnostic callbacks, run on the connection's own strand.
// send() reports "send queued" and an encoding failure on the calling
// thread. All sends of one connection come from one thread at a time.
//
// Lifetime: the handlers hold the connection's state weakly, and once the
// holder lets the connection go no callback runs any more (a callback
// running at that moment is waited for, unless it is the one releasing).
// Releasing does not close the network connection: call cancel() first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "core/Uuid.h"
#include "platform/NetworkConnection.h"
#include "wire/ControllerFrameCodec.h"

namespace vesk::link {

struct ControllerWireState {
  // In this order: waiting and failed carry the network's words.
  enum class Kind { waiting, failed, setup, ready, cancelled };
  Kind kind = Kind::setup;
  std::string text;
  std::optional<std::string> rejectedPresharedKeyIdentity{};

  static ControllerWireState waiting(std::string text) { return {Kind::waiting, std::move(text)}; }
  static ControllerWireState failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static ControllerWireState ready() { return {Kind::ready, {}}; }
  static ControllerWireState cancelled() { return {Kind::cancelled, {}}; }

  friend bool operator==(const ControllerWireState &, const ControllerWireState &) = default;
};

inline constexpr std::int64_t controllerProtocolMajor = 34;
inline constexpr std::int64_t controllerProtocolMinor = 0;
// One receive asks for at most this much; a larger frame is assembled over
// several receives.
inline constexpr std::size_t maximumReceiveLength = 65'536;

// What the server uses of a connection, so that its tests can hand it fakes.
template <class Codec>
class BasicControllerConnection {
public:
  using Envelope = typename Codec::Envelope;
  using Payload = typename Codec::Payload;
  using TraceContext = typename Codec::TraceContext;
  using StateCallback = std::function<void(const ControllerWireState &)>;
  using EnvelopeCallback = std::function<void(const Envelope &)>;
  using DiagnosticCallback = std::function<void(const std::string &)>;

  virtual ~BasicControllerConnection() = default;
  // Set the callbacks before start().
  virtual void setOnStateChange(StateCallback callback) = 0;
  virtual void setOnEnvelope(EnvelopeCallback callback) = 0;
  virtual void setOnDiagnostic(DiagnosticCallback callback) = 0;
  virtual void start() = 0;
  virtual void send(Payload payload, core::Uuid messageID, std::optional<TraceContext> trace) = 0;
  virtual void setOutboundProtocol(std::int64_t major, std::int64_t minor) = 0;
  virtual void cancel() = 0;
  // The pre-shared-key identity the peer's handshake used, once ready.
  virtual std::optional<std::string> presharedKeyIdentity() const = 0;
};

template <class Codec>
class BasicControllerWireConnection final : public BasicControllerConnection<Codec> {
  using Base = BasicControllerConnection<Codec>;

public:
  using typename Base::DiagnosticCallback;
  using typename Base::Envelope;
  using typename Base::EnvelopeCallback;
  using typename Base::Payload;
  using typename Base::StateCallback;
  using typename Base::TraceContext;

  explicit BasicControllerWireConnection(std::shared_ptr<platform::NetworkConnection> connection,
                                         core::WallClock clock = core::systemWallClock())
      : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
    shared_->connection = std::move(connection);
  }

  ~BasicControllerWireConnection() override {
    std::lock_guard lock(shared_->gate);
    shared_->open = false;
  }

  BasicControllerWireConnection(const BasicControllerWireConnection &) = delete;
  BasicControllerWireConnection &operator=(const BasicControllerWireConnection &) = delete;

  // Under the gate, so that replacing a callback of a running connection is
  // safe too.
  void setOnStateChange(StateCallback callback) override {
    std::lock_guard lock(shared_->gate);
    shared_->onStateChange = std::move(callback);
  }
  void setOnEnvelope(EnvelopeCallback callback) override {
    std::lock_guard lock(shared_->gate);
    shared_->onEnvelope = std::move(callback);
  }
  void setOnDiagnostic(DiagnosticCallback callback) override {
    std::lock_guard lock(shared_->gate);
    shared_->onDiagnostic = std::move(callback);
  }

  void start() override {
    std::weak_ptr<Shared> weak = shared_;
    shared_->connection->start([weak](const platform::NetworkState &state) {
      if (auto shared = weak.lock())
        shared->handleState(state);
    });
  }

  void send(Payload payload, core::Uuid messageID, std::optional<TraceContext> trace) override {
    std::uint64_t sequence = nextSequence_;
    // Taken before encoding: a send that fails to encode uses its number up.
    ++nextSequence_; // wraps past the largest value
    Envelope envelope = Codec::envelope(outboundMajor_, outboundMinor_, messageID, clock_(), sequence,
                                        std::move(trace), std::move(payload));
    std::string id = messageID.string();
    auto frame = Codec::encode(envelope);
    if (!frame) {
      std::string text = Codec::describe(frame.error());
      shared_->diagnostic("send encoding failed id=" + id + " error=" + text);
      shared_->report(ControllerWireState::failed(text));
      return;
    }
    shared_->diagnostic("send queued id=" + id + " bytes=" + std::to_string(frame->size()));
    std::weak_ptr<Shared> weak = shared_;
    shared_->connection->send(std::move(*frame), [weak, id](std::optional<std::string> error) {
      if (auto shared = weak.lock())
        shared->handleSendCompletion(id, error);
    });
  }

  void setOutboundProtocol(std::int64_t major, std::int64_t minor) override {
    outboundMajor_ = major;
    outboundMinor_ = minor;
  }

  void cancel() override { shared_->connection->cancel(); }

  std::optional<std::string> presharedKeyIdentity() const override {
    return shared_->connection->presharedKeyIdentity();
  }

private:
  struct Shared : std::enable_shared_from_this<Shared> {
    // Held while a callback runs and while the holder releases the
    // connection; recursive so that a callback may release it.
    std::recursive_mutex gate;
    bool open = true;
    StateCallback onStateChange;
    EnvelopeCallback onEnvelope;
    DiagnosticCallback onDiagnostic;
    std::shared_ptr<platform::NetworkConnection> connection;
    // Touched on the connection's strand only.
    wire::FrameBytes receiveBuffer;
    bool cancelledReported = false;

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
        return report(ControllerWireState::failed(state.error));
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
      std::weak_ptr<Shared> weak = this->weak_from_this();
      connection->receive(1, maximumReceiveLength,
                          [weak](std::vector<std::uint8_t> content, bool isComplete, std::optional<std::string> error) {
                            if (auto shared = weak.lock())
                              shared->handleReceive(std::move(content), isComplete, std::move(error));
                          });
    }

    void handleReceive(std::vector<std::uint8_t> content, bool isComplete, std::optional<std::string> error) {
      if (!isOpen())
        return; // released: no more callbacks and no further receive
      receiveBuffer.insert(receiveBuffer.end(), content.begin(), content.end());
      auto envelopes = Codec::decodeFrames(receiveBuffer);
      if (!envelopes) {
        std::string text = Codec::describe(envelopes.error());
        diagnostic("receive decode failed error=" + text);
        report(ControllerWireState::failed(text));
        connection->cancel();
        return;
      }
      // Whole frames are delivered before an error or the end is reported.
      if (!envelopes->empty()) {
        diagnostic("received frames=" + std::to_string(envelopes->size()));
        for (const auto &envelope : *envelopes) {
          std::lock_guard lock(gate);
          if (!open)
            return;
          if (onEnvelope)
            onEnvelope(envelope);
        }
      }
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

    void handleSendCompletion(const std::string &id, const std::optional<std::string> &error) {
      if (!error) {
        diagnostic("send completed id=" + id);
        return;
      }
      diagnostic("send failed id=" + id + " error=" + *error);
      report(ControllerWireState::failed(*error));
    }
  };

  std::shared_ptr<Shared> shared_;
  core::WallClock clock_;
  std::uint64_t nextSequence_ = 1;
  std::int64_t outboundMajor_ = controllerProtocolMajor;
  std::int64_t outboundMinor_ = controllerProtocolMinor;
};

} // namespace vesk::link
