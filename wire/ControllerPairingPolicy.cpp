#include "wire/ControllerPairingPolicy.h"

namespace vesk::wire {

bool ControllerPairingPolicy::canAttempt(bool isPairingOpen, core::Date expiresAt,
                                         std::int64_t failedAttempts, core::Date now) {
  return isPairingOpen && now < expiresAt && failedAttempts < maximumFailedAttempts;
}

bool ControllerPairingPolicy::accepts(std::string_view given, std::string_view expected,
                                      core::Date expiresAt, std::int64_t failedAttempts,
                                      core::Date now) {
  return now < expiresAt && failedAttempts < maximumFailedAttempts && given == expected;
}

} // namespace vesk::wire
