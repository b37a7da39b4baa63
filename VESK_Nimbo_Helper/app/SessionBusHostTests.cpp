// Keep-awake, media keys and the session's commands on private buses with
// recording test services: the Mac controls' keep-awake holds one logind
// inhibitor and lets it go at expiry and at a new duration; an adapter's
// techniques reach the same services; and the real program on this
// computer's desktop, driven by the controller tool, takes an inhibitor
// that ends with it even when it is killed, and hears only the name
// changes it follows.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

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

domain::ClientInteraction fifteenMinutes() { return testing::selecting("900"); }

// What a test of the program adds to the buses: a media player named
// "player" on the session bus, and the screensaver where it is asked for.
struct SessionServices {
  bool screenSaver = false;
};

class SessionBusHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto buses = SessionBuses::start({.logind = true});
    if (!buses)
      VESK_SKIP_OR_FAIL_DBUS(buses.error());
    buses_ = std::move(*buses);
    logind_ = buses_.logind.get();
  }

  // Starts those services and a display for the program; false when the
  // test cannot go on (it was skipped, or a fixture failed).
  bool startDesktop(SessionServices services = {}) {
    startDesktopOrSkip(services);
    return !IsSkipped() && !HasFatalFailure();
  }

  // The program's fixtures: the display and both buses.
  testing::LinuxDesktopFixtures desktop() const {
    return {.display = *display_, .sessionBus = buses_.session.get(), .systemBus = buses_.system.get()};
  }

  SessionBuses buses_;
  TestDBusService *logind_ = nullptr;
  std::unique_ptr<TestDBusService> player_;
  std::unique_ptr<TestDBusService> screenSaver_;
  std::unique_ptr<platform::testing::XvfbDisplay> display_;

private:
  void startDesktopOrSkip(SessionServices services) {
    auto player = buses_.session->startService(TestDBusRole::mprisPlayer, "player", "Playing");
    ASSERT_TRUE(player) << player.error();
    player_ = std::move(*player);
    if (services.screenSaver) {
      auto screenSaver = buses_.session->startService(TestDBusRole::screenSaver);
      ASSERT_TRUE(screenSaver) << screenSaver.error();
      screenSaver_ = std::move(*screenSaver);
    }
    auto display = platform::testing::XvfbDisplay::start();
    if (!display)
      VESK_SKIP_OR_FAIL_XVFB(display.error());
    display_ = std::move(*display);
  }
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
  if (!startDesktop())
    return;
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), desktop());
  EXPECT_EQ(host.waitForLine("Keep Awake: "), "logind on the system bus");
  EXPECT_EQ(host.waitForLine("Media keys: "), "MPRIS on the session bus");
  EXPECT_EQ(host.waitForLine("Lock screen: "), "logind on the system bus");
  ASSERT_TRUE(host.pair("phone-D", "D Phone"));

  // No connection of the host's hears every name change on the session
  // bus: each of its rules for NameOwnerChanged names the name, or the
  // players' names, it follows.
  auto rules = buses_.session->matchRulesOf(host.pid());
  ASSERT_TRUE(rules) << rules.error();
  std::size_t followed = 0;
  for (const auto &rule : *rules) {
    if (rule.find("member='NameOwnerChanged'") == std::string::npos)
      continue;
    ++followed;
    EXPECT_TRUE(rule.find("arg0='") != std::string::npos || rule.find("arg0namespace='") != std::string::npos)
        << rule;
  }
  EXPECT_GT(followed, 0u) << "the host follows the players' names";

  auto kept = host.sendMacAction("mac.keepAwake", fifteenMinutes());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->success) << kept->detail.value_or("");
  EXPECT_EQ(kept->detail, "Keep Awake: 15 min");
  EXPECT_TRUE(logind_->waitForLine(is("Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> 1")));

  auto played = host.sendMacAction("mac.media.playPause");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->detail, "Play/Pause");
  EXPECT_TRUE(player_->waitForLine(is("player PlayPause")));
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
      {"mac.displayBrightness", domain::ClientInteractionType::dial,
       "Brightness is not available: no backlight that logind sets for this session",
       domain::ClientActionFailure::internalFailure},
      {"mac.siri", trigger, "Siri is not available: this desktop has no equivalent",
       domain::ClientActionFailure::internalFailure},
      {"mac.missionControl", trigger, "Mission Control is not available: this desktop has no equivalent",
       domain::ClientActionFailure::internalFailure},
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

