/*
 * Compares the majors a peer accepts with this build's. The peer is first reduced to one range;
 * from it come either the highest shared major or a verdict on which side must update.
 */
#include "wire/ControllerProtocolVersion.h"

#include <algorithm>

namespace vesk::wire {

namespace {

domain::ControllerProtocolSupport
peerRange(std::int64_t peerMajor, const std::optional<domain::ControllerProtocolSupport> &peerSupport) {
  // A peer that announces no support and wrote major 33 counts as the range 33 to 33.
  return peerSupport.value_or(domain::ControllerProtocolSupport{peerMajor, peerMajor});
}

} // namespace

std::optional<std::int64_t> ControllerProtocolVersion::negotiatedMajor(
    std::int64_t peerMajor, const std::optional<domain::ControllerProtocolSupport> &peerSupport) {
  auto range = peerRange(peerMajor, peerSupport);
  std::int64_t highest = std::min(range.maximumMajor, maximumSupportedMajor);
  // A peer range of 30 to 36 gives 34 against a lower bound of 34, so 34 is chosen; 35 to 36 gives
  // 34 against 35, so there is none.
  if (highest < std::max(range.minimumMajor, minimumSupportedMajor))
    return std::nullopt;
  return highest;
}

ControllerProtocolCompatibility
evaluateCompatibility(std::int64_t peerMajor, std::int64_t /*peerMinor*/,
                      const std::optional<domain::ControllerProtocolSupport> &peerSupport) {
  auto range = peerRange(peerMajor, peerSupport);
  constexpr std::int64_t ours = ControllerProtocolVersion::major;
  if (range.minimumMajor <= ours && ours <= range.maximumMajor)
    return ControllerProtocolCompatibility::compatible;
  if (range.minimumMajor > ours)
    return ControllerProtocolCompatibility::localUpdateRequired;
  // What remains is a maximum below ours, which includes an inverted range such as 34 to 33.
  return ControllerProtocolCompatibility::remoteUpdateRequired;
}

} // namespace vesk::wire
