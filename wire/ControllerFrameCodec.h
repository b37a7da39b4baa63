#pragma once

// One frame on the controller link is a 4-byte big-endian length N followed
// by N bytes of JSON: one envelope. Nothing else travels between frames.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::wire {

struct ControllerWireEnvelope;

enum class ControllerFrameError { frameTooLarge };

constexpr auto enumNames(ControllerFrameError) {
  return std::array{
      core::EnumName<ControllerFrameError>{ControllerFrameError::frameTooLarge, "frameTooLarge"}};
}
std::string_view describe(ControllerFrameError error);

// A codec call fails with the frame limit or with the JSON coder's own
// error, passed on unchanged.
using ControllerFrameCodecError =
    std::variant<core::Error<ControllerFrameError>, json::CodingError>;
std::string message(const ControllerFrameCodecError &error);

using FrameBytes = std::vector<std::uint8_t>;

// Stateless: every call makes its own encoder and decoder, so it may run on
// any thread. The receive buffer belongs to the caller.
struct ControllerFrameCodec {
  // 40 MiB: the largest document either side writes or reads. It bounds what
  // a peer can make the receiver hold for one frame.
  static constexpr std::uint32_t maximumFrameLength = 41'943'040;
  static constexpr std::size_t headerLength = 4;

  static core::Expected<FrameBytes, ControllerFrameCodecError>
  encode(const ControllerWireEnvelope &envelope);

  // Removes every whole frame from the front of `buffer` and returns their
  // envelopes in stream order. On failure the frames decoded before the
  // failing one are removed (their envelopes are dropped: the connection
  // closes on any failure) and the failing frame's bytes stay.
  static core::Expected<std::vector<ControllerWireEnvelope>, ControllerFrameCodecError>
  decodeFrames(FrameBytes &buffer);

  // The frame of one already encoded document: header and document.
  static core::Expected<FrameBytes, ControllerFrameCodecError> frame(std::string_view document);

  // The document length a header announces.
  static std::uint32_t announcedLength(std::span<const std::uint8_t, headerLength> header);
};

} // namespace vesk::wire
