#pragma once

// The version and the limits that every part of the external adapters
// shares: the manifest's checks, the protocol's framing, the bundle store
// and the adapter's child process.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::adapters {

// The bundle schema and the protocol version that this host speaks; a
// manifest must declare both, and the host announces it when it
// initialises an adapter. There is no negotiation.
inline constexpr std::int64_t adapterProtocolVersion = 1;

struct AdapterLimits {
  AdapterLimits() = delete;
  // One protocol line, without its line feed, either way. Also what the
  // host holds of an adapter's output before a line ends.
  static constexpr std::size_t maximumMessageBytes = 1'048'576;
  // All regular files of one bundle together; checked before any of them
  // is read.
  static constexpr std::uint64_t maximumBundleBytes = 67'108'864;
  static constexpr std::chrono::seconds startupTimeout{5};
  static constexpr std::chrono::seconds refreshTimeout{10};
  static constexpr std::chrono::seconds actionTimeout{15};
  // The longest wait an adapter may ask of a technique.
  static constexpr std::chrono::seconds maximumTechniqueTimeout{30};
  // The head of an adapter's standard error that is kept for diagnosis.
  static constexpr std::size_t maximumStandardErrorBytes = 65'536;
};

} // namespace vesk::adapters
