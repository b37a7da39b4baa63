#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/EnumNames.h"
#include "domain/ControllerSoftwareVersion.h"

namespace vesk::wire {

// The protocol this build speaks and the majors it accepts.
struct ControllerProtocolVersion {
  static constexpr std::int64_t major = 34;
  static constexpr std::int64_t minor = 0;
  static constexpr std::int64_t minimumSupportedMajor = 34;
  static constexpr std::int64_t maximumSupportedMajor = 34;
  static constexpr domain::ControllerProtocolSupport supported{minimumSupportedMajor,
                                                               maximumSupportedMajor};

  // The highest major in both the peer's range and ours, or none. The peer's
  // range is its announced support, else the single major it wrote.
  static std::optional<std::int64_t>
  negotiatedMajor(std::int64_t peerMajor,
                  const std::optional<domain::ControllerProtocolSupport> &peerSupport);
};

enum class ControllerProtocolCompatibility {
  compatible,
  // The peer accepts only majors above ours: this side needs a newer build.
  localUpdateRequired,
  // The peer accepts only majors below ours (or none at all): it needs a newer build.
  remoteUpdateRequired,
};

constexpr auto enumNames(ControllerProtocolCompatibility) {
  using C = ControllerProtocolCompatibility;
  using N = core::EnumName<C>;
  return std::array{N{C::compatible, "compatible"},
                    N{C::localUpdateRequired, "localUpdateRequired"},
                    N{C::remoteUpdateRequired, "remoteUpdateRequired"}};
}

// Whether the peer accepts this build's major. The peer's minor is taken and
// not used: minors never break compatibility.
ControllerProtocolCompatibility
evaluateCompatibility(std::int64_t peerMajor, std::int64_t peerMinor,
                      const std::optional<domain::ControllerProtocolSupport> &peerSupport);

} // namespace vesk::wire
