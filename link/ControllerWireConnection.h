#pragma once

// The controller link's connection: the wire connection over the link's
// envelopes, and the interface the server holds it by.

#include "link/BasicControllerWireConnection.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::link {

struct ControllerEnvelopeCodec {
  using Envelope = wire::ControllerWireEnvelope;
  using Payload = wire::ControllerWirePayload;
  using TraceContext = observability::ObservabilityTraceContext;
  using Error = wire::ControllerFrameCodecError;

  static Envelope envelope(std::int64_t major, std::int64_t minor, core::Uuid messageID, core::Date sentAt,
                           std::uint64_t sequence, std::optional<TraceContext> trace, Payload payload);
  static core::Expected<wire::FrameBytes, Error> encode(const Envelope &envelope);
  static core::Expected<std::vector<Envelope>, Error> decodeFrames(wire::FrameBytes &buffer);
  static std::string describe(const Error &error);
};

using ControllerConnection = BasicControllerConnection<ControllerEnvelopeCodec>;
using ControllerWireConnection = BasicControllerWireConnection<ControllerEnvelopeCodec>;

} // namespace vesk::link
