// Keep-awake, media keys and the session's commands on private buses with
// recording test services: the Mac controls' keep-awake holds one logind
// inhibitor and lets it go at expiry and at a new duration; an adapter's
// techniques reach the same services; and the real program on this
// computer's desktop, driven by the controller tool, takes an inhibitor
// that ends with it even when it is killed.

#include <gtest/gtest.h>

#include <csignal>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "adapters/TechniqueBroker.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "clients/mac/MacKeepAwakeController.h"
#include "core/JsonCoding.h"
#include "platform/media/SessionMediaKeys.h"
#include "platform/power/SessionPowerAssertions.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::session_bus_host_tests {

using namespace std::chrono_literals;
using platform::testing::SessionBuses;
using platform::testing::TestDBusRole;
using platform::testing::TestDBusService;
using testing::LinuxDesktopHost;

std::function<bool(const std::string &)> is(std::string expected) {
  return [expected](const std::string &line) { return line == expected; };
}

class SessionBusHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto buses = SessionBuses::start({.logind = true});
    if (!buses)
      VESK_SKIP_OR_FAIL_DBUS(buses.error());
    buses_ = std::move(*buses);
    logind_ = buses_.logind.get();
  }

  SessionBuses buses_;
  TestDBusService *logind_ = nullptr;
};

TEST_F(SessionBusHostTest, KeepAwakeHoldsOneInhibitorAndReleasesItAtANewDurationAndAtExpiry) {
  auto buses = platform::DBusBuses::open(buses_.addresses());
  auto power = platform::SessionPowerAssertions::open(buses);
  ASSERT_TRUE(power) << power.error();
  core::ManualExecutor main;
  clients::MacKeepAwakeController keepAwake(main, clients::MacKeepAwakeController::assertionCreator(**power),
                                            clients::MacKeepAwakeController::assertionReleaser(**power));
  const std::string inhibit = "Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> ";

  ASSERT_TRUE(keepAwake.setDuration(domain::MacKeepAwakeDuration::thirtyMinutes));
  ASSERT_TRUE(logind_->waitForLine(is(inhibit + "1")));
  main.advance(10min);
  // A new duration: a new inhibitor, and the old one goes.
  ASSERT_TRUE(keepAwake.setDuration(domain::MacKeepAwakeDuration::oneHour));
  ASSERT_TRUE(logind_->waitForLine(is(inhibit + "2")));
  EXPECT_TRUE(logind_->waitForLine(is("released 1 closed")));

  // The first period's end changes nothing; the second's releases it.
  main.advance(59min);
  EXPECT_EQ(keepAwake.activeDuration(), domain::MacKeepAwakeDuration::oneHour);
  main.advance(1min);
  EXPECT_EQ(keepAwake.activeDuration(), domain::MacKeepAwakeDuration::off);
  EXPECT_TRUE(logind_->waitForLine(is("released 2 closed")));
  EXPECT_EQ(logind_->linesStartingWith("Inhibit").size(), 2u);
}

