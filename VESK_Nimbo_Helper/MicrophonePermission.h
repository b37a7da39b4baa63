#pragma once

// The microphone authorisation as the host shows it, from the platform's
// status number for audio capture.

#include <array>
#include <cstdint>

#include "core/EnumNames.h"
#include "platform/audio/AudioInput.h"

namespace vesk::host {

enum class MicrophonePermission { notRequested, granted, denied, restricted };

constexpr auto enumNames(MicrophonePermission) {
  using P = MicrophonePermission;
  using N = core::EnumName<P>;
  return std::array{N{P::notRequested, "notRequested"}, N{P::granted, "granted"}, N{P::denied, "denied"},
                    N{P::restricted, "restricted"}};
}

// 0 not determined, 1 restricted, 2 denied, 3 authorised; a status the
// platform may add later counts as denied, so that the host never shows a
// permission it cannot tell it has.
MicrophonePermission microphonePermissionFromStatus(std::int64_t status);

// The audio input's authorisation as that status number.
std::int64_t microphoneAuthorizationStatus(platform::MicrophoneAuthorization authorization);

} // namespace vesk::host
