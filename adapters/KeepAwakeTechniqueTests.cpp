// An adapter's keep-awake technique on this computer's desktop, through a
// broker made with the desktop's power service, against a logind on a
// private system bus: "keepAwake.enable" answers once logind has, and
// fails with logind's reason, holding nothing, when it refuses, answers
// with something else or does not answer in time.

#include <gtest/gtest.h>

#include "adapters/TechniqueBroker.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/KeepAwakeService.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EventLoop.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace keep_awake_technique_tests {
namespace {

using namespace vesk;
using adapters::TechniqueBroker;
using platform::testing::SessionBuses;
using platform::testing::TestDBusAnswer;

TEST(KeepAwakeTechnique, AnInhibitorLogindRefusesFailsTheEnableWithItsReasonAndTheNextEnableAsksAgain) {
  auto buses = SessionBuses::start({.logind = true});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  auto &logind = buses->logind;

  // No sound server: the machine's own is never reached.
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::ScopedEnvironmentVariable noSound("PULSE_SERVER", "unix:" + (folder.path() / "native").string());
  automation::testing::PumpedExecutor main;
  core::SerialQueue work{"keep-awake technique work"};
  auto desktop = platform::testing::TestLinuxDesktop::open(main, {.buses = buses->addresses()});
  // Losses after the fact reach the adapters' services as the host routes
  // them; an answer the enable waited for is not one.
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

  const std::string refused = "creationFailed: The desktop's power services did not grant the Keep Awake assertion: ";
  for (const auto answer : {TestDBusAnswer::refuses, TestDBusAnswer::wrongType, TestDBusAnswer::neverAnswers}) {
    SCOPED_TRACE(static_cast<int>(answer));
    ASSERT_TRUE(logind->answer("Inhibit", answer));
    const std::string said = serve(R"({"operation":"keepAwake.enable","seconds":600})");
    EXPECT_EQ(said.rfind(refused, 0), 0u) << said;
    EXPECT_GT(said.size(), refused.size()) << "logind's reason follows: " << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  }
  EXPECT_EQ(logind->linesStartingWith("Inhibit idle|").size(), 0u) << "nothing was held";
  EXPECT_EQ(serve(R"({"operation":"keepAwake.disable"})"), "true");

  // logind takes it again: the next enable answers once it holds the
  // inhibitor, and releases it when turned off.
  ASSERT_TRUE(logind->answer("Inhibit", TestDBusAnswer::answers));
  EXPECT_EQ(serve(R"({"operation":"keepAwake.enable","seconds":600})"), "true");
  EXPECT_EQ(logind->linesStartingWith("Inhibit idle|").size(), 1u) << "asked before the answer";
  EXPECT_EQ(serve(R"({"operation":"keepAwake.disable"})"), "true");
  EXPECT_TRUE(logind->waitForLine([](const std::string &line) { return line.starts_with("released "); }));
  main.runUntilIdle();
  EXPECT_TRUE(dropped.empty()) << "every refusal was the enable's own answer";

  broker->reset();
  work.sync();
  main.runUntilIdle();
}

} // namespace
} // namespace keep_awake_technique_tests
