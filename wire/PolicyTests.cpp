#include "wire/ControllerHeartbeatPolicy.h"

#include <gtest/gtest.h>

#include "wire/ControllerPairingPolicy.h"

namespace vesk::wire {
namespace {

const core::Date lastSeen = core::dateFromSecondsSince1970(1'767'225'600.0);

TEST(ControllerHeartbeatPolicy, PeerIsGoneOnlyAfterMoreThanTwelveSecondsOfSilence) {
  EXPECT_FALSE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen + core::Seconds(12.0)));
  EXPECT_TRUE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen + core::Seconds(12.001)));
  EXPECT_FALSE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen - core::Seconds(60.0)));
}

struct PairingCase {
  const char *story;
  bool isOpen;
  std::string given;
  std::int64_t failedAttempts;
  core::Seconds beforeExpiry;
  bool canAttempt;
  bool accepts;
};

TEST(ControllerPairingPolicy, CodeIsAcceptedOnlyExactlyBeforeExpiryAndFiveFailures) {
  const core::Date expiresAt = lastSeen + ControllerPairingPolicy::codeLifetime;
  const PairingCase cases[] = {
      {"four failures still allow a try", true, "042917", 4, core::Seconds(1), true, true},
      {"five failures end the code", true, "042917", 5, core::Seconds(1), false, false},
      {"the expiry instant is too late", true, "042917", 0, core::Seconds(0), false, false},
      {"a leading space does not match", true, " 042917", 0, core::Seconds(1), true, false},
      {"a trailing space does not match", true, "042917 ", 0, core::Seconds(1), true, false},
      {"another code does not match", true, "042918", 0, core::Seconds(1), true, false},
      {"a closed pairing refuses tries but the code still matches", false, "042917", 0,
       core::Seconds(1), false, true},
  };
  for (const auto &c : cases) {
    core::Date now = expiresAt - c.beforeExpiry;
    EXPECT_EQ(ControllerPairingPolicy::canAttempt(c.isOpen, expiresAt, c.failedAttempts, now),
              c.canAttempt)
        << c.story;
    EXPECT_EQ(ControllerPairingPolicy::accepts(c.given, "042917", expiresAt, c.failedAttempts, now),
              c.accepts)
        << c.story;
  }
}

TEST(ControllerPairingPolicy, LettersMatchOnlyInTheSameCase) {
  const core::Date expiresAt = lastSeen + core::Seconds(300);
  EXPECT_FALSE(ControllerPairingPolicy::accepts("abc123", "ABC123", expiresAt, 0, lastSeen));
  EXPECT_TRUE(ControllerPairingPolicy::accepts("ABC123", "ABC123", expiresAt, 0, lastSeen));
}

} // namespace
} // namespace vesk::wire
