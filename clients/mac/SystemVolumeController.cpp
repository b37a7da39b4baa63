#include "clients/mac/SystemVolumeController.h"

#include <utility>

#include "clients/mac/MacKeyPresses.h"

namespace vesk::clients {

using domain::ControllerActionFailure;

SystemVolumeController::SystemVolumeController(automation::SystemAudioService &audio, TrustCheck accessibilityTrusted,
                                               MediaKeyPoster postMediaKey)
    : audio_(audio), accessibilityTrusted_(std::move(accessibilityTrusted)), postMediaKey_(std::move(postMediaKey)) {}

domain::MacStateSnapshot SystemVolumeController::snapshot(const std::optional<std::string> &activeBundleIdentifier,
                                                          std::uint64_t sequence) const {
  auto state = audio_.state();
  domain::MacStateSnapshot snapshot;
  snapshot.activeBundleIdentifier = activeBundleIdentifier;
  snapshot.volume = state.volume;
  snapshot.isMuted = state.muted;
  snapshot.volumeSupported = state.canSetVolume;
  snapshot.muteSupported = state.canSetMute;
  snapshot.sequence = sequence;
  return snapshot;
}

MacActionResult<> SystemVolumeController::press(std::int32_t key, int times) {
  for (int index = 0; index < times; ++index)
    if (!postMediaKey_(key))
      return macFailure(ControllerActionFailure::keyEventUnavailable);
  return {};
}

MacActionResult<> SystemVolumeController::toggleMute() {
  auto toggled = toggleMute(ChangeAnswer{});
  if (!toggled)
    return core::Unexpected(std::move(toggled).error());
  return {};
}

MacActionResult<> SystemVolumeController::changeVolume(std::int64_t steps) {
  auto changed = changeVolume(steps, ChangeAnswer{});
  if (!changed)
    return core::Unexpected(std::move(changed).error());
  return {};
}

MacActionResult<bool> SystemVolumeController::toggleMute(ChangeAnswer made) {
  auto state = audio_.state();
  if (!state.muted || !state.canSetMute)
    return macFailure(ControllerActionFailure::unsupportedOutput);
  const bool answers = static_cast<bool>(made);
  if (auto toggled = audio_.toggleMute(std::move(made))) {
    if (!*toggled)
      return macFailure(ControllerActionFailure::unsupportedOutput);
    return answers;
  }
  if (!accessibilityTrusted_())
    return macFailure(ControllerActionFailure::permissionDenied);
  if (auto pressed = press(muteKey, 1); !pressed)
    return core::Unexpected(std::move(pressed).error());
  return false;
}

MacActionResult<bool> SystemVolumeController::changeVolume(std::int64_t steps, ChangeAnswer made) {
  auto state = audio_.state();
  if (!state.volume || !state.canSetVolume)
    return macFailure(ControllerActionFailure::unsupportedOutput);
  if (steps != 0) {
    const double delta = (steps > 0 ? volumeStep : -volumeStep) * pressCount(steps);
    const bool answers = static_cast<bool>(made);
    if (auto stepped = audio_.stepVolume(delta, std::move(made))) {
      if (!*stepped)
        return macFailure(ControllerActionFailure::unsupportedOutput);
      return answers;
    }
  }
  if (!accessibilityTrusted_())
    return macFailure(ControllerActionFailure::permissionDenied);
  if (steps == 0)
    return false;
  if (auto pressed = press(steps > 0 ? volumeUpKey : volumeDownKey, pressCount(steps)); !pressed)
    return core::Unexpected(std::move(pressed).error());
  return false;
}

} // namespace vesk::clients
