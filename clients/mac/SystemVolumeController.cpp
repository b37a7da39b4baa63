/*
 * Reads the output's volume and mute into a Mac state snapshot and passes dial and mute requests
 * on to the same audio service. Both changes first read the state afresh and refuse an output that
 * lacks the value or cannot set it, then hand the change on and translate any failure through
 * changeOutcome.
 */
#include "clients/mac/SystemVolumeController.h"

#include <utility>

#include "clients/mac/MacKeyPresses.h"

namespace vesk::clients {

using domain::ControllerActionFailure;

namespace {

// What the output's change failed with, as the Mac control answers it.
MacActionResult<> changeOutcome(const automation::AutomationResult<void> &changed) {
  if (changed)
    return {};
  switch (changed.error().kind) {
  case automation::AutomationFailure::permissionDenied:
    return macFailure(ControllerActionFailure::permissionDenied);
  case automation::AutomationFailure::creationFailed:
    return macFailure(ControllerActionFailure::keyEventUnavailable);
  // Whatever else the output reports reaches the caller as unsupportedOutput.
  default:
    return macFailure(ControllerActionFailure::unsupportedOutput);
  }
}

} // namespace

SystemVolumeController::SystemVolumeController(automation::SystemAudioService &audio, TrustCheck accessibilityTrusted)
    : audio_(audio), accessibilityTrusted_(std::move(accessibilityTrusted)) {}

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

MacActionResult<> SystemVolumeController::toggleMute(ChangeAnswer made) {
  auto state = audio_.state();
  if (!state.muted || !state.canSetMute)
    return macFailure(ControllerActionFailure::unsupportedOutput);
  return changeOutcome(audio_.toggleMute(std::move(made)));
}

MacActionResult<> SystemVolumeController::changeVolume(std::int64_t steps, ChangeAnswer made) {
  auto state = audio_.state();
  if (!state.volume || !state.canSetVolume)
    return macFailure(ControllerActionFailure::unsupportedOutput);
  // Nothing is sent to the output for zero steps, so trust is asked for and `made` answered here,
  // at once and on the caller's thread.
  if (steps == 0) {
    if (!accessibilityTrusted_())
      return macFailure(ControllerActionFailure::permissionDenied);
    if (made)
      made(true);
    return {};
  }
  // The sign gives the direction and pressCount the capped size: nine steps up become 4/16 =
  // +0.25, two steps down -0.125.
  const double delta = (steps > 0 ? volumeStep : -volumeStep) * pressCount(steps);
  return changeOutcome(audio_.stepVolume(delta, std::move(made)));
}

} // namespace vesk::clients