namespace vesk::host::session_bus_host_tests {

using platform::testing::TestDBusAnswer;

// The Mac's last state the tool has heard.
std::optional<domain::ClientStateSnapshot> lastMacState(testing::ChildProcess &device) {
  auto envelopes = testing::envelopesOf(device.lines.values());
  for (auto envelope = envelopes.rbegin(); envelope != envelopes.rend(); ++envelope)
    if (const auto *state = envelope->payload.get<wire::ControllerWirePayload::ClientState>();
        state && state->body.clientID == domain::ClientID::mac())
      return state->body;
  return std::nullopt;
}

std::string keepAwakeShown(testing::ChildProcess &device) {
  auto state = lastMacState(device);
  if (!state || state->behaviorStates.count("mac.keepAwake") == 0)
    return "no state";
  return state->behaviorStates.at("mac.keepAwake").displayValue.value_or("");
}

// The Mac's keep-awake, lock and play/pause through the real program, each
// answered only once its service answered: with a success when it did, and
// with the failure and the service's sentence when it refused, raised an
// exception, answered something else or did not answer within the bound:
// one line that names the service, with at most 160 bytes of its reason.
TEST_F(SessionBusHostTest, TheMacsKeepAwakeLockAndPlayPauseAnswerWhatTheirServicesAnswered) {
  if (!startDesktop({.screenSaver = true}))
    return;
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), desktop());
  ASSERT_TRUE(host.pair("phone-A", "A Phone"));

  struct Action {
    std::string behaviorID;
    domain::ClientInteraction interaction;
    // Where each method is answered as the case says.
    std::vector<std::pair<TestDBusService *, std::string>> methods;
    std::string success;
    domain::ClientActionFailure failure;
    // The service as its failures name it, the method, what it was asked;
    // none: the failure depends on which of two services failed last.
    std::string subject;
    std::string method;
    std::string asked;
  };
  const std::vector<Action> actions = {
      {"mac.keepAwake", fifteenMinutes(), {{logind_, "Inhibit"}}, "Keep Awake: 15 min",
       domain::ClientActionFailure::internalFailure, "logind", "Inhibit", "keep the computer awake"},
      // The screensaver first; logind when it fails.
      {"mac.lockScreen", {}, {{screenSaver_.get(), "Lock"}, {logind_, "Lock"}}, "Mac locked",
       domain::ClientActionFailure::internalFailure, "", "", ""},
      {"mac.media.playPause", {}, {{player_.get(), "PlayPause"}}, "Play/Pause",
       domain::ClientActionFailure::internalFailure, "The media player org.mpris.MediaPlayer2.player", "PlayPause",
       "take PlayPause"},
  };
  auto sentence = [](TestDBusAnswer mode, const Action &action) -> std::string {
    switch (mode) {
    case TestDBusAnswer::refuses:
      return action.subject + " refused to " + action.asked + ": " + action.method + " refused by the test";
    case TestDBusAnswer::raises:
      return action.subject + " refused to " + action.asked + ": " +
             ("ValueError: " + action.method + " failed: " + std::string(300, 'x')).substr(0, 160) + "\u2026";
    case TestDBusAnswer::wrongType:
      return action.subject + " answered " + action.method + " with a reply of another type";
    case TestDBusAnswer::neverAnswers:
    case TestDBusAnswer::answersLate:
      return action.subject + " did not answer within 2 s";
    case TestDBusAnswer::answers:
      break;
    }
    return {};
  };
  for (const auto mode : {TestDBusAnswer::refuses, TestDBusAnswer::raises, TestDBusAnswer::wrongType,
                          TestDBusAnswer::neverAnswers, TestDBusAnswer::answers}) {
    for (const auto &action : actions) {
      SCOPED_TRACE(action.behaviorID + " answered as " + std::to_string(static_cast<int>(mode)));
      for (auto &[service, method] : action.methods)
        ASSERT_TRUE(service->answer(method, mode));
      const auto shownBefore = keepAwakeShown(host.device());
      auto answer = host.sendMacAction(action.behaviorID, action.interaction);
      ASSERT_TRUE(answer);
      if (mode == TestDBusAnswer::answers) {
        EXPECT_TRUE(answer->success) << answer->detail.value_or("");
        EXPECT_EQ(answer->detail, action.success);
        continue;
      }
      EXPECT_FALSE(answer->success);
      EXPECT_EQ(answer->failure, action.failure);
      const auto detail = answer->detail.value_or("");
      if (!action.subject.empty()) {
        EXPECT_EQ(detail, sentence(mode, action));
      }
      EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
      EXPECT_LE(detail.size(), 240u) << detail;
      // A refused keep-awake leaves it as it was.
      if (action.behaviorID == "mac.keepAwake") {
        EXPECT_EQ(keepAwakeShown(host.device()), shownBefore);
      }
    }
  }
  EXPECT_EQ(keepAwakeShown(host.device()), "15 min");
  EXPECT_TRUE(host.quit());
}

