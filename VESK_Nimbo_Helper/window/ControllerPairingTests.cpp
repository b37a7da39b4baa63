#include "VESK_Nimbo_Helper/window/ControllerPairing.h"

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"

namespace vesk::window {
namespace {

using namespace std::chrono_literals;

TEST(ControllerPairing, onlyASixCharacterCodeIsGrouped) {
  struct Case {
    std::string_view code, shown;
  };
  const Case cases[] = {
      {"123456", "123 456"},
      {"000042", "000 042"},
      {"12345", "12345"},
      {"1234567", "1234567"},
      {"", ""},
      // Six scalars of more than six bytes, and six bytes of fewer scalars.
      {"１２３４５６", "１２３ ４５６"},
      {"ab€cd", "ab€cd"},
  };
  for (const auto &test : cases)
    EXPECT_EQ(formatPairingCode(test.code), test.shown) << test.code;
}

TEST(ControllerPairing, theCountdownShowsMinutesAndSecondsLeftNeverBelowZero) {
  const core::Date now = core::dateFromSecondsSince1970(1'767'225'600.0);
  struct Case {
    double secondsLeft;
    std::string_view text;
  };
  const Case cases[] = {
      {300, "5:00"}, {239, "3:59"}, {299.25, "5:00"}, {60, "1:00"}, {9, "0:09"},
      {0.5, "0:01"}, {0, "0:00"},   {-12, "0:00"},    {3600, "60:00"},
  };
  for (const auto &test : cases)
    EXPECT_EQ(pairingCountdownText(now + core::Seconds(test.secondsLeft), now), test.text) << test.secondsLeft;
  EXPECT_EQ(pairingCountdownText(core::distantPast(), now), "0:00");
}

struct CodeRegeneration : ::testing::Test {
  core::ManualExecutor executor;
  host::testing::RecordedListeners listeners;
  std::vector<host::ListenerRequest> &listenerStarts = listeners.starts;
  host::testing::InProcessServer inProcess{{.pairingCode = std::nullopt,
                                            .makeListener = listeners.factory(),
                                            .adjust = [](host::HelperServerEnvironment &environment) {
                                              environment.hostName = "Studio";
                                            }}};
  std::shared_ptr<host::HelperServer> server;

  CodeRegeneration() {
    inProcess.options.clock = executor.clock().wallClock();
    server = inProcess.make(executor);
  }
  ~CodeRegeneration() override { server->stop(); }

  core::Date now() { return executor.clock().wallNow(); }
};

TEST_F(CodeRegeneration, aNewCodeLastsFiveMinutesAndClearsTheLockout) {
  server->start();
  executor.advance(200s);
  for (int attempt = 0; attempt < 5; ++attempt)
    server->pairing().recordFailure();
  server->syncPairingState();
  ASSERT_EQ(server->pairingAvailability().kind, host::PairingAvailabilityKind::lockedOut);
  auto started = listenerStarts.size();

  regeneratePairingCode(*server);
  EXPECT_EQ(server->pairingAvailability().kind, host::PairingAvailabilityKind::available);
  EXPECT_EQ(server->failedPairingAttempts(), 0);
  EXPECT_EQ(pairingCountdownText(server->pairingExpiresAt(), now()), "5:00");
  // The running listener is made again, accepting the new code's key.
  ASSERT_EQ(listenerStarts.size(), started + 1);
  EXPECT_TRUE(listenerStarts.back().pairingAvailable);

  executor.advance(61s);
  EXPECT_EQ(pairingCountdownText(server->pairingExpiresAt(), now()), "3:59");
}

TEST_F(CodeRegeneration, withoutAListenerNoneIsStarted) {
  ASSERT_FALSE(server->hasListener());
  regeneratePairingCode(*server);
  EXPECT_EQ(server->pairingAvailability().kind, host::PairingAvailabilityKind::available);
  EXPECT_EQ(pairingCountdownText(server->pairingExpiresAt(), now()), "5:00");
  EXPECT_EQ(formatPairingCode(server->pairingCode()).size(), 7u);
  EXPECT_FALSE(server->hasListener());
  EXPECT_TRUE(listenerStarts.empty());
}

} // namespace
} // namespace vesk::window
