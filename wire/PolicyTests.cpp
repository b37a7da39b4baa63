/*
 * Pins the boundary values of three rules of the link: when a silent peer counts as gone, when a
 * pairing code may be tried and is accepted, and which protocol major two sides settle on. The
 * policies are called with explicit times and counts, so no test waits or reads a clock. Pairing
 * and compatibility run through tables whose rows carry a story that is printed when the row
 * fails.
 */
#include "wire/ControllerHeartbeatPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "wire/ControllerPairingPolicy.h"
#include "wire/ControllerProtocolVersion.h"

namespace vesk::wire {
namespace {

const core::Date lastSeen = core::dateFromSecondsSince1970(1'767'225'600.0);

// Exactly 12 seconds of silence is still alive, and 12.001 is not. A current time 60 seconds
// before the last sighting, as after a clock is set back, must not expire the peer either.
TEST(ControllerHeartbeatPolicy, PeerIsGoneOnlyAfterMoreThanTwelveSecondsOfSilence) {
  EXPECT_FALSE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen + core::Seconds(12.0)));
  EXPECT_TRUE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen + core::Seconds(12.001)));
  EXPECT_FALSE(ControllerHeartbeatPolicy::isExpired(lastSeen, lastSeen - core::Seconds(60.0)));
}

// One row for both pairing questions. `beforeExpiry` is the time left on the code, so 0 means the
// very instant of expiry. The two expected results are separate because they can differ either
// way.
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
  // The rows with a wrong code still expect canAttempt to be true, since that call is not given
  // the code. The closed pairing is the reverse: accepts() is not told whether the pairing is
  // open, so a caller needs both answers before letting a peer in.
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
    // The time is counted back from the expiry, so the rows do not depend on how long codeLifetime
    // is.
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

// An empty `peerSupport` stands for a peer that gave no range. `negotiatedMajor` is empty in the
// rows where the two sides are not compatible.
struct CompatibilityCase {
  const char *story;
  std::int64_t peerMajor;
  std::optional<domain::ControllerProtocolSupport> peerSupport;
  ControllerProtocolCompatibility compatibility;
  std::optional<std::int64_t> negotiatedMajor;
};

TEST(ControllerProtocolCompatibility, PeerRangeDecidesWhichSideMustUpdate) {
  using C = ControllerProtocolCompatibility;
  using Range = domain::ControllerProtocolSupport;
  // Our major is 34. A range that starts above it, such as 35 to 36, means we must update, and one
  // that ends below it, such as 30 to 33, means the peer must. The reversed range 34 to 30 does
  // not start above 34, so it falls to the peer. The extreme range would expose an overflow in
  // arithmetic on its ends.
  const CompatibilityCase cases[] = {
      {"exactly our major", 34, Range{34, 34}, C::compatible, 34},
      {"a wide range around ours", 34, Range{30, 40}, C::compatible, 34},
      {"the range wins over the written major", 99, Range{30, 40}, C::compatible, 34},
      {"only newer majors", 35, Range{35, 36}, C::localUpdateRequired, std::nullopt},
      {"only older majors", 33, Range{30, 33}, C::remoteUpdateRequired, std::nullopt},
      {"a reversed range holds nothing", 34, Range{34, 30}, C::remoteUpdateRequired, std::nullopt},
      {"no range: our major", 34, std::nullopt, C::compatible, 34},
      {"no range: a newer major", 35, std::nullopt, C::localUpdateRequired, std::nullopt},
      {"no range: an older major", 33, std::nullopt, C::remoteUpdateRequired, std::nullopt},
      {"extreme range", 0,
       Range{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       C::compatible, 34},
  };
  for (const auto &c : cases) {
    // The second argument is the same in each row, so differences between results come from the
    // major and the range alone.
    EXPECT_EQ(evaluateCompatibility(c.peerMajor, 7, c.peerSupport), c.compatibility) << c.story;
    EXPECT_EQ(ControllerProtocolVersion::negotiatedMajor(c.peerMajor, c.peerSupport), c.negotiatedMajor)
        << c.story;
  }
}

} // namespace
} // namespace vesk::wire
