#include "link/ControllerWireConnection.h"

namespace vesk::link {

ControllerEnvelopeCodec::Envelope ControllerEnvelopeCodec::envelope(std::int64_t major, std::int64_t minor,
                                                                    core::Uuid messageID, core::Date sentAt,
                                                                    std::uint64_t sequence,
                                                                    std::optional<TraceContext> trace,
                                                                    Payload payload) {
  return {major, minor, messageID, sentAt, sequence, std::move(trace), std::move(payload)};
}

core::Expected<wire::FrameBytes, ControllerEnvelopeCodec::Error>
ControllerEnvelopeCodec::encode(const Envelope &envelope) {
  return wire::ControllerFrameCodec::encode(envelope);
}

core::Expected<std::vector<ControllerEnvelopeCodec::Envelope>, ControllerEnvelopeCodec::Error>
ControllerEnvelopeCodec::decodeFrames(wire::FrameBytes &buffer) {
  return wire::ControllerFrameCodec::decodeFrames(buffer);
}

std::string ControllerEnvelopeCodec::describe(const Error &error) { return wire::message(error); }

// The link's own instantiation, compiled once here.
template class BasicControllerWireConnection<ControllerEnvelopeCodec>;

} // namespace vesk::link
