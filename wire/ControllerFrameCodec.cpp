#include "wire/ControllerFrameCodec.h"

#include <algorithm>
#include <type_traits>

#include "core/JsonCoding.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::wire {

std::string_view describe(ControllerFrameError error) {
  switch (error) {
  case ControllerFrameError::frameTooLarge:
    return "The frame is longer than the link allows";
  }
  return "The frame is invalid";
}

std::string message(const ControllerFrameCodecError &error) {
  return std::visit([](const auto &alternative) { return alternative.message(); }, error);
}

std::uint32_t ControllerFrameCodec::announcedLength(std::span<const std::uint8_t, headerLength> header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

core::Expected<FrameBytes, ControllerFrameCodecError> ControllerFrameCodec::frame(std::string_view document) {
  if (document.size() > maximumFrameLength)
    return core::Unexpected(ControllerFrameCodecError(core::Error(ControllerFrameError::frameTooLarge)));
  auto length = static_cast<std::uint32_t>(document.size());
  FrameBytes bytes;
  bytes.reserve(headerLength + document.size());
  bytes.push_back(static_cast<std::uint8_t>(length >> 24));
  bytes.push_back(static_cast<std::uint8_t>(length >> 16));
  bytes.push_back(static_cast<std::uint8_t>(length >> 8));
  bytes.push_back(static_cast<std::uint8_t>(length));
  bytes.insert(bytes.end(), document.begin(), document.end());
  return bytes;
}

namespace {

// A buffer growing by doubling would end up to twice the size of a large
// frame. Once half of the frame has arrived its exact size is reserved, so
// what the buffer holds stays within twice what the peer actually sent
// (reserving when only the header is in would let a few bytes claim 40 MiB).
void reserveForPartialFrame(FrameBytes &buffer) {
  if (buffer.size() < ControllerFrameCodec::headerLength)
    return;
  std::size_t frameLength =
      ControllerFrameCodec::headerLength +
      ControllerFrameCodec::announcedLength(
          std::span<const std::uint8_t, ControllerFrameCodec::headerLength>(buffer.data(), 4));
  if (buffer.capacity() < frameLength && buffer.size() >= frameLength / 2)
    buffer.reserve(frameLength);
}

} // namespace

core::Expected<FrameBytes, ControllerFrameCodecError>
ControllerFrameCodec::encode(const ControllerWireEnvelope &envelope) {
  auto document = json::encode(envelope, json::Style::wire);
  if (!document)
    return core::Unexpected(ControllerFrameCodecError(std::move(document).error()));
  return frame(*document);
}

core::Expected<std::vector<ControllerWireEnvelope>, ControllerFrameCodecError>
ControllerFrameCodec::decodeFrames(FrameBytes &buffer) {
  // Frames are consumed from an offset and the buffer is compacted once at
  // the end, so a call costs time in proportion to the bytes it holds, not
  // to the frames times the bytes.
  std::size_t offset = 0;
  auto compact = [&buffer, &offset] {
    if (offset > 0)
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  std::vector<ControllerWireEnvelope> envelopes;
  while (buffer.size() - offset >= headerLength) {
    std::uint32_t length =
        announcedLength(std::span<const std::uint8_t, headerLength>(buffer.data() + offset, headerLength));
    // Refused before its document arrives: waiting would let a peer make us
    // hold an unbounded amount.
    if (length > maximumFrameLength) {
      compact();
      return core::Unexpected(ControllerFrameCodecError(core::Error(ControllerFrameError::frameTooLarge)));
    }
    if (buffer.size() - offset - headerLength < length)
      break;
    std::string_view document(reinterpret_cast<const char *>(buffer.data() + offset + headerLength),
                              length);
    auto envelope = decodeEnvelope(document);
    if (!envelope) {
      compact();
      return core::Unexpected(ControllerFrameCodecError(std::move(envelope).error()));
    }
    envelopes.push_back(std::move(*envelope));
    offset += headerLength + length;
  }
  compact();
  reserveForPartialFrame(buffer);
  return envelopes;
}

} // namespace vesk::wire
