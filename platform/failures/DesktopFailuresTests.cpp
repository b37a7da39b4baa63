// Failures that come after a desktop request was answered: the route tells
// a cause once until its request works again; and each service of this
// computer's desktop reports what its real peer refuses later (recording
// test services on private buses that refuse on a switch, and a private
// sound server whose sink goes while a volume is on its way).

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/Executor.h"
#include "platform/audio/PulseAudioConnection.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/failures/DesktopFailures.h"
#include "platform/media/SessionMediaKeys.h"
#include "platform/power/SessionLock.h"
#include "platform/power/SessionPowerAssertions.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using testing::eventually;
using testing::SessionBuses;
using testing::TestDBusService;

struct Reported {
  DesktopFailure failure;
  bool repeated = false;
};

// A route on a manual executor that keeps what it was told.
struct RecordingRoute {
  core::ManualExecutor main;
  std::shared_ptr<DesktopFailures> route = DesktopFailures::make(main);
  std::vector<Reported> reported;

  RecordingRoute() {
    route->setObserver([this](const DesktopFailure &failure, bool repeated) {
      reported.push_back({failure, repeated});
    });
  }

  // Runs what the services' threads posted until `count` failures are in.
  bool waitFor(std::size_t count) {
    return eventually([&] {
      main.runUntilIdle();
      return reported.size() >= count;
    });
  }
};

TEST(DesktopFailuresTest, ACauseIsNewOnceUntilItsRequestWorksAgain) {
  RecordingRoute recording;
  auto &route = *recording.route;
  auto fail = [&](DesktopService service, std::string request, std::string sentence) {
    route.failed({service, std::move(request), std::move(sentence)});
  };
  fail(DesktopService::keepAwake, "Inhibit", "logind refused: busy");
  fail(DesktopService::keepAwake, "Inhibit", "logind refused: busy");
  // Another cause of the same request, and the same sentence for another
  // request or service, are new.
  fail(DesktopService::keepAwake, "Inhibit", "logind refused: denied");
  fail(DesktopService::lockScreen, "Lock", "logind refused: denied");
  fail(DesktopService::keepAwake, "Other", "logind refused: denied");
  // Working again makes the next failure new.
  route.succeeded(DesktopService::keepAwake, "Inhibit");
  fail(DesktopService::keepAwake, "Inhibit", "logind refused: denied");
  fail(DesktopService::lockScreen, "Lock", "logind refused: denied");
  // The service as a whole working again clears each of its requests.
  route.succeeded(DesktopService::keepAwake);
  fail(DesktopService::keepAwake, "Other", "logind refused: denied");
  EXPECT_TRUE(recording.reported.empty()) << "reported before the main executor ran";
  recording.main.runUntilIdle();

  std::vector<bool> repeated;
  for (const auto &entry : recording.reported)
    repeated.push_back(entry.repeated);
  EXPECT_EQ(repeated, (std::vector<bool>{false, true, false, false, false, false, true, false}));
  ASSERT_EQ(recording.reported.size(), 8u);
  EXPECT_EQ(recording.reported[2].failure.sentence, "logind refused: denied");

  // A route that has gone drops what was posted before.
  fail(DesktopService::volume, "volume", "gone");
  recording.route.reset();
  recording.main.runUntilIdle();
  EXPECT_EQ(recording.reported.size(), 8u);
}

TEST(DesktopFailuresTest, EachSessionServiceReportsWhatItsPeerRefusesOnceUntilItWorksAgain) {
  auto privateBuses = SessionBuses::start({.logind = true, .player = "player"});
  if (!privateBuses)
    VESK_SKIP_OR_FAIL_DBUS(privateBuses.error());
  vesk::testing::TemporaryDirectory sysfs;
  const auto panel = sysfs / "class" / "backlight" / "panel";
  std::filesystem::create_directories(panel);
  std::ofstream(panel / "max_brightness") << "1600\n";
  std::ofstream(panel / "brightness") << "800\n";

  RecordingRoute recording;
  auto buses = DBusBuses::open(privateBuses->addresses());
  auto power = SessionPowerAssertions::open(buses, recording.route);
  ASSERT_TRUE(power) << power.error();
  auto lock = SessionLock::open(buses, recording.route);
  auto keys = SessionMediaKeys::open(buses, sysfs.path(), recording.route);
  ASSERT_TRUE(eventually([&] { return keys->players().size() == 1u; }));

  struct Case {
    DesktopService service;
    const TestDBusService &peer;
    std::string request;
    std::function<void()> ask;
    // How the peer records a call it took.
    std::string taken;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {DesktopService::keepAwake, *privateBuses->logind, "Inhibit",
       [&] { ASSERT_TRUE((*power)->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "test")); },
       "Inhibit idle|",
       "logind refused to keep the computer awake: Inhibit refused by the test"},
      {DesktopService::lockScreen, *privateBuses->logind, "Lock",
       [&] { ASSERT_TRUE(lock->lock()); }, "SessionLock",
       "logind refused to lock the screen: Lock refused by the test"},
      {DesktopService::brightness, *privateBuses->logind, "SetBrightness",
       [&] {
         ASSERT_TRUE(keys->press(MediaKey::brightnessUp));
       },
       "SetBrightness ",
       "logind refused to set the display's brightness: SetBrightness refused by the test"},
      {DesktopService::mediaKeys, *privateBuses->player, "PlayPause",
       [&] {
         ASSERT_TRUE(keys->press(MediaKey::playPause));
       },
       "player PlayPause",
       "The media player org.mpris.MediaPlayer2.player refused to take PlayPause: PlayPause refused by the test"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    recording.reported.clear();
    ASSERT_TRUE(c.peer.refuse(c.request));
    // Refused twice: the same cause, told as new once.
    c.ask();
    ASSERT_TRUE(recording.waitFor(1));
    c.ask();
    ASSERT_TRUE(recording.waitFor(2));
    // Working once, then refused again: new again.
    ASSERT_TRUE(c.peer.refuse(c.request, false));
    c.ask();
    ASSERT_TRUE(c.peer.waitForLine([&](const std::string &line) { return line.rfind(c.taken, 0) == 0; }));
    ASSERT_TRUE(c.peer.refuse(c.request));
    c.ask();
    ASSERT_TRUE(recording.waitFor(3));
    ASSERT_TRUE(c.peer.refuse(c.request, false));

    ASSERT_EQ(recording.reported.size(), 3u);
    for (const auto &[failure, repeated] : recording.reported) {
      EXPECT_EQ(failure.service, c.service);
      EXPECT_EQ(failure.request, c.request);
      EXPECT_EQ(failure.sentence, c.sentence);
    }
    EXPECT_FALSE(recording.reported[0].repeated);
    EXPECT_TRUE(recording.reported[1].repeated);
    EXPECT_FALSE(recording.reported[2].repeated);
    // A refused inhibitor names its assertion, which is not held.
    if (c.service == DesktopService::keepAwake) {
      EXPECT_EQ(recording.reported[0].failure.assertion, PowerAssertionID{1});
      EXPECT_EQ(recording.reported[2].failure.assertion, PowerAssertionID{4});
    }
    EXPECT_EQ(c.peer.linesStartingWith("refused " + c.request).size(), 3u);
  }
}

