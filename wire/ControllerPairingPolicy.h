#pragma once

#include <cstdint>
#include <string_view>

#include "core/Time.h"

namespace vesk::wire {

// The limits of pairing by six-digit code, shared by both sides; the host's
// pairing controller applies exactly these.
struct ControllerPairingPolicy {
  static constexpr core::Seconds codeLifetime{300.0};
  static constexpr std::int64_t maximumFailedAttempts = 5;
  static constexpr std::int64_t maximumPairedControllers = 10;

  // An attempt at the expiry instant is refused.
  static bool canAttempt(bool isPairingOpen, core::Date expiresAt, std::int64_t failedAttempts,
                         core::Date now);

  // Whether `given` is the code: compared exactly, with no trimming or case
  // folding, in time that does not depend on where the two differ, so that a
  // guesser cannot learn the code digit by digit.
  static bool matches(std::string_view given, std::string_view expected);

  // Whether `given` pairs now. Whether pairing is open is the caller's
  // question.
  static bool accepts(std::string_view given, std::string_view expected, core::Date expiresAt,
                      std::int64_t failedAttempts, core::Date now);
};

} // namespace vesk::wire
