/*
 * Writes a TestEnvelope as one length-prefixed JSON frame and cuts complete frames back out of a
 * receive buffer. encode builds the document and leaves the framing to ControllerFrameCodec;
 * decodeFrames removes each frame it has decoded from the caller's buffer. An incomplete tail
 * stays there, so the caller must append later bytes to the same buffer and call again.
 */
#pragma once

// A small envelope and its codec for the wire connection's tests: the same
// frames (4-byte big-endian length, JSON document, the same limit) around
// a record that only carries what the connection itself fills in.

#include <optional>
#include <string>
#include <vector>

#include "core/JsonCoding.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "wire/ControllerFrameCodec.h"

namespace vesk::testing {

struct TestEnvelope {
  std::int64_t protocolMajor = 0;
  std::int64_t protocolMinor = 0;
  core::Uuid messageID;
  core::Date sentAt;
  std::uint64_t sequence = 0;
  std::optional<std::string> traceContext;
  std::string payload;
};

struct TestCodec {
  using Envelope = TestEnvelope;
  using Payload = std::string;
  using TraceContext = std::string;
  using Error = wire::ControllerFrameCodecError;

  static Envelope envelope(std::int64_t major, std::int64_t minor, core::Uuid messageID, core::Date sentAt,
                           std::uint64_t sequence, std::optional<TraceContext> trace, Payload payload) {
    // Filled by position, so this list must keep the order in which TestEnvelope declares its
    // fields; swapping major and minor would still compile.
    return {major, minor, messageID, sentAt, sequence, std::move(trace), std::move(payload)};
  }

  static core::Expected<wire::FrameBytes, Error> encode(const Envelope &envelope) {
    json::Value document = json::Value::object();
    document["protocolMajor"] = envelope.protocolMajor;
    document["protocolMinor"] = envelope.protocolMinor;
    document["messageID"] = envelope.messageID.string();
    document["sentAt"] = core::millisecondsSince1970(envelope.sentAt);
    document["sequence"] = envelope.sequence;
    // The key is left out when there is no context, and decodeFrames looks for the key, so none
    // comes back as none and not as an empty string.
    if (envelope.traceContext)
      document["traceContext"] = *envelope.traceContext;
    document["payload"] = envelope.payload;
    auto text = json::serialize(document, json::Style::wire);
    if (!text)
      return core::Unexpected(Error(text.error()));
    return wire::ControllerFrameCodec::frame(*text);
  }

  static core::Expected<std::vector<Envelope>, Error> decodeFrames(wire::FrameBytes &buffer) {
    using Codec = wire::ControllerFrameCodec;
    std::vector<Envelope> envelopes;
    while (buffer.size() >= Codec::headerLength) {
      std::uint32_t length = Codec::announcedLength(std::span<const std::uint8_t, 4>(buffer.data(), 4));
      // Checked before the wait for the body, since otherwise an oversized length would leave the
      // loop waiting for bytes that should be refused at once.
      if (length > Codec::maximumFrameLength)
        return core::Unexpected(Error(core::Error(wire::ControllerFrameError::frameTooLarge)));
      // The loop condition keeps this unsigned subtraction from wrapping. With 13 bytes buffered
      // and a length of 10, 9 is less than 10, so the frame waits.
      if (buffer.size() - Codec::headerLength < length)
        break;
      // A view into the buffer, so it must be used before the erase below.
      std::string_view text(reinterpret_cast<const char *>(buffer.data()) + Codec::headerLength, length);
      auto document = json::parse(text);
      if (!document)
        return core::Unexpected(Error(document.error()));
      Envelope envelope;
      try {
        envelope.protocolMajor = document->at("protocolMajor").get<std::int64_t>();
        envelope.protocolMinor = document->at("protocolMinor").get<std::int64_t>();
        envelope.messageID = core::Uuid::parse(document->at("messageID").get<std::string>()).value();
        envelope.sentAt = core::dateFromMillisecondsSince1970(document->at("sentAt").get<double>());
        envelope.sequence = document->at("sequence").get<std::uint64_t>();
        if (document->contains("traceContext"))
          envelope.traceContext = document->at("traceContext").get<std::string>();
        envelope.payload = document->at("payload").get<std::string>();
      } catch (const std::exception &failure) {
        return core::Unexpected(Error(json::CodingError(json::CodingFailure::dataCorrupted, failure.what())));
      }
      envelopes.push_back(std::move(envelope));
      // Header and body go together, and only after decoding succeeded; a frame that fails stays
      // at the front of the buffer.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(Codec::headerLength + length));
    }
    return envelopes;
  }

  static std::string describe(const Error &error) { return wire::message(error); }
};

} // namespace vesk::testing
