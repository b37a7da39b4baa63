#include "clients/mac/MacKeepAwakeController.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/simulated/SimulatedDesktop.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using domain::ControllerActionFailure;
using domain::MacKeepAwakeDuration;
using platform::PowerAssertionID;

class MacKeepAwakeTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedDesktop desktop{main};
  MacKeepAwakeController controller{main, MacKeepAwakeController::assertionCreator(desktop),
                                    MacKeepAwakeController::assertionReleaser(desktop)};

  std::vector<PowerAssertionID> held() const {
    std::vector<PowerAssertionID> ids;
    for (const auto &[id, assertion] : desktop.powerAssertions())
      ids.push_back(id);
    return ids;
  }
};

TEST_F(MacKeepAwakeTest, ANewDurationRestartsTheTimeWithAFreshAssertion) {
  const auto start = main.now();
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::thirtyMinutes));
  main.runUntilIdle();
  auto first = *controller.assertionID();
  EXPECT_EQ(desktop.powerAssertions().at(first),
            (platform::SimulatedPowerAssertion{"PreventUserIdleSystemSleep", 255, "VESK Nimbo Keep Awake"}));
  EXPECT_EQ(controller.expiresAt(), start + 30min);

  main.advance(10min);
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::oneHour));
  auto second = *controller.assertionID();
  EXPECT_NE(second, first);
  EXPECT_EQ(desktop.releasedPowerAssertions(), std::vector<PowerAssertionID>{first});
  EXPECT_EQ(controller.expiresAt(), start + 70min);

  // The first period's end passes without effect.
  main.advance(60min - 1ns);
  EXPECT_EQ(held(), std::vector<PowerAssertionID>{second});
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::oneHour);
  main.advance(1ns);
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::off);
  EXPECT_EQ(controller.expiresAt(), std::nullopt);
  EXPECT_EQ(controller.assertionID(), std::nullopt);
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(MacKeepAwakeTest, TurningOffReleasesOnlyWhatIsHeld) {
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::off));
  EXPECT_TRUE(desktop.releasedPowerAssertions().empty());

  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::twoHours));
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::off));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::off);
  main.advance(3h);
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
}

TEST_F(MacKeepAwakeTest, ASleepThatReturnsAtOnceExpiresAtOnce) {
  MacKeepAwakeController immediate{main, MacKeepAwakeController::assertionCreator(desktop),
                                   MacKeepAwakeController::assertionReleaser(desktop),
                                   [](core::Nanoseconds) -> core::Task<void> { co_return; }};
  ASSERT_TRUE(immediate.setDuration(MacKeepAwakeDuration::fifteenMinutes));
  main.runUntilIdle();
  EXPECT_EQ(immediate.activeDuration(), MacKeepAwakeDuration::off);
  EXPECT_TRUE(held().empty());
}

TEST_F(MacKeepAwakeTest, AnInterruptedSleepEndsWithoutExpiring) {
  MacKeepAwakeController interrupted{main, MacKeepAwakeController::assertionCreator(desktop),
                                     MacKeepAwakeController::assertionReleaser(desktop),
                                     [](core::Nanoseconds) -> core::Task<void> {
                                       throw std::runtime_error("interrupted");
                                       co_return;
                                     }};
  ASSERT_TRUE(interrupted.setDuration(MacKeepAwakeDuration::fifteenMinutes));
  main.advance(1h);
  EXPECT_EQ(interrupted.activeDuration(), MacKeepAwakeDuration::fifteenMinutes);
  EXPECT_EQ(held().size(), 1u);
}

TEST_F(MacKeepAwakeTest, RefusalsLeaveTheStateAsItWas) {
  desktop.refusePowerAssertions(true);
  auto refused = controller.setDuration(MacKeepAwakeDuration::oneHour);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::off);
  desktop.refusePowerAssertions(false);

  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::fifteenMinutes));
  const auto old = *controller.assertionID();
  const auto oldExpiry = controller.expiresAt();
  // The old one will not go: the new one is released again.
  desktop.refusePowerAssertionReleases(1);
  auto replaced = controller.setDuration(MacKeepAwakeDuration::fourHours);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(held(), std::vector<PowerAssertionID>{old});
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
  EXPECT_EQ(controller.assertionID(), old);
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::fifteenMinutes);
  EXPECT_EQ(controller.expiresAt(), oldExpiry);

  desktop.refusePowerAssertionReleases(1);
  EXPECT_EQ(controller.setDuration(MacKeepAwakeDuration::off).error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(controller.assertionID(), old);
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::fifteenMinutes);
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.keepAwake.line275.error",
                                                           "mac.keepAwake.line281.error",
                                                           "mac.keepAwake.line313.error"}));
}