TEST_F(SessionBusHostTest, AnAdaptersKeepAwakeAndMediaKeysReachTheSameServices) {
  auto player = buses_.session->startService(TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(player) << player.error();
  auto buses = platform::DBusBuses::open(buses_.addresses());
  auto power = platform::SessionPowerAssertions::open(buses);
  ASSERT_TRUE(power) << power.error();
  auto mediaKeys = platform::SessionMediaKeys::open(buses, "/nonexistent");
  ASSERT_TRUE(platform::testing::eventually([&] { return mediaKeys->players().size() == 1u; }));

  adapters::testing::SimulatedTechniqueBroker fixture;
  fixture.desktop.setAccessibilityTrusted(true);
  auto primitives = adapters::testing::simulatedTechniquePrimitives(fixture.desktop);
  primitives.input = std::make_unique<automation::InputInjector>(
      fixture.desktop, [] { return true; }, automation::InputInjector::KeyPoster{}, mediaKeys.get());
  fixture.broker = adapters::TechniqueBroker::make(
      std::move(primitives), adapters::testing::everyTechnique(), {}, nullptr, fixture.hooks.path(),
      adapters::TechniqueBrokerDependencies(fixture.main, fixture.work, fixture.desktop, **power));
  auto json = [](std::string_view text) { return vesk::json::decode<domain::ClientValue>(text).value(); };

  ASSERT_TRUE(fixture.serve("technique.os", json(R"({"operation":"keepAwake.enable","seconds":600})")));
  EXPECT_TRUE(logind_->waitForLine(is("Inhibit idle|VESK Nimbo Host|VESK Nimbo adapter Keep Awake|block -> 1")));
  ASSERT_TRUE(fixture.serve("technique.os", json(R"({"operation":"keepAwake.disable"})")));
  EXPECT_TRUE(logind_->waitForLine(is("released 1 closed")));

  ASSERT_TRUE(fixture.serve("technique.input", json(R"({"operation":"mediaKey","mediaKey":17})")));
  EXPECT_TRUE((*player)->waitForLine(is("player Next")));
  // Nothing was posted as input for it.
  EXPECT_TRUE(fixture.desktop.postedEvents().empty());
  fixture.broker.reset();
}

TEST_F(SessionBusHostTest, TheProgramOnThisComputersDesktopHoldsKeepAwakeAtLogindUntilItIsKilled) {
  auto player = buses_.session->startService(TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(player) << player.error();
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(),
                        {.display = **display, .sessionBus = buses_.session.get(), .systemBus = buses_.system.get()});
  EXPECT_EQ(host.waitForLine("Keep awake: "), "logind on the system bus");
  EXPECT_EQ(host.waitForLine("Media keys: "), "MPRIS on the session bus");
  EXPECT_EQ(host.waitForLine("Lock screen: "), "logind on the system bus");
  ASSERT_TRUE(host.pair("phone-D", "D Phone"));

  domain::ClientInteraction fifteenMinutes;
  fifteenMinutes.type = domain::ClientInteractionType::select;
  fifteenMinutes.optionID = "900";
  auto kept = host.sendMacAction("mac.keepAwake", fifteenMinutes);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->success) << kept->detail.value_or("");
  EXPECT_EQ(kept->detail, "Keep Awake: 15 min");
  EXPECT_TRUE(logind_->waitForLine(is("Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> 1")));

  auto played = host.sendMacAction("mac.media.playPause");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->detail, "Play/Pause");
  EXPECT_TRUE((*player)->waitForLine(is("player PlayPause")));
  auto locked = host.sendMacAction("mac.lockScreen");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->detail, "Mac locked");
  EXPECT_TRUE(logind_->waitForLine(is("SessionLock")));

  struct Refused {
    std::string behaviorID;
    domain::ClientInteractionType type;
    std::string sentence;
    domain::ClientActionFailure failure;
  };
  const auto trigger = domain::ClientInteraction{}.type;
  const std::vector<Refused> refusals = {
      {"mac.displayBrightness", domain::ClientInteractionType::dial, "This display's brightness cannot be set",
       domain::ClientActionFailure::internalFailure},
      {"mac.siri", trigger, "Siri is not available on this desktop",
       domain::ClientActionFailure::internalFailure},
      {"mac.missionControl", trigger,
       "Mission Control is not available on this desktop", domain::ClientActionFailure::internalFailure},
  };
  for (const auto &refusal : refusals) {
    domain::ClientInteraction interaction;
    interaction.type = refusal.type;
    if (refusal.type == domain::ClientInteractionType::dial)
      interaction.delta = 1;
    auto answer = host.sendMacAction(refusal.behaviorID, interaction);
    ASSERT_TRUE(answer) << refusal.behaviorID;
    EXPECT_FALSE(answer->success) << refusal.behaviorID;
    EXPECT_EQ(answer->detail, refusal.sentence);
    EXPECT_EQ(answer->failure, refusal.failure) << refusal.behaviorID;
  }

  // Killed, the host releases nothing itself: its descriptor closes with it.
  EXPECT_TRUE(logind_->linesStartingWith("released").empty());
  host.stop(SIGKILL);
  EXPECT_TRUE(logind_->waitForLine(is("released 1 closed")));
}

} // namespace vesk::host::session_bus_host_tests
