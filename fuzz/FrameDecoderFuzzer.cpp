#include <cstddef>
#include <cstdint>

#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

using vesk::wire::ControllerFrameCodec;

// The first byte sets the size of the pieces in which the rest arrives, as
// a connection's receives would hand them over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t piece = std::size_t{data[0]} + 1;
  vesk::wire::FrameBytes buffer;
  for (std::size_t at = 1; at < size; at += piece) {
    std::size_t end = at + piece < size ? at + piece : size;
    buffer.insert(buffer.end(), data + at, data + end);
    auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
    if (!envelopes)
      return 0; // the connection closes on any failure
    // What stays is less than one whole frame.
    if (buffer.size() >= ControllerFrameCodec::headerLength) {
      auto length = ControllerFrameCodec::announcedLength(
          std::span<const std::uint8_t, ControllerFrameCodec::headerLength>(buffer.data(), 4));
      if (buffer.size() - ControllerFrameCodec::headerLength >= length)
        __builtin_trap();
    }
  }
  return 0;
}