TEST(DesktopFailuresTest, AVolumeTheSoundServerRefusesLaterIsReportedWithItsReason) {
  auto sound = testing::PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  auto connection = PulseAudioConnection::open((*sound)->address());
  ASSERT_TRUE(connection) << connection.error();
  RecordingRoute recording;
  PulseAudioOutput output(*connection, recording.route);
  auto device = output.defaultOutputDevice();
  ASSERT_TRUE(device);

  // Taken: nothing to report.
  ASSERT_EQ(output.writeVolume(*device, 0.5f), 0);
  ASSERT_EQ(output.writeMute(*device, 1), 0);
  (*connection)->settle();

  // The sink goes while the connection's thread is held, so the copy still
  // has it when the next writes are queued; the server then refuses them.
  std::promise<void> release;
  std::promise<void> holding;
  (*connection)->post([&, released = release.get_future().share()](pa_context &) {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  const auto unloaded = (*sound)->run({"pactl", "unload-module", "module-null-sink"});
  ASSERT_EQ(unloaded.status, 0) << unloaded.text;
  EXPECT_EQ(output.writeVolume(*device, 0.25f), 0);
  EXPECT_EQ(output.writeMute(*device, 0), 0);
  release.set_value();
  ASSERT_TRUE(recording.waitFor(2));

  ASSERT_EQ(recording.reported.size(), 2u);
  EXPECT_EQ(recording.reported[0].failure.service, DesktopService::volume);
  EXPECT_EQ(recording.reported[0].failure.sentence, "The sound server did not set the volume: No such entity");
  EXPECT_EQ(recording.reported[1].failure.service, DesktopService::mute);
  EXPECT_EQ(recording.reported[1].failure.sentence, "The sound server did not set the mute: No such entity");
  // The copy shows the truth: no output device.
  EXPECT_TRUE(eventually([&] { return !output.defaultOutputDevice(); }));
}

// The desktop's sound server restarts under the host: its loss is told once,
// however long it stays away, and its return clears it, so the next loss is
// new again.
TEST(DesktopFailuresTest, TheSoundServerGoingAwayIsToldOnceAndAgainOnlyAfterItCameBack) {
  auto sound = testing::PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  vesk::testing::TemporaryDirectory sysfs;
  core::ManualExecutor main;
  auto desktop = LinuxDesktop::open(main, "", DBusBusAddresses{}, sysfs.path());
  std::vector<Reported> reported;
  desktop->observeLaterFailures(
      [&](const DesktopFailure &failure, bool repeated) { reported.push_back({failure, repeated}); });
  ASSERT_TRUE(desktop->audioOutput().defaultOutputDevice());
  const auto waitFor = [&](std::size_t count) {
    return eventually([&] {
      main.runUntilIdle();
      return reported.size() >= count;
    });
  };

  for (int round = 0; round < 2; ++round) {
    (*sound)->kill();
    ASSERT_TRUE(waitFor(static_cast<std::size_t>(round) + 1)) << "round " << round;
    EXPECT_EQ(reported.back().failure.service, DesktopService::sound);
    EXPECT_EQ(reported.back().failure.sentence, "The sound server went away; trying to reach it again");
    EXPECT_FALSE(reported.back().repeated) << "round " << round;
    ASSERT_TRUE((*sound)->startAgain());
    ASSERT_TRUE(eventually([&] {
      main.runUntilIdle();
      return desktop->audioOutput().defaultOutputDevice().has_value();
    }));
  }
  main.runUntilIdle();
  EXPECT_EQ(reported.size(), 2u);
}

} // namespace
} // namespace vesk::platform
