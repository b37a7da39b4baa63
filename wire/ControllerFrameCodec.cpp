#include "wire/ControllerFrameCodec.h"

#include <algorithm>
#include <type_traits>

#include "core/JsonCoding.h"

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

} // namespace vesk::wire
