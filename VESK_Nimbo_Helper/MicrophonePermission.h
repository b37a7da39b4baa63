#pragma once

// The microphone authorisation as the host shows it, from the platform's
// status number for audio capture, and the sound server's source that
// dictation records from. The sound server refuses no one: it authorises
// while it has a source, and "denied" means that it has none (or that
// there is no sound server).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// The name of the source that records for the system default: the default
// input, else the first present one (a server that has not named its
// default yet); none when there is no source. Its runs of white space
// read as one space, one empty or not UTF-8 as "Unnamed source", and one
// longer than
// maximumSourceNameScalars is cut there and ends in an ellipsis, since it
// is the sound server's text and the window shows it on one line.
std::optional<std::string> microphoneSourceName(platform::AudioInput &input);
inline constexpr std::size_t maximumSourceNameScalars = 60;

} // namespace vesk::host
