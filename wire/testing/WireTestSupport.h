#pragma once

// Sample envelopes shared by the codec tests.

#include <string>

#include "wire/ControllerWireEnvelope.h"

namespace vesk::wire::testing {

// A fixed instant on a whole millisecond, so that it survives the wire's
// millisecond form exactly.
inline core::Date sampleDate() { return core::dateFromMillisecondsSince1970(1'767'225'600'123.0); }

inline core::Uuid sampleID(std::uint8_t n) {
  core::Uuid id;
  id.bytes.fill(0xA0);
  id.bytes[15] = n;
  return id;
}

inline ControllerWireEnvelope envelopeWith(ControllerWirePayload payload,
                                           std::uint64_t sequence = 1) {
  ControllerWireEnvelope envelope;
  envelope.protocolMajor = 34;
  envelope.protocolMinor = 0;
  envelope.messageID = sampleID(static_cast<std::uint8_t>(sequence));
  envelope.sentAt = sampleDate();
  envelope.sequence = sequence;
  envelope.payload = std::move(payload);
  return envelope;
}

} // namespace vesk::wire::testing