// Whatever a service the host uses does, SIGTERM ends the program within
// 3 s, its journal written: a peer that never answers an action in flight,
// and a bus that stops reading altogether.
TEST_F(SessionBusHostTest, SigtermEndsTheProgramWithinThreeSecondsWhateverItsServicesDo) {
  if (!startDesktop({.screenSaver = true}))
    return;
  struct Case {
    std::string name;
    std::string behaviorID;
    domain::ClientInteraction interaction;
    TestDBusService *service;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"logind's inhibitor", "mac.keepAwake", fifteenMinutes(), logind_, "Inhibit"},
      {"the screensaver's lock", "mac.lockScreen", {}, screenSaver_.get(), "Lock"},
      {"the player's play/pause", "mac.media.playPause", {}, player_.get(), "PlayPause"},
      {"the session bus, stopped", "mac.media.playPause", {}, nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory home;
    LinuxDesktopHost host(home.path(), desktop());
    ASSERT_TRUE(host.pair("phone-T", "T Phone"));
    if (c.service) {
      ASSERT_TRUE(c.service->answer(c.method, TestDBusAnswer::neverAnswers));
    } else {
      ASSERT_EQ(::kill(buses_.session->pid(), SIGSTOP), 0);
    }
    domain::ClientAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = c.behaviorID;
    action.interaction = c.interaction;
    host.device().writeLine(testing::payloadLine(wire::ControllerWirePayload::ClientAction{std::move(action)}));
    if (c.service) {
      ASSERT_TRUE(c.service->waitForLine(is("unanswered " + c.method)));
    }
    // From SIGTERM to the process's end, its stop done ("Stopped.": the
    // journal written).
    const auto stop = testing::stopTimed(host, SIGTERM);
    if (!c.service)
      ::kill(buses_.session->pid(), SIGCONT);
    ASSERT_TRUE(stop.status) << "the program still runs";
    EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
    EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
    EXPECT_LT(stop.ended, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended).count() << " ms";
    if (c.service) {
      ASSERT_TRUE(c.service->answer(c.method, TestDBusAnswer::answers));
    }
  }
}

// The session bus's daemon killed under a paired program: it serves on,
// its media keys say that the bus went away, and a new bus at the same
// address brings them back, which the program says.
TEST_F(SessionBusHostTest, LosingTheSessionBusNeitherEndsTheProgramNorKeepsTheMediaKeysAway) {
  if (!startDesktop())
    return;
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), desktop());
  ASSERT_TRUE(host.pair("phone-B", "B Phone"));
  auto played = host.sendMacAction("mac.media.playPause");
  ASSERT_TRUE(played);
  EXPECT_TRUE(played->success) << played->detail.value_or("");

  buses_.session->kill();
  for (int ping = 0; ping < 5; ++ping)
    ASSERT_TRUE(testing::answersPing(host.device(), 5s)) << "ping " << ping;
  ASSERT_TRUE(platform::testing::eventually([&] {
    auto answer = host.sendMacAction("mac.media.playPause");
    return answer && !answer->success && answer->detail == "Media keys are not available: the session bus went away";
  }));

  ASSERT_TRUE(buses_.session->restart());
  auto newPlayer = buses_.session->startService(TestDBusRole::mprisPlayer, "newplayer", "Playing");
  ASSERT_TRUE(newPlayer) << newPlayer.error();
  ASSERT_TRUE(platform::testing::eventually([&] {
    auto answer = host.sendMacAction("mac.media.playPause");
    return answer && answer->success;
  }));
  EXPECT_TRUE((*newPlayer)->waitForLine(is("newplayer PlayPause")));
  EXPECT_EQ(host.waitForLine("Media keys: ", 2), "MPRIS on the session bus (back)");
  EXPECT_TRUE(testing::answersPing(host.device(), 5s));
  EXPECT_TRUE(host.quit());
}

} // namespace vesk::host::session_bus_host_tests
