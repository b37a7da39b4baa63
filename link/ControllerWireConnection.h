#pragma once

// One framed connection to a controller: decoded envelopes in, framed
// envelopes out. It owns the receive buffer, the outgoing sequence counter
// and the protocol version written into what it sends, and reports through
// three optional callbacks. It knows nothing of sessions, pairing or
// payloads.
//
// Threads: the network connection's handlers, and with them the state,
// envelope and diagnostic callbacks, run on the connection's own strand.
// Given a queue for large frames, it decodes a frame of
// `largeFrameLength` or more there, so that the strand's thread (the host's
// core loop) never stalls on one, and takes nothing more in until its
// envelope is back and delivered: envelopes keep their order.
// send() reports an encoding failure on the thread that builds the
// envelope: the calling one, or the strand's for an envelope that waited
// (below). Sends may come from any thread; setOutboundProtocol applies to
// envelopes built after it.
//
// The send side keeps the network's queue short, so that a phone reading
// at full speed is never taken for a slow consumer. While more than
// `sendHighWater` bytes are handed to the network and not yet written, a
// payload waits here, not yet an envelope (no sequence number, no sent
// time): a client's state that waits is dropped for a newer state of the
// same client, which takes its own place at the end; every other payload
// (results, events, the catalogue, dictation state) waits its turn. An
// envelope handed to the network is sent whole. While anything waits or
// the network holds more than the mark, the frames of a read are no
// longer delivered: they stay in the receive buffer, nothing more is
// read, and delivery resumes from the send completion that brings the
// queue under the mark, so that the peer's own requests stop adding
// answers until it reads.
//
// A holder whose own sends could outrun the peer (a controller sending
// what a script pipes to it as fast as it comes) sends only while
// sendQueueFull() is false and waits for whenSendRoom() otherwise: its
// payloads then never pile up here, and `maximumWaitingSends` keeps its
// meaning, a peer that does not read.
//
// Lifetime: the handlers hold the connection's state weakly, and once the
// holder lets the connection go no callback runs any more (a callback
// running at that moment is waited for, unless it is the one releasing).
// Releasing does not close the network connection: call cancel() first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Executor.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "platform/network/NetworkConnection.h"
#include "platform/network/TlsConnection.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::link {

struct ControllerWireState {
  // In this order: waiting and failed carry the network's words.
  enum class Kind { waiting, failed, setup, ready, cancelled };
  Kind kind = Kind::setup;
  std::string text;
  // For failed only: the identity whose key the peer's handshake did not
  // prove (see platform::NetworkState).
  std::optional<std::string> rejectedPresharedKeyIdentity{};
  // For failed only: the identity the peer's handshake named that no key
  // was listed for (see platform::NetworkState).
  std::optional<std::string> unknownPresharedKeyIdentity{};

  static ControllerWireState waiting(std::string text) {
    return {Kind::waiting, std::move(text), std::nullopt, std::nullopt};
  }
  static ControllerWireState failed(std::string text) {
    return {Kind::failed, std::move(text), std::nullopt, std::nullopt};
  }
  static ControllerWireState ready() { return {Kind::ready, {}, std::nullopt, std::nullopt}; }
  static ControllerWireState cancelled() { return {Kind::cancelled, {}, std::nullopt, std::nullopt}; }

  friend bool operator==(const ControllerWireState &, const ControllerWireState &) = default;
};

inline constexpr std::int64_t controllerProtocolMajor = 34;
inline constexpr std::int64_t controllerProtocolMinor = 0;
// One receive asks for at most this much; a larger frame is assembled over
// several receives.
inline constexpr std::size_t maximumReceiveLength = 65'536;
// A frame whose document is this long or longer is decoded on the large
// frame queue, when there is one. Below it decoding takes microseconds.
inline constexpr std::size_t largeFrameLength = 64 * 1024;
// A peer that sent part of a frame and then nothing would hold up to a
// whole frame's buffer (40 MiB) for ever; the rest must follow within this
// long of its last byte, on the connection's timer executor.
inline constexpr core::Nanoseconds partialFrameTimeout = std::chrono::seconds(30);
inline constexpr std::string_view partialFrameTimedOutText = "The rest of the frame did not arrive in time";
// Past this many bytes handed to the network and not yet written, sends
// wait in the connection and received frames are not delivered: the
// network's own mark, above which it stops reading too. What is handed
// stays within it and one frame.
inline constexpr std::size_t sendHighWater = platform::tlsQueueHighWater;
// At most this many payloads wait in the connection: states wait one per
// client, and the peer's requests stop while anything waits, so only the
// host's own events add to it. Past it the peer is taken as one that does
// not read.
inline constexpr std::size_t maximumWaitingSends = 4096;

// What the server uses of a connection, so that its tests can hand it fakes.
class ControllerConnection {
public:
  using Envelope = wire::ControllerWireEnvelope;
  using Payload = wire::ControllerWirePayload;
  using TraceContext = observability::ObservabilityTraceContext;
  using StateCallback = std::function<void(const ControllerWireState &)>;
  // By value, so that the receiver can keep it or move it on.
  using EnvelopeCallback = std::function<void(Envelope)>;
  // Failures only, in words; nothing is reported for a message that went
  // well.
  using DiagnosticCallback = std::function<void(const std::string &)>;

  virtual ~ControllerConnection() = default;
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

class ControllerWireConnection final : public ControllerConnection {
public:
  // `timers` runs the partial-frame deadline and must outlive the
  // connection.
  ControllerWireConnection(std::shared_ptr<platform::NetworkConnection> connection, core::Executor &timers,
                           core::WallClock clock = core::systemWallClock());
  // With a serial queue for frames of largeFrameLength or more, which must
  // outlive the connection.
  ControllerWireConnection(std::shared_ptr<platform::NetworkConnection> connection, core::Executor &timers,
                           core::Executor &largeFrames, core::WallClock clock = core::systemWallClock());
  ~ControllerWireConnection() override;

  ControllerWireConnection(const ControllerWireConnection &) = delete;
  ControllerWireConnection &operator=(const ControllerWireConnection &) = delete;

  void setOnStateChange(StateCallback callback) override;
  void setOnEnvelope(EnvelopeCallback callback) override;
  void setOnDiagnostic(DiagnosticCallback callback) override;
  void start() override;
  void send(Payload payload, core::Uuid messageID, std::optional<TraceContext> trace) override;
  void setOutboundProtocol(std::int64_t major, std::int64_t minor) override;
  void cancel() override;
  std::optional<std::string> presharedKeyIdentity() const override;

  // Whether a send now would wait here rather than go to the network:
  // something waits already, or the network holds more than the mark.
  bool sendQueueFull() const;
  // Calls `callback` once, on the connection's strand, as soon as nothing
  // waits and the network holds no more than the mark (soon after this
  // call when that is so already). A later call replaces a callback not
  // yet called. Not called once the holder has released the connection.
  void whenSendRoom(std::function<void()> callback);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

} // namespace vesk::link
