#include "platform/secrets/Keychain.h"

namespace vesk::platform {

std::string_view describe(KeychainFailure failure) {
  switch (failure) {
  case KeychainFailure::storeUnavailable:
    return "The credential store is unavailable";
  case KeychainFailure::writeFailed:
    return "The credential store could not be written";
  }
  return "The credential store could not be written";
}

} // namespace vesk::platform
