/*
 * Maps microphone authorisation from the platform's type to a status number and from there to the
 * host's own type, and finds the name to show for the recording source. Unknown values end as
 * denied.
 */
#include "VESK_Nimbo_Helper/MicrophonePermission.h"

#include "core/Unicode.h"

namespace vesk::host {

MicrophonePermission microphonePermissionFromStatus(std::int64_t status) {
  switch (status) {
  case 0:
    return MicrophonePermission::notRequested;
  case 1:
    return MicrophonePermission::restricted;
  case 2:
    return MicrophonePermission::denied;
  case 3:
    return MicrophonePermission::granted;
  default:
    return MicrophonePermission::denied;
  }
}

std::int64_t microphoneAuthorizationStatus(platform::MicrophoneAuthorization authorization) {
  switch (authorization) {
  case platform::MicrophoneAuthorization::notDetermined:
    return 0;
  case platform::MicrophoneAuthorization::restricted:
    return 1;
  case platform::MicrophoneAuthorization::denied:
    return 2;
  case platform::MicrophoneAuthorization::authorized:
    return 3;
  }
  return 2;
}

std::optional<std::string> microphoneSourceName(platform::AudioInput &input) {
  std::optional<std::string> name;
  if (auto device = platform::defaultInputDevice(input)) {
    name = std::move(device->name);
  } else {
    auto devices = input.presentDevices();
    if (devices.empty())
      return std::nullopt;
    name = std::move(devices.front().name);
  }
  // Text that is not UTF-8 skips the collapsing and is caught by the next check, which also
  // catches a name left empty.
  if (core::unicode::isValidUtf8(*name))
    name = core::unicode::collapsedWhitespace(*name);
  if (name->empty() || !core::unicode::isValidUtf8(*name))
    return std::string("Unnamed source");
  if (core::unicode::scalarCount(*name) > maximumSourceNameScalars) {
    auto scalars = core::unicode::scalars(*name);
    // One place is kept for the ellipsis: a name of 61 scalars keeps 59 and ends at 60 in all,
    // while one of exactly 60 stays whole.
    scalars.resize(maximumSourceNameScalars - 1);
    name = core::unicode::fromScalars(scalars) + "\u2026";
  }
  return name;
}

} // namespace vesk::host