TEST_F(MacKeepAwakeTest, AnAssertionRefusedAtExpiryIsReleasedByALaterChange) {
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::fifteenMinutes));
  const auto first = *controller.assertionID();
  desktop.refusePowerAssertionReleases(2);
  main.advance(15min);
  // Off, with the refused assertion remembered.
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::off);
  EXPECT_EQ(controller.expiresAt(), std::nullopt);
  EXPECT_EQ(controller.pendingReleases(), std::vector<PowerAssertionID>{first});

  // Still refused: turning off fails, and says so.
  auto off = controller.setDuration(MacKeepAwakeDuration::off);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(held(), std::vector<PowerAssertionID>{first});

  // Released now, and the new period proceeds.
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::thirtyMinutes));
  EXPECT_TRUE(controller.pendingReleases().empty());
  EXPECT_EQ(held(), std::vector<PowerAssertionID>{*controller.assertionID()});
  EXPECT_EQ(desktop.releasedPowerAssertions(), std::vector<PowerAssertionID>{first});
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::off));
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.keepAwake.line326.error",
                                                           "mac.keepAwake.line326.error",
                                                           "mac.keepAwake.line313.error"}));
}

TEST_F(MacKeepAwakeTest, AnAssertionTheSystemRefusesLaterTurnsKeepAwakeOffAndIsNeverReleased) {
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::thirtyMinutes));
  const auto first = *controller.assertionID();
  // Another assertion's refusal (one already replaced) changes nothing.
  EXPECT_FALSE(controller.assertionRefused(first + 100));
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::thirtyMinutes);

  EXPECT_TRUE(controller.assertionRefused(first));
  EXPECT_EQ(controller.activeDuration(), MacKeepAwakeDuration::off);
  EXPECT_EQ(controller.assertionID(), std::nullopt);
  EXPECT_EQ(controller.expiresAt(), std::nullopt);
  EXPECT_FALSE(controller.assertionRefused(first));
  // Its period's end finds nothing to release.
  main.advance(30min);
  EXPECT_TRUE(desktop.releasedPowerAssertions().empty());

  // Asked again, it holds a new one, and turning off releases only that.
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::oneHour));
  const auto second = *controller.assertionID();
  ASSERT_TRUE(controller.setDuration(MacKeepAwakeDuration::off));
  EXPECT_EQ(desktop.releasedPowerAssertions(), std::vector<PowerAssertionID>{second});
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(MacKeepAwakeTest, AnExpiryAfterTheControllerHasGoneDoesNothing) {
  {
    MacKeepAwakeController shortLived{main, MacKeepAwakeController::assertionCreator(desktop),
                                      MacKeepAwakeController::assertionReleaser(desktop)};
    ASSERT_TRUE(shortLived.setDuration(MacKeepAwakeDuration::fifteenMinutes));
  }
  main.advance(20min);
  EXPECT_TRUE(desktop.releasedPowerAssertions().empty());
}

// With an awaiter, a period begins only once the system holds its
// assertion; the answers come in any order, later than the request.
TEST_F(MacKeepAwakeTest, AnAwaitedPeriodBeginsOnlyOnceItsAssertionIsHeldAndARefusalChangesNothing) {
  // The system's answers, given when the test says.
  std::vector<std::function<void(MacActionResult<PowerAssertionID>)>> waiting;
  MacKeepAwakeController awaited{main, MacKeepAwakeController::assertionCreator(desktop),
                                 MacKeepAwakeController::assertionReleaser(desktop),
                                 MacKeepAwakeController::executorSleep(),
                                 [&](auto answered) { waiting.push_back(std::move(answered)); }};
  std::vector<MacActionResult<>> answers;
  auto record = [&](MacActionResult<> answer) { answers.push_back(std::move(answer)); };

  // Held: the period begins with the answer, not before.
  awaited.setDuration(MacKeepAwakeDuration::thirtyMinutes, record);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(awaited.activeDuration(), MacKeepAwakeDuration::off);
  ASSERT_EQ(waiting.size(), 1u);
  // What the system holds for each answer.
  auto heldBySystem = [&] {
    return *desktop.create(platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, "held");
  };
  const auto first = heldBySystem();
  const auto start = main.now();
  waiting[0](first);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]);
  EXPECT_EQ(awaited.activeDuration(), MacKeepAwakeDuration::thirtyMinutes);
  EXPECT_EQ(awaited.assertionID(), first);
  EXPECT_EQ(awaited.expiresAt(), start + 30min);

  // Refused (or unanswered in time): the failure, and the period in force
  // stays as it was.
  awaited.setDuration(MacKeepAwakeDuration::oneHour, record);
  waiting[1](core::Unexpected(domain::ControllerActionError(ControllerActionFailure::internalFailure,
                                                            "logind refused to keep the computer awake")));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().detail, "logind refused to keep the computer awake");
  EXPECT_EQ(awaited.activeDuration(), MacKeepAwakeDuration::thirtyMinutes);
  EXPECT_EQ(awaited.assertionID(), first);
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"mac.keepAwake.line275.error"});

  // Overtaken: a choice made while the answer was on its way stands, and
  // the late assertion is let go.
  awaited.setDuration(MacKeepAwakeDuration::twoHours, record);
  ASSERT_TRUE(awaited.setDuration(MacKeepAwakeDuration::off));
  const auto late = heldBySystem();
  waiting[2](late);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[2]);
  EXPECT_EQ(awaited.activeDuration(), MacKeepAwakeDuration::off);
  EXPECT_EQ(awaited.assertionID(), std::nullopt);
  EXPECT_EQ(desktop.releasedPowerAssertions(), (std::vector<PowerAssertionID>{first, late}));
  // The first period's expiry, cancelled, ends on the executor.
  main.advance(3h);
  main.runUntilIdle();
}

} // namespace
} // namespace vesk::clients
