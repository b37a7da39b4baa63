// An adapter's keep-awake technique on this computer's desktop, through a
// broker made with the desktop's power service, against a logind on a
// private system bus that refuses the inhibitor after the broker has
// answered: the refusal reaches the adapter's own service by its
// assertion, which it then no longer holds, and the adapter's next enable
// asks logind again.

#include <gtest/gtest.h>

#include "adapters/TechniqueBroker.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/KeepAwakeService.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EventLoop.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PrivateDBus.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace keep_awake_technique_tests {
namespace {

using namespace vesk;
using adapters::TechniqueBroker;
using platform::testing::SessionBuses;

TEST(KeepAwakeTechnique, AnInhibitorLogindRefusesLaterIsDroppedByTheAdaptersServiceAndTheNextEnableAsksAgain) {
  auto buses = SessionBuses::start({.logind = true, .logindRefuses = {"Inhibit"}});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  auto &logind = buses->logind;

  // No sound server: the machine's own is never reached.
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::ScopedEnvironmentVariable noSound("PULSE_SERVER", "unix:" + (folder.path() / "native").string());
  automation::testing::PumpedExecutor main;
  core::SerialQueue work{"keep-awake technique work"};
  auto desktop = platform::LinuxDesktop::open(main, "", buses->addresses());
  // The refusals reach the adapters' services as the host routes them.
  automation::KeepAwakeRefusals refusals;
  std::vector<platform::PowerAssertionID> dropped;
  desktop->observeLaterFailures([&](const platform::DesktopFailure &failure, bool) {
    if (failure.assertion && refusals.refused(*failure.assertion))
      dropped.push_back(*failure.assertion);
  });
  adapters::TechniquePlatformServices services{desktop->input(), desktop->accessibility(), desktop->workspace(),
                                               desktop->pasteboard(), desktop->audioOutput(), desktop->power()};
  services.keepAwakeRefusals = &refusals;
  auto broker = TechniqueBroker::makeDefault(services, main, work);
  ASSERT_TRUE(broker);

  auto serve = [&](std::string_view params) { return adapters::testing::serveOS(**broker, main, params); };

  // Answered when asked for; logind's refusal comes after, and names the
  // assertion this adapter's service holds.
  EXPECT_EQ(serve(R"({"operation":"keepAwake.enable","seconds":600})"), "true");
  ASSERT_TRUE(main.pumpUntil([&] { return !dropped.empty(); }));
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_FALSE(refusals.refused(dropped.front())) << "dropped once, no longer held";
  EXPECT_EQ(logind->linesStartingWith("refused Inhibit").size(), 1u);
  EXPECT_EQ(serve(R"({"operation":"keepAwake.disable"})"), "true");

  // logind takes it again: the next enable asks for a new inhibitor, holds
  // it, and releases it when turned off.
  ASSERT_TRUE(logind->refuse("Inhibit", false));
  EXPECT_EQ(serve(R"({"operation":"keepAwake.enable","seconds":600})"), "true");
  EXPECT_TRUE(logind->waitForLine([](const std::string &line) { return line.starts_with("Inhibit idle|"); }));
  EXPECT_EQ(serve(R"({"operation":"keepAwake.disable"})"), "true");
  EXPECT_TRUE(logind->waitForLine([](const std::string &line) { return line.starts_with("released "); }));
  main.runUntilIdle();
  EXPECT_EQ(dropped.size(), 1u);

  broker->reset();
  work.sync();
  main.runUntilIdle();
}

} // namespace
} // namespace keep_awake_technique_tests
