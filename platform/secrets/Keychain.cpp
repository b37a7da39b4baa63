/*
 * Turns the key stores' failures and item counts into text for messages and reports.
 */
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

std::string groupedCount(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an inserted comma never shifts a position still to come: 1234567 gets
  // one at 4, then at 1.
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

} // namespace vesk::platform
