#include "VESK_Nimbo_Helper/MicrophonePermission.h"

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

} // namespace vesk::host
