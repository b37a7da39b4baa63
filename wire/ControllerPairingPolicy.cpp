/*
 * Decides whether a pairing attempt may be made and whether a given code is accepted. Both answers
 * rest on the same expiry and failure limit, but no state is kept here: the caller counts failures
 * and passes the count in.
 */
#include "wire/ControllerPairingPolicy.h"

#include <algorithm>

namespace vesk::wire {

bool ControllerPairingPolicy::canAttempt(bool isPairingOpen, core::Date expiresAt,
                                         std::int64_t failedAttempts, core::Date now) {
  // With a maximum of 5, a count of 4 leaves one more attempt and 5 leaves none.
  return isPairingOpen && now < expiresAt && failedAttempts < maximumFailedAttempts;
}

bool ControllerPairingPolicy::matches(std::string_view given, std::string_view expected) {
  // Every byte of the longer one is looked at, whatever differs first; the
  // volatile keeps the compiler from ending the loop early.
  std::size_t length = std::max(given.size(), expected.size());
  // Unequal lengths count as a difference from the start, since the zero padding below would
  // otherwise make a code equal to itself with zero bytes appended.
  volatile unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference = difference | static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

bool ControllerPairingPolicy::accepts(std::string_view given, std::string_view expected,
                                      core::Date expiresAt, std::int64_t failedAttempts,
                                      core::Date now) {
  bool inTime = now < expiresAt && failedAttempts < maximumFailedAttempts;
  // `matches` stands first so that && cannot skip the comparison when the time or the attempts
  // have run out.
  return matches(given, expected) && inTime;
}

} // namespace vesk::wire
