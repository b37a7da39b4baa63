// The session's services on private buses: keep-awake holds one inhibitor
// at logind (or the screensaver) and lets it go on release and when the
// host goes; the media keys reach the player that plays, else the one most
// recently active; the lock goes to the screensaver, else logind; each
// brightness key moves the backlight a sixteenth through logind. Every
// service is a recording test service on a bus of the test's own.

#include <gtest/gtest.h>

#include "test_support/ChildTestRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/Executor.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/files/UniqueFd.h"
#include "platform/media/SessionMediaKeys.h"
#include "platform/power/SessionLock.h"
#include "platform/power/SessionPowerAssertions.h"
#include "platform/power/UnavailablePower.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"
#include "test_support/ThreadRefusal.h"

namespace vesk::platform {
namespace {

// A desktop request's answer as its sentence.
core::Expected<void, std::string> sentenceOf(const DesktopAnswer &answer) {
  if (answer)
    return {};
  return core::Unexpected(answer.error().detail);
}

// The players' names as published, for a failure to show.
std::string playerNames(const std::vector<SessionMediaKeys::Player> &players) {
  std::string names;
  for (const auto &player : players)
    names += " " + player.name;
  return names.empty() ? " none" : names;
}

// Holds, in the connection's reader, the bus's word that `name` lost its
// owner until released (or gone): the reader of a host that a busy machine
// starves. GDBus runs a connection's filters on its reader's thread, which
// every connection of the process shares.
class HeldGoing {
public:
  HeldGoing(GDBusConnection *connection, std::string name)
      : connection_(connection), state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    filter_ = g_dbus_connection_add_filter(connection_, hold, new std::shared_ptr<State>(state_),
                                           [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); });
  }
  ~HeldGoing() {
    release();
    g_dbus_connection_remove_filter(connection_, filter_);
  }
  HeldGoing(const HeldGoing &) = delete;
  HeldGoing &operator=(const HeldGoing &) = delete;

  // Whether the going has come and is held.
  bool holding() const {
    std::lock_guard lock(state_->mutex);
    return state_->holding;
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

private:
  struct State {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };
  static GDBusMessage *hold(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) {
    auto &state = **static_cast<std::shared_ptr<State> *>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0)
      return message;
    GVariant *body = g_dbus_message_get_body(message);
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
      return message;
    g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (state.name != name || *newOwner != '\0')
      return message;
    std::unique_lock lock(state.mutex);
    state.holding = true;
    state.changed.wait(lock, [&] { return state.released; });
    return message;
  }

  GDBusConnection *connection_;
  std::shared_ptr<State> state_;
  guint filter_ = 0;
};

using testing::eventually;
using testing::PrivateDBus;
using testing::SessionBuses;
using testing::TestDBusRole;
using testing::TestDBusService;

// A session bus and a bus standing as the system bus, with the services a
// test starts on them.
class SessionBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto buses = SessionBuses::start();
    if (!buses)
      VESK_SKIP_OR_FAIL_DBUS(buses.error());
    buses_ = std::move(*buses);
  }

  DBusBusAddresses addresses() const { return buses_.addresses(); }
  std::shared_ptr<DBusBuses> openBuses(const DBusCallBounds &bounds = {}) const {
    return DBusBuses::open(addresses(), bounds);
  }

  std::unique_ptr<TestDBusService> start(PrivateDBus &bus, TestDBusRole role, const std::string &name = {},
                                         const std::string &status = {}) {
    auto service = bus.startService(role, name, status);
    EXPECT_TRUE(service) << service.error();
    return service ? std::move(*service) : nullptr;
  }

  static std::function<bool(const std::string &)> startsWith(std::string prefix) {
    return [prefix](const std::string &line) { return line.rfind(prefix, 0) == 0; };
  }

  // Keep-awake, the lock and the media keys on the test's buses, as the
  // desktop makes them: answers go to `main`, and so do later failures,
  // which are kept in `reported`.
  struct SessionServices {
    std::shared_ptr<DesktopFailures> failures;
    std::vector<DesktopFailure> reported;
    std::shared_ptr<DBusBuses> buses;
    std::unique_ptr<SessionPowerAssertions> power;
    std::shared_ptr<SessionLock> lock;
    std::unique_ptr<SessionMediaKeys> keys;
  };
  std::unique_ptr<SessionServices> openServices(core::ManualExecutor &main, const DBusCallBounds &bounds = {}) {
    auto services = std::make_unique<SessionServices>();
    services->failures = DesktopFailures::make(main);
    services->failures->setObserver(
        [raw = services.get()](const DesktopFailure &failure, bool) { raw->reported.push_back(failure); });
    services->buses = openBuses(bounds);
    auto power = SessionPowerAssertions::open(services->buses, services->failures, &main);
    EXPECT_TRUE(power) << (power ? std::string() : power.error());
    if (power)
      services->power = std::move(*power);
    services->lock = SessionLock::open(services->buses, services->failures, &main);
    services->keys = SessionMediaKeys::open(services->buses, "/nonexistent", services->failures, &main);
    return services;
  }

  SessionBuses buses_;
};

TEST_F(SessionBusTest, KeepAwakeHoldsOneIdleInhibitorAndLetsItGoOnReleaseOrWhenTheHostGoes) {
  struct Case {
    TestDBusRole role;
    bool onSystemBus;
    std::string technique;
    std::string inhibit;
    // How the service sees a release, and the end of a holder that never released.
    std::string released;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {TestDBusRole::logind, true, "logind on the system bus",
       "Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> ", " closed", " closed"},
      {TestDBusRole::screenSaver, false, "the screensaver on the session bus",
       "Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> ", " uninhibited", " uninhibited"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.technique);
    auto service = start(c.onSystemBus ? *buses_.system : *buses_.session, c.role);
    ASSERT_TRUE(service);
    auto buses = openBuses();
    auto power = SessionPowerAssertions::open(buses);
    ASSERT_TRUE(power) << power.error();
    EXPECT_EQ((*power)->description(), c.technique);

    // Only idle sleep has an inhibitor.
    EXPECT_FALSE((*power)->create("PreventDisplaySleep", powerAssertionLevelOn, "VESK Nimbo Keep Awake"));
    auto first = (*power)->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake");
    ASSERT_TRUE(first);
    ASSERT_TRUE(service->waitForLine(startsWith(c.inhibit + "1")));
    // A new duration: the new inhibitor first, then the old one goes.
    auto second = (*power)->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE((*power)->release(*first));
    EXPECT_TRUE(service->waitForLine([&](const std::string &line) { return line == "released 1" + c.released; }));
    ASSERT_TRUE(service->waitForLine(startsWith(c.inhibit + "2")));
    EXPECT_TRUE(service->linesStartingWith("released 2").empty());

    // A release that overtakes its inhibitor still releases it.
    auto overtaken = (*power)->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake");
    ASSERT_TRUE(overtaken);
    EXPECT_TRUE((*power)->release(*overtaken));
    EXPECT_TRUE(service->waitForLine([&](const std::string &line) { return line == "released 3" + c.released; }));

    // The host goes with the second still held.
    power->reset();
    buses.reset();
    EXPECT_TRUE(service->waitForLine([&](const std::string &line) { return line == "released 2" + c.ended; }));
    EXPECT_EQ(service->linesStartingWith("Inhibit").size(), 3u);
  }
}

TEST_F(SessionBusTest, TheBusesMayGoFromAReplyOnTheirOwnThread) {
  // A reply still on its way when the desktop goes holds the last
  // reference: the buses then close on the bus thread, which ends itself.
  auto buses = openBuses();
  std::promise<void> blocked;
  std::promise<void> closed;
  auto releaseBlock = blocked.get_future().share();
  buses->thread().post([releaseBlock] { releaseBlock.wait(); });
  buses->thread().post([last = buses, &closed]() mutable {
    last.reset();
    closed.set_value();
  });
  buses.reset();
  blocked.set_value();
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(SessionBusTest, WithoutLogindOrAScreensaverKeepAwakeSaysWhy) {
  auto buses = openBuses();
  auto power = SessionPowerAssertions::open(buses);
  ASSERT_FALSE(power);
  EXPECT_EQ(power.error(), "logind does not answer on the system bus, no screensaver answers on the session bus");

  auto none = DBusBuses::open(DBusBusAddresses{});
  auto nothing = SessionPowerAssertions::open(none);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "no logind (no system bus), no screensaver (no session bus)");
}

TEST_F(SessionBusTest, MediaKeysGoToThePlayingPlayerElseTheMostRecentlyActive) {
  auto paused = start(*buses_.session, TestDBusRole::mprisPlayer, "paused", "Paused");
  auto playing = start(*buses_.session, TestDBusRole::mprisPlayer, "playing", "Playing");
  ASSERT_TRUE(paused && playing);
  auto keys = SessionMediaKeys::open(openBuses(), "/nonexistent");
  ASSERT_TRUE(keys->hasSessionBus());
  auto isPlaying = [&](const std::string &name) {
    for (auto &player : keys->players())
      if (player.name == "org.mpris.MediaPlayer2." + name)
        return player.playing;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return isPlaying("playing"); }));

  // Any peer may send a signal of any shape: a malformed one is dropped.
  if (testing::programOnPath("dbus-send")) {
    ASSERT_EQ(std::system(("dbus-send --bus='" + buses_.session->address() +
                           "' --type=signal /org/mpris/MediaPlayer2 "
                           "org.freedesktop.DBus.Properties.PropertiesChanged int32:42 >/dev/null 2>&1")
                              .c_str()),
              0);
    auto marker = start(*buses_.session, TestDBusRole::mprisPlayer, "marker", "Stopped");
    ASSERT_TRUE(marker);
    // The bus keeps the order of what it routes: once the marker is seen,
    // so was the signal before it.
    ASSERT_TRUE(eventually([&] { return keys->players().size() == 3u; }));
    marker->end();
    ASSERT_TRUE(eventually([&] { return keys->players().size() == 2u; }));
  }

  auto pressed = keys->press(MediaKey::playPause);
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(playing->waitForLine([](auto &line) { return line == "playing PlayPause"; }));
  // It paused: nobody plays now, and it was the last to play.
  ASSERT_TRUE(eventually([&] { return !isPlaying("playing"); }));
  pressed = keys->press(MediaKey::nextTrack);
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(playing->waitForLine([](auto &line) { return line == "playing Next"; }));

  // A player that starts playing later takes the keys.
  auto later = start(*buses_.session, TestDBusRole::mprisPlayer, "later", "Playing");
  ASSERT_TRUE(later);
  ASSERT_TRUE(eventually([&] { return isPlaying("later"); }));
  pressed = keys->press(MediaKey::previousTrack);
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(later->waitForLine([](auto &line) { return line == "later Previous"; }));

  // One that leaves the bus is forgotten.
  later->end();
  ASSERT_TRUE(eventually([&] { return keys->players().size() == 2u; }));
  EXPECT_EQ(paused->lines(), std::vector<std::string>{"ready"});
}

// Without their service, the media keys, the lock and keep-awake each say
// so in one form, "<service> is not available: <reason>", the reason in
// the host's words: no player or screensaver on a bus that is there, no
// bus, or nothing answering where a bus should be.
TEST_F(SessionBusTest, EachServiceOnTheBusesSaysWhyItIsNotAvailableInOneForm) {
  vesk::testing::TemporaryDirectory nowhere;
  const std::string silent = (nowhere / "bus").string();
  struct Case {
    const char *name;
    DBusBusAddresses addresses;
    std::string mediaKeys;
    std::string lock;
    std::string keepAwake;
  };
  const Case cases[] = {
      {"buses with none of the services", addresses(),
       "Media keys are not available: no media player on the session bus",
       "Lock screen is not available: no screensaver on the session bus and no logind session",
       "Keep Awake is not available: logind does not answer on the system bus, no screensaver answers on the "
       "session bus"},
      {"no buses", DBusBusAddresses{}, "Media keys are not available: no session bus",
       "Lock screen is not available: no session bus and no system bus",
       "Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)"},
      {"nothing answering at the buses' addresses", DBusBusAddresses{"unix:path=" + silent, "unix:path=" + silent},
       "Media keys are not available: no session bus answers at " + silent,
       "Lock screen is not available: no session bus answers at " + silent + " and no system bus answers at " +
           silent,
       "Keep Awake is not available: no logind (no system bus answers at " + silent +
           "), no screensaver (no session bus answers at " + silent + ")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualExecutor main;
    auto buses = DBusBuses::open(c.addresses);
    auto keys = SessionMediaKeys::open(buses, "/nonexistent");
    auto pressed = keys->press(MediaKey::playPause);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().detail, c.mediaKeys);
    auto locked = SessionLock::open(buses)->lock();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().detail, c.lock);
    // As the desktop makes keep-awake where neither service answers.
    auto power = SessionPowerAssertions::open(buses);
    ASSERT_FALSE(power);
    UnavailablePowerAssertions none(power.error());
    std::optional<core::Expected<PowerAssertionID, std::string>> held;
    awaitPowerAssertion(none, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                        [&](auto answer) { held = answer; });
    ASSERT_TRUE(held && !*held);
    EXPECT_EQ(held->error(), c.keepAwake);
  }
}

TEST_F(SessionBusTest, TheLockGoesToTheScreensaverElseToLogindsSession) {
  auto logind = start(*buses_.system, TestDBusRole::logind);
  ASSERT_TRUE(logind);
  {
    auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
    ASSERT_TRUE(screenSaver);
    auto lock = SessionLock::open(openBuses());
    EXPECT_EQ(lock->description(), "the screensaver on the session bus");
    ASSERT_TRUE(lock->lock());
    EXPECT_TRUE(screenSaver->waitForLine([](auto &line) { return line == "Lock"; }));
    screenSaver->end();
    // Gone from the bus: logind takes the next one.
    ASSERT_TRUE(eventually([&] { return lock->description() == "logind on the system bus"; }));
    ASSERT_TRUE(lock->lock());
    EXPECT_TRUE(logind->waitForLine([](auto &line) { return line == "SessionLock"; }));
  }
  // This session's object, found by the host's process id.
  EXPECT_FALSE(logind->linesStartingWith("GetSessionByPID " + std::to_string(::getpid())).empty());

  auto none = SessionLock::open(DBusBuses::open(DBusBusAddresses{}));
  EXPECT_FALSE(none->isAvailable());
}

TEST_F(SessionBusTest, EachBrightnessKeyMovesTheBacklightASixteenthThroughLogind) {
  auto logind = start(*buses_.system, TestDBusRole::logind);
  ASSERT_TRUE(logind);
  auto buses = openBuses();
  struct Case {
    long maximum;
    long level;
    MediaKey key;
    long expected;
  };
  const std::vector<Case> cases = {
      {1600, 800, MediaKey::brightnessUp, 900},
      {1600, 800, MediaKey::brightnessDown, 700},
      // Clamped at both ends.
      {1600, 50, MediaKey::brightnessDown, 0},
      {1600, 1590, MediaKey::brightnessUp, 1600},
      // A backlight with fewer than sixteen levels moves one at a time.
      {7, 3, MediaKey::brightnessUp, 4},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto &c = cases[index];
    SCOPED_TRACE(std::to_string(c.maximum) + " " + std::to_string(c.level));
    vesk::testing::TemporaryDirectory sysfs;
    const auto device = sysfs / "class" / "backlight" / "panel";
    std::filesystem::create_directories(device);
    std::ofstream(device / "max_brightness") << c.maximum << '\n';
    std::ofstream(device / "brightness") << c.level << '\n';
    auto keys = SessionMediaKeys::open(buses, sysfs.path());
    ASSERT_EQ(keys->backlight(), "panel");
    auto pressed = keys->press(c.key);
    ASSERT_TRUE(pressed);
    const std::string expected = "SetBrightness backlight|panel|" + std::to_string(c.expected);
    EXPECT_TRUE(logind->waitForLine([&](auto &line) { return line == expected; }));
    EXPECT_EQ(logind->linesStartingWith("SetBrightness").size(), index + 1);
  }

  // Without a backlight (a virtual display), or without logind, it says so.
  vesk::testing::TemporaryDirectory empty;
  std::vector<std::unique_ptr<SessionMediaKeys>> without;
  without.push_back(SessionMediaKeys::open(buses, empty.path()));
  without.push_back(SessionMediaKeys::open(DBusBuses::open(DBusBusAddresses{}), "/sys"));
  for (auto &keys : without) {
    EXPECT_FALSE(keys->backlight());
    auto pressed = keys->press(MediaKey::brightnessUp);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().detail, "Brightness is not available: no backlight that logind sets for this session");
  }
}

TEST_F(SessionBusTest, TheLinuxDesktopSaysWhatAnswersOnItsBusesAndWhatThisDesktopHasNot) {
  auto logind = start(*buses_.system, TestDBusRole::logind);
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(logind && player);
  auto display = testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  core::ManualExecutor main;
  vesk::testing::TemporaryDirectory noBacklight;
  auto desktop = LinuxDesktop::open(main, (*display)->displayName(), addresses(), noBacklight.path());
  std::map<std::string, std::string> lines;
  for (const auto &status : desktop->serviceStatus())
    lines[status.service] = status.line();
  EXPECT_EQ(lines["Keep Awake"], "Keep Awake: logind on the system bus");
  EXPECT_EQ(lines["Media keys"], "Media keys: MPRIS on the session bus");
  EXPECT_EQ(lines["Lock screen"], "Lock screen: logind on the system bus");
  EXPECT_EQ(lines["Brightness"], "Brightness: unavailable (no backlight that logind sets for this session)");

  // Xvfb has no backlight.
  auto brighter = desktop->mediaKeys().press(MediaKey::brightnessUp);
  ASSERT_FALSE(brighter);
  EXPECT_EQ(brighter.error().detail, "Brightness is not available: no backlight that logind sets for this session");
  struct Case {
    DesktopCommand command;
    std::string sentence;
  };
  EXPECT_EQ(desktop->siriUnavailableSentence(), "Siri is not available: this desktop has no equivalent");
  for (const auto &c :
       std::vector<Case>{{DesktopCommand::spotlight, "Spotlight is not available: this desktop has no equivalent"},
                         {DesktopCommand::missionControl,
                          "Mission Control is not available: this desktop has no equivalent"}}) {
    auto performed = desktop->performCommand(c.command);
    ASSERT_FALSE(performed);
    EXPECT_EQ(performed.error().detail, c.sentence);
  }
  auto locked = desktop->performCommand(DesktopCommand::lockScreen);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(logind->waitForLine([](auto &line) { return line == "SessionLock"; }));
  // The players are found without holding up the start.
  ASSERT_TRUE(eventually([&] { return !desktop->mediaKeys().unavailableReason(); }));
  auto played = desktop->mediaKeys().press(MediaKey::playPause);
  ASSERT_TRUE(played);
  EXPECT_TRUE(player->waitForLine([](auto &line) { return line == "player PlayPause"; }));

  auto without = testing::TestLinuxDesktop::open(main);
  lines.clear();
  for (const auto &status : without->serviceStatus())
    lines[status.service] = status.line();
  EXPECT_EQ(lines["Keep Awake"], "Keep Awake: unavailable (no logind (no system bus), no screensaver (no session bus))");
  EXPECT_EQ(lines["Media keys"], "Media keys: unavailable (no session bus)");
  EXPECT_EQ(lines["Lock screen"], "Lock screen: unavailable (no session bus and no system bus)");
}


namespace {

using testing::TestDBusAnswer;

// Runs `main` until `done` holds, generously.
bool pumpUntil(core::ManualExecutor &main, const std::function<bool()> &done) {
  return eventually([&] {
    main.runUntilIdle();
    return done();
  });
}

const char *answerName(TestDBusAnswer answer) {
  switch (answer) {
  case TestDBusAnswer::answers:
    return "answers";
  case TestDBusAnswer::refuses:
    return "refuses";
  case TestDBusAnswer::wrongType:
    return "wrong type";
  case TestDBusAnswer::raises:
    return "raises";
  case TestDBusAnswer::neverAnswers:
    return "never answers";
  case TestDBusAnswer::answersLate:
    return "answers late";
  }
  return "";
}

} // namespace

// What GDBus says of a call, read as the host says it: the kind of
// failure, and for a refusal the service's own reason on one line.
TEST(DBusCallErrors, AreReadByWhatHappenedAndQuoteOneLineOfTheServicesReason) {
  struct Case {
    const char *name;
    GError *error;
    std::string sentence;
  };
  const std::string traceback = "Traceback (most recent call last):\n  File \"/srv/saver.py\", line 3, in Inhibit\n"
                                "    raise KeyError(cookie)\nKeyError: 7\n\n";
  const std::string frames = "Traceback (most recent call last):\n  File \"/srv/saver.py\", line 9, in Inhibit\n"
                             "    raise error\n";
  // ValueError("stand-in broke\nsecond line of the error").
  const std::string twoLines = frames + "ValueError: stand-in broke\nsecond line of the error\n";
  // One exception raised while another was handled: the last is the one raised.
  const std::string chained = frames + "KeyError: 7\n\nDuring handling of the above exception, another exception "
                                       "occurred:\n\n" + twoLines;
  const std::string ofAModule = frames + "stand_in.Broken: the inhibitor list is full\nsee the log\n";
  const std::string withoutMessage = frames + "ValueError\n";
  const Case cases[] = {
      {"a remote error's name is not read to people",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Not while presenting\nsecond line"),
       "The screensaver refused to keep the computer awake: Not while presenting"},
      {"a Python service's traceback gives its exception",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Python.KeyError", traceback.c_str()),
       "The screensaver refused to keep the computer awake: KeyError: 7"},
      {"a message of several lines is quoted from the exception's first",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Python.ValueError", twoLines.c_str()),
       "The screensaver refused to keep the computer awake: ValueError: stand-in broke"},
      {"a chained exception is quoted from the one raised",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Python.ValueError", chained.c_str()),
       "The screensaver refused to keep the computer awake: ValueError: stand-in broke"},
      {"an exception of a module",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Python.stand_in.Broken", ofAModule.c_str()),
       "The screensaver refused to keep the computer awake: stand_in.Broken: the inhibitor list is full"},
      {"an exception without a message",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Python.ValueError", withoutMessage.c_str()),
       "The screensaver refused to keep the computer awake: ValueError"},
      {"an error name the traceback does not spell",
       g_dbus_error_new_for_dbus_error("org.example.Saver.Refused", twoLines.c_str()),
       "The screensaver refused to keep the computer awake: ValueError: stand-in broke"},
      {"an error without a message is told by its name",
       g_dbus_error_new_for_dbus_error("org.example.Saver.Busy", ""),
       "The screensaver refused to keep the computer awake: org.example.Saver.Busy"},
      {"a time-out is no refusal", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"),
       "The screensaver did not answer within 10 s"},
      {"a reply of another type",
       g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Method returned type (s), but expected (u)"),
       "The screensaver answered Inhibit with a reply of another type"},
      {"no owner of the name",
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"),
       "The screensaver is not on the bus"},
      {"the connection closed", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed"),
       "The screensaver did not answer: the bus went away"},
  };
  for (const auto &c : cases) {
    const auto read = dbusCallError(c.error, "Inhibit", DBusConnection::callTimeout);
    EXPECT_EQ(read.sentence("The screensaver", "keep the computer awake"), c.sentence) << c.name;
    g_error_free(c.error);
  }
  EXPECT_EQ(callBoundText(DBusConnection::answerTimeout), "2 s");
  EXPECT_EQ(callBoundText(std::chrono::milliseconds(1500)), "1500 ms");
}

TEST_F(SessionBusTest, KeepAwakeLockAndPlayPauseAnswerOnlyOnceTheirServiceDidAndFailOtherwise) {
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(screenSaver && player);
  core::ManualExecutor main;
  auto buses = openBuses();
  auto power = SessionPowerAssertions::open(buses, nullptr, &main);
  ASSERT_TRUE(power) << power.error();
  auto lock = SessionLock::open(buses, nullptr, &main);
  auto keys = SessionMediaKeys::open(buses, "/nonexistent", nullptr, &main);
  ASSERT_TRUE(eventually([&] { return keys->players().size() == 1u; }));

  struct Action {
    std::string name;
    TestDBusService *service;
    std::string method;
    // Starts the action; the answer is set on the main executor.
    std::function<void(std::optional<core::Expected<void, std::string>> &answer)> perform;
    // The service as its failures name it, and what it was asked.
    std::string subject;
    std::string asked;
  };
  const std::vector<Action> actions = {
      {"keep-awake", screenSaver.get(), "Inhibit",
       [&](auto &answer) {
         awaitPowerAssertion(**power, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                  [&](core::Expected<PowerAssertionID, std::string> held) {
                                    if (held) {
                                      (*power)->release(*held);
                                      answer = core::Expected<void, std::string>();
                                    } else {
                                      answer = core::Expected<void, std::string>(core::Unexpected(held.error()));
                                    }
                                  });
       },
       "The screensaver", "keep the computer awake"},
      {"lock", screenSaver.get(), "Lock",
       [&](auto &answer) {
         awaitDesktopAnswer([&](DesktopAnswered answered) { return lock->lock(std::move(answered)); },
                            [&](DesktopAnswer locked) { answer = sentenceOf(locked); });
       },
       "The screensaver", "lock the screen"},
      {"play/pause", player.get(), "PlayPause",
       [&](auto &answer) {
         awaitDesktopAnswer(
             [&](DesktopAnswered answered) { return keys->press(MediaKey::playPause, std::move(answered)); },
             [&](DesktopAnswer pressed) { answer = sentenceOf(pressed); });
       },
       "The media player org.mpris.MediaPlayer2.player", "take PlayPause"},
  };
  // What each failure says: one line naming the service, its reason
  // without the remote error's name, a traceback's last line (the
  // exception) cut at 160 bytes, and a silence as the bound waited.
  auto failure = [](TestDBusAnswer mode, const Action &action) -> std::string {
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
  for (const auto mode : {TestDBusAnswer::answers, TestDBusAnswer::refuses, TestDBusAnswer::wrongType,
                          TestDBusAnswer::raises, TestDBusAnswer::neverAnswers}) {
    for (const auto &action : actions) {
      SCOPED_TRACE(action.name + " when the service " + answerName(mode));
      ASSERT_TRUE(action.service->answer(action.method, mode));
      std::optional<core::Expected<void, std::string>> answer;
      action.perform(answer);
      // Nothing is answered before the service did.
      main.runUntilIdle();
      if (mode == TestDBusAnswer::neverAnswers) {
        EXPECT_FALSE(answer);
      }
      ASSERT_TRUE(pumpUntil(main, [&] { return answer.has_value(); }));
      if (mode == TestDBusAnswer::answers) {
        EXPECT_TRUE(*answer) << answer->error();
      } else {
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(), failure(mode, action));
      }
    }
  }
  // A refused or unanswered inhibitor is not held: only the one that was
  // answered was, and it was let go.
  EXPECT_EQ(screenSaver->linesStartingWith("Inhibit ").size(), 1u);
  EXPECT_TRUE(screenSaver->waitForLine(startsWith("UnInhibit ")));
}

// logind or the screensaver grants the inhibitor only after the answer's
// bound its waiter was given, and after the bound of every other call (both
// shortened here, the calls' below the answer's): the waiter was told so
// and holds nothing, and the late inhibitor is released at once (the
// screensaver's cookie uninhibited, logind's descriptor closed), not kept
// for the rest of the host's run.
TEST_F(SessionBusTest, AnInhibitorGrantedAfterItsWaiterGaveUpIsReleasedAtOnce) {
  const DBusCallBounds shortened{std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
  struct Case {
    TestDBusRole role;
    bool onSystemBus;
    std::string refusal;
    std::string granted;
    std::string released;
  };
  const Case cases[] = {
      {TestDBusRole::screenSaver, false, "The screensaver did not answer within 300 ms",
       "Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> 1", "released 1 uninhibited"},
      {TestDBusRole::logind, true, "logind did not answer within 300 ms",
       "Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> 1", "released 1 closed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.refusal);
    auto service = start(c.onSystemBus ? *buses_.system : *buses_.session, c.role);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->answer("Inhibit", TestDBusAnswer::answersLate));
    core::ManualExecutor main;
    auto services = openServices(main, shortened);
    ASSERT_TRUE(services->power);
    std::optional<core::Expected<PowerAssertionID, std::string>> answer;
    int answers = 0;
    awaitPowerAssertion(*services->power, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                    [&](auto held) {
                                      answer = held;
                                      ++answers;
                                    });
    ASSERT_TRUE(pumpUntil(main, [&] { return answer.has_value(); }));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), c.refusal);

    // The service grants it now.
    ASSERT_TRUE(service->answer("Inhibit", TestDBusAnswer::answers));
    EXPECT_TRUE(service->waitForLine([&](const std::string &line) { return line == c.granted; }));
    EXPECT_TRUE(service->waitForLine([&](const std::string &line) { return line == c.released; }))
        << "the late inhibitor is still held";
    services->buses->thread().run([] {});
    main.runUntilIdle();
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(services->reported.empty()) << services->reported.front().sentence;
    services.reset();
    service.reset();
  }
}

// A service that never answers: each call answered by its bound (here
// 100 ms) runs on for a late reply only to a bound of its own (here
// 400 ms), so that calls asked again and again do not pile up among the
// connection's replies in flight for its life (a system bus refuses every
// call of a connection past 128). What a call kept for its late reply (its
// `late` handler) is let go at that bound, the connection still open.
TEST_F(SessionBusTest, ACallToAServiceThatNeverAnswersEndsAtItsOwnBound) {
  DBusCallBounds bounds;
  bounds.answer = std::chrono::milliseconds(100);
  bounds.lateReply = std::chrono::milliseconds(400);
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(screenSaver);
  ASSERT_TRUE(screenSaver->answer("Inhibit", TestDBusAnswer::neverAnswers));
  auto buses = openBuses(bounds);
  ASSERT_TRUE(buses->isConnected(DBusBus::session));
  constexpr int calls = 5;
  std::vector<std::weak_ptr<int>> kept;
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::atomic<int> late{0};
  buses->thread().run([&] {
    for (int index = 0; index < calls; ++index) {
      auto token = std::make_shared<int>(index);
      kept.push_back(token);
      buses->session()->callAnswered(
          {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit"},
          g_variant_new("(ss)", "VESK Nimbo Host", "bound"),
          [&](DBusConnection::Result result) {
            ++answered;
            unanswered += !result && result.error().failure == DBusCallFailure::unanswered;
          },
          [&late, token](DBusReply) { ++late; }, "(u)");
    }
  });
  EXPECT_TRUE(screenSaver->waitForLine([](const std::string &line) { return line.starts_with("unanswered Inhibit"); }));
  ASSERT_TRUE(eventually([&] { return answered == calls; }));
  EXPECT_EQ(unanswered, calls);
  EXPECT_TRUE(eventually([&] {
    bool allGone = true;
    buses->thread().run([&] {
      allGone = std::all_of(kept.begin(), kept.end(), [](const std::weak_ptr<int> &token) { return token.expired(); });
    });
    return allGone;
  })) << "calls to the service are still pending";
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(buses->isConnected(DBusBus::session));
}

// A bus that takes the connection and never answers (a socket in the
// bus's place that nothing reads: a connection waits in its backlog), as
// a daemon hung at its start holds a try, at the start and after the bus
// went away. The try is given up at its bound (here 300 ms) and a later
// one finds the sound bus put in its place: keep-awake answers again. The
// hung try is never let go by the socket, which stays open to the end.
TEST_F(SessionBusTest, ABusThatTakesTheConnectionAndNeverAnswersIsGivenUpOnAndTriedAgain) {
  DBusCallBounds bounds;
  bounds.call = bounds.answer = std::chrono::milliseconds(300);
  const std::string socketPath = buses_.system->address().substr(std::string_view("unix:path=").size());
  std::vector<UniqueFd> silentSockets;
  auto silentBus = [&]() -> bool {
    std::error_code ignored;
    std::filesystem::remove(socketPath, ignored);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0)
      return false;
    silentSockets.push_back(std::move(listener));
    return true;
  };
  auto tried = [&] {
    pollfd waiting{silentSockets.back().get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  };
  // The system bus's daemon gone, the silent bus in its place, and a try
  // waiting on it; then the sound bus again at the same address, with its
  // logind.
  std::unique_ptr<TestDBusService> logind;
  auto replaceWithSilentBus = [&] {
    logind.reset();
    buses_.system->kill();
    return silentBus();
  };
  auto restoreSoundBus = [&] {
    if (!buses_.system->restart())
      return false;
    logind = start(*buses_.system, TestDBusRole::logind);
    return logind != nullptr;
  };

  {
    SCOPED_TRACE("after the bus went away: keep-awake");
    logind = start(*buses_.system, TestDBusRole::logind);
    ASSERT_TRUE(logind);
    core::ManualExecutor main;
    auto services = openServices(main, bounds);
    ASSERT_TRUE(services->power);
    ASSERT_FALSE(services->power->unavailableReason());
    ASSERT_TRUE(replaceWithSilentBus());
    ASSERT_TRUE(eventually([&] { return !services->buses->isConnected(DBusBus::system); }));
    ASSERT_TRUE(eventually(tried)) << "no try reached the silent bus";
    ASSERT_TRUE(restoreSoundBus());
    ASSERT_TRUE(eventually([&] { return !services->power->unavailableReason(); }))
        << *services->power->unavailableReason();
    EXPECT_TRUE(services->power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake"));
    EXPECT_TRUE(logind->waitForLine(startsWith("Inhibit ")));
  }
  {
    SCOPED_TRACE("at the start: the bus");
    ASSERT_TRUE(replaceWithSilentBus());
    auto buses = openBuses(bounds);
    EXPECT_EQ(buses->systemUnavailableReason(),
              "no connection to the system bus at " + socketPath + " was made within 300 ms");
    EXPECT_TRUE(buses->isConnected(DBusBus::session));
    ASSERT_TRUE(eventually(tried)) << "no try reached the silent bus";
    ASSERT_TRUE(restoreSoundBus());
    ASSERT_TRUE(eventually([&] { return buses->isConnected(DBusBus::system); }))
        << buses->systemUnavailableReason();
    bool logindAnswers = false;
    buses->thread().run([&] { logindAnswers = buses->system()->nameHasOwner("org.freedesktop.login1"); });
    EXPECT_TRUE(logindAnswers);
  }
}

// The screensaver is replaced under its name while keep-awake holds its
// inhibitor: the new one is asked at once (the old cookie is forgotten,
// never sent to a service that did not issue it), and a replacement that
// refuses turns keep-awake off with its sentence.
TEST_F(SessionBusTest, KeepAwakeFollowsAScreensaverReplacedUnderItsName) {
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(screenSaver);
  core::ManualExecutor main;
  auto services = openServices(main);
  ASSERT_TRUE(services->power);
  // Granted before the service goes: a request still on its way to a
  // service that leaves is the test below.
  bool granted = false;
  auto held = services->power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                      [&](const PowerAssertions::Answer &answer) { granted = answer.has_value(); });
  ASSERT_TRUE(held);
  ASSERT_TRUE(screenSaver->waitForLine(startsWith("Inhibit ")));
  ASSERT_TRUE(pumpUntil(main, [&] { return granted; }));

  screenSaver->end();
  auto replacement = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(replacement);
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(replacement->waitForLine(startsWith("Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> ")));
  EXPECT_LT(std::chrono::steady_clock::now() - ready, std::chrono::seconds(1));
  services->buses->thread().run([] {});
  main.runUntilIdle();
  EXPECT_TRUE(services->reported.empty()) << services->reported.front().sentence;

  // Released, the new cookie goes to the new service.
  ASSERT_TRUE(services->power->release(*held));
  EXPECT_TRUE(replacement->waitForLine(startsWith("released 1 uninhibited")));

  granted = false;
  held = services->power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                 [&](const PowerAssertions::Answer &answer) { granted = answer.has_value(); });
  ASSERT_TRUE(held);
  ASSERT_TRUE(replacement->waitForLine(startsWith("Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> 2")));
  ASSERT_TRUE(pumpUntil(main, [&] { return granted; }));
  replacement->end();
  auto refusing = buses_.session->startService(TestDBusRole::screenSaver, {}, {}, {"Inhibit"});
  ASSERT_TRUE(refusing) << refusing.error();
  ASSERT_TRUE(pumpUntil(main, [&] {
    return std::any_of(services->reported.begin(), services->reported.end(),
                       [&](const DesktopFailure &failure) { return held && failure.assertion == *held; });
  }));
  EXPECT_EQ(services->reported.back().sentence,
            "The screensaver refused to keep the computer awake: Inhibit refused by the test");
  EXPECT_TRUE((*refusing)->waitForLine(startsWith("refused Inhibit")));
  EXPECT_TRUE((*refusing)->linesStartingWith("UnInhibit").empty());
}

// The screensaver is replaced under its name while keep-awake holds its
// inhibitor, by one that grants the inhibitor asked of it again only after
// the bound of the call (shortened here), when nobody waits for it any
// more: keep-awake is reported off once, and the cookie it grants late is
// released at once, not held for the rest of the host's run.
TEST_F(SessionBusTest, AnInhibitorAReplacementGrantsAfterTheCallsBoundIsReleasedAtOnce) {
  const DBusCallBounds shortened{std::chrono::milliseconds(500), DBusCallBounds{}.answer};
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(screenSaver);
  core::ManualExecutor main;
  auto services = openServices(main, shortened);
  ASSERT_TRUE(services->power);
  bool granted = false;
  auto held = services->power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                      [&](const PowerAssertions::Answer &answer) { granted = answer.has_value(); });
  ASSERT_TRUE(held);
  ASSERT_TRUE(pumpUntil(main, [&] { return granted; }));

  screenSaver->end();
  auto late = buses_.session->startService(TestDBusRole::screenSaver, {}, {}, {}, {"Inhibit"});
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE((*late)->waitForLine(startsWith("held Inhibit")));
  ASSERT_TRUE(pumpUntil(main, [&] { return !services->reported.empty(); }));
  EXPECT_EQ(services->reported.front().assertion, *held);
  EXPECT_EQ(services->reported.front().sentence, "The screensaver did not answer within 500 ms");

  ASSERT_TRUE((*late)->answer("Inhibit", TestDBusAnswer::answers));
  EXPECT_TRUE((*late)->waitForLine(
      [](const std::string &line) { return line == "Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> 1"; }));
  EXPECT_TRUE((*late)->waitForLine([](const std::string &line) { return line == "released 1 uninhibited"; }))
      << "the late inhibitor is still held";
  services->buses->thread().run([] {});
  main.runUntilIdle();
  EXPECT_EQ(services->reported.size(), 1u);
}

namespace {

// A service's predecessor under its name, a peer of the test's own on the
// bus: it owns the name, holds the Inhibit it is asked, leaves the name
// while it stays on the bus (as a service replaced under its name may well
// go on running), and only then grants the held call: the screensaver's
// cookie 1, the number the replacement's first cookie has too, or logind's
// descriptor, a pipe's write end whose read end this keeps to see it
// closed. Its calls come on a context of its own, run by `waitForInhibit`.
// After its grant it pings the caller (GDBus answers Ping itself): once
// that is answered, the grant has reached the caller's connection, ahead
// of whatever the caller's bus thread is given to do next.
class Predecessor {
public:
  static std::unique_ptr<Predecessor> start(const std::string &address, TestDBusRole role) {
    std::unique_ptr<Predecessor> predecessor(new Predecessor(role));
    if (!predecessor->connect(address))
      return nullptr;
    return predecessor;
  }
  ~Predecessor() {
    if (held_)
      g_dbus_method_invocation_return_dbus_error(held_, "org.freedesktop.DBus.Error.Failed", "the test ended");
    if (connection_) {
      if (registration_)
        g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  Predecessor(const Predecessor &) = delete;
  Predecessor &operator=(const Predecessor &) = delete;

  bool waitForInhibit() {
    return eventually([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      return held_ != nullptr;
    });
  }
  // Whom the Inhibit it holds was addressed to, and its own unique name.
  std::string inhibitAddressedTo() const {
    const gchar *destination = g_dbus_message_get_destination(g_dbus_method_invocation_get_message(held_));
    return destination ? destination : "";
  }
  std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_); }
  // Leaves the name; true once the bus has taken it back.
  bool leave() { return busCall("ReleaseName", g_variant_new("(s)", name())) == 1; }
  void grant() {
    const std::string caller = g_dbus_method_invocation_get_sender(held_);
    if (logind()) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      readEnd_ = UniqueFd(ends[0]);
      GUnixFDList *fds = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
      ::close(ends[1]);
      g_dbus_method_invocation_return_value_with_unix_fd_list(std::exchange(held_, nullptr),
                                                              g_variant_new("(h)", index), fds);
      g_object_unref(fds);
    } else {
      g_dbus_method_invocation_return_value(std::exchange(held_, nullptr), g_variant_new("(u)", 1u));
    }
    GVariant *pong =
        g_dbus_connection_call_sync(connection_, caller.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(pong) << "the caller did not answer Ping";
    g_variant_unref(pong);
  }
  // logind's grant: every copy of the descriptor it handed over is closed.
  bool descriptorClosed() const {
    pollfd watched{readEnd_.get(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
  }

private:
  explicit Predecessor(TestDBusRole role) : role_(role), context_(g_main_context_new()) {}
  bool logind() const { return role_ == TestDBusRole::logind; }
  const char *name() const { return logind() ? "org.freedesktop.login1" : "org.freedesktop.ScreenSaver"; }

  bool connect(const std::string &address) {
    const char *xml = logind() ? R"(<node><interface name="org.freedesktop.login1.Manager">
        <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
      </interface></node>)"
                               : R"(<node><interface name="org.freedesktop.ScreenSaver">
        <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="u" direction="out"/></method>
      </interface></node>)";
    static GDBusInterfaceVTable vtable = [] {
      GDBusInterfaceVTable table{};
      table.method_call = [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                             GVariant *, GDBusMethodInvocation *invocation, gpointer self) {
        auto &predecessor = *static_cast<Predecessor *>(self);
        if (predecessor.held_)
          return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                            "one Inhibit at a time");
        predecessor.held_ = invocation;
      };
      return table;
    }();
    // Its calls are dispatched where it was registered: its own context.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
      registration_ = g_dbus_connection_register_object(
          connection_, logind() ? "/org/freedesktop/login1" : "/org/freedesktop/ScreenSaver", node->interfaces[0],
          &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    // Its primary owner (1), not queued behind another.
    return registration_ && busCall("RequestName", g_variant_new("(su)", name(), 4u /* do not queue */)) == 1;
  }
  // The bus's answer to a call of its own about names; 0 when none.
  guint32 busCall(const char *method, GVariant *parameters) {
    GVariant *reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
      return 0;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer;
  }

  TestDBusRole role_;
  GMainContext *context_;
  GDBusConnection *connection_ = nullptr;
  guint registration_ = 0;
  GDBusMethodInvocation *held_ = nullptr;
  UniqueFd readEnd_;
};

} // namespace

// The service is replaced under its name while keep-awake's inhibitor is
// still on its way: the new owner is asked and holds it, and what the old
// owner answers afterwards is not taken for the answer, neither its late
// grant (a cookie that means nothing to the new owner, never sent to it;
// logind's descriptor, closed at once) nor its failure (it ended without
// answering). A waiter hears once, with the new owner's answer; one that
// does not wait hears nothing.
TEST_F(SessionBusTest, AnInhibitorOnItsWayWhenItsServiceIsReplacedIsAskedOfTheNewOwner) {
  // A new owner is waited for within the answer's bound: long here, so that
  // a replacement slow to start on a loaded machine comes in time.
  const DBusCallBounds patient{DBusCallBounds{}.call, std::chrono::seconds(10)};
  enum class Late { grants, endsUnanswered };
  struct Case {
    std::string name;
    TestDBusRole role;
    bool onSystemBus;
    // What the old owner does once it has left the name.
    Late late;
    bool waits;
    // The replacement's line for the inhibitor it grants, and its release.
    std::string inhibit;
    std::string released;
  };
  const std::string screenSaverInhibit = "Inhibit VESK Nimbo Host|VESK Nimbo Keep Awake -> 1";
  const std::string logindInhibit = "Inhibit idle|VESK Nimbo Host|VESK Nimbo Keep Awake|block -> 1";
  const Case cases[] = {
      {"the screensaver grants late to a waiter", TestDBusRole::screenSaver, false, Late::grants, true,
       screenSaverInhibit, "released 1 uninhibited"},
      {"logind grants late to a waiter", TestDBusRole::logind, true, Late::grants, true, logindInhibit,
       "released 1 closed"},
      {"the screensaver ends without answering a waiter", TestDBusRole::screenSaver, false, Late::endsUnanswered,
       true, screenSaverInhibit, "released 1 uninhibited"},
      {"logind ends without answering one that does not wait", TestDBusRole::logind, true, Late::endsUnanswered,
       false, logindInhibit, "released 1 closed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDBus &bus = c.onSystemBus ? *buses_.system : *buses_.session;
    std::unique_ptr<Predecessor> leaving;
    std::unique_ptr<TestDBusService> ending;
    if (c.late == Late::grants) {
      leaving = Predecessor::start(bus.address(), c.role);
      ASSERT_TRUE(leaving);
    } else {
      ending = start(bus, c.role);
      ASSERT_TRUE(ending);
      ASSERT_TRUE(ending->answer("Inhibit", TestDBusAnswer::answersLate));
    }
    core::ManualExecutor main;
    auto services = openServices(main, patient);
    ASSERT_TRUE(services->power);
    std::vector<PowerAssertions::Answer> answers;
    std::optional<PowerAssertionID> held;
    if (c.waits) {
      awaitPowerAssertion(*services->power, preventUserIdleSystemSleep, powerAssertionLevelOn,
                          "VESK Nimbo Keep Awake", [&](PowerAssertions::Answer answer) { answers.push_back(answer); });
    } else {
      auto made = services->power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake");
      ASSERT_TRUE(made) << made.error();
      held = *made;
    }

    // The old owner has the call, and leaves its name before it answers:
    // it grants once the new owner holds the name (the host has asked that
    // one by then), or it ends, after which the bus answers for it.
    std::unique_ptr<TestDBusService> replacement;
    if (leaving) {
      ASSERT_TRUE(leaving->waitForInhibit());
      // Addressed to the owner itself, not its name, the call could not
      // have been given to the next owner had it been on its way still.
      EXPECT_EQ(leaving->inhibitAddressedTo(), leaving->uniqueName());
      ASSERT_TRUE(leaving->leave());
      replacement = start(bus, c.role);
      ASSERT_TRUE(replacement);
      ASSERT_NO_FATAL_FAILURE(leaving->grant());
      // Its grant has been taken on the host's bus thread once this ran.
      services->buses->thread().run([] {});
    } else {
      ASSERT_TRUE(ending->waitForLine(startsWith("held Inhibit")));
      ending->end();
      // The bus's failure for it goes to the host before the new owner's
      // name: it is sent as the old owner's connection is dropped.
      replacement = start(bus, c.role);
      ASSERT_TRUE(replacement);
    }
    if (c.waits) {
      // The answer is the new owner's: it granted before the waiter heard.
      ASSERT_TRUE(pumpUntil(main, [&] { return !answers.empty(); }));
      ASSERT_TRUE(answers.front()) << answers.front().error();
      held = *answers.front();
      ASSERT_EQ(replacement->linesStartingWith("Inhibit "), std::vector<std::string>{c.inhibit});
    } else {
      ASSERT_TRUE(replacement->waitForLine([&](const std::string &line) { return line == c.inhibit; }));
    }
    services->buses->thread().run([] {});
    main.runUntilIdle();
    EXPECT_EQ(answers.size(), c.waits ? 1u : 0u);
    EXPECT_TRUE(services->reported.empty()) << services->reported.front().sentence;
    if (leaving && c.role == TestDBusRole::logind) {
      EXPECT_TRUE(eventually([&] { return leaving->descriptorClosed(); })) << "the old owner's descriptor is held";
    }
    // The old owner's cookie is never sent to the new one, whose own is
    // released with the assertion.
    EXPECT_TRUE(replacement->linesStartingWith("UnInhibit").empty());
    ASSERT_TRUE(held);
    EXPECT_TRUE(services->power->release(*held));
    EXPECT_TRUE(replacement->waitForLine([&](const std::string &line) { return line == c.released; }));
    EXPECT_EQ(replacement->linesStartingWith("Inhibit ").size(), 1u);
    services.reset();
    replacement.reset();
  }

  // No new owner within the bound: the waiter hears once that the service
  // is not on the bus (not the old call's silence), and the old owner's
  // descriptor, granted after all that, is closed.
  SCOPED_TRACE("logind leaves and none takes its name");
  auto leaving = Predecessor::start(buses_.system->address(), TestDBusRole::logind);
  ASSERT_TRUE(leaving);
  core::ManualExecutor main;
  auto services = openServices(main, {DBusCallBounds{}.call, std::chrono::seconds(3)});
  ASSERT_TRUE(services->power);
  std::vector<PowerAssertions::Answer> answers;
  awaitPowerAssertion(*services->power, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                      [&](PowerAssertions::Answer answer) { answers.push_back(answer); });
  ASSERT_TRUE(leaving->waitForInhibit());
  ASSERT_TRUE(leaving->leave());
  ASSERT_TRUE(pumpUntil(main, [&] { return !answers.empty(); }));
  ASSERT_FALSE(answers.front());
  EXPECT_EQ(answers.front().error(), "logind is not on the bus");
  ASSERT_NO_FATAL_FAILURE(leaving->grant());
  EXPECT_TRUE(eventually([&] { return leaving->descriptorClosed(); })) << "the old owner's descriptor is held";
  services->buses->thread().run([] {});
  main.runUntilIdle();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_TRUE(services->reported.empty()) << services->reported.front().sentence;
}

// It changes the environment: it runs in a child of its own (see the test
// below), with no session bus named and none in its runtime folder.
TEST(SessionBusAutolaunch, WithoutASessionBusNothingStartsOneForTheHost) {
  if (!std::getenv("VESK_AUTOLAUNCH_CHILD"))
    GTEST_SKIP() << "runs in a child process";
  EXPECT_TRUE(preventSessionBusAutolaunch());
  EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), noSessionBusAddress);
  EXPECT_EQ(hostOnlyEnvironment(), std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS"});
  // GIO (as libdbus) takes the address as it stands: it starts nothing.
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(address) << error->message;
  EXPECT_EQ(std::string(address), noSessionBusAddress);
  g_free(address);
  // The host's own buses still say there is none.
  auto addresses = DBusBusAddresses::fromEnvironment();
  ASSERT_FALSE(addresses.session);
  EXPECT_EQ(addresses.session.error(), "no session bus");
  EXPECT_FALSE(preventSessionBusAutolaunch());
}

TEST(SessionBusAutolaunch, RunsWithNoSessionBus) {
  vesk::testing::TemporaryDirectory runtime;
  vesk::testing::expectTestPassesInChild("-u DBUS_SESSION_BUS_ADDRESS VESK_AUTOLAUNCH_CHILD=1 XDG_RUNTIME_DIR='" +
                                             runtime.path().string() + "'",
                                         "SessionBusAutolaunch.WithoutASessionBusNothingStartsOneForTheHost");
  // Where a bus is named, nothing is changed.
  vesk::testing::expectTestPassesInChild("VESK_AUTOLAUNCH_NAMED=1 DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                             (runtime.path() / "bus").string(),
                                         "SessionBusAutolaunch.ANamedBusIsLeftAsItIs");
}

TEST(SessionBusAutolaunch, ANamedBusIsLeftAsItIs) {
  if (!std::getenv("VESK_AUTOLAUNCH_NAMED"))
    GTEST_SKIP() << "runs in a child process";
  const std::string before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(preventSessionBusAutolaunch());
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), before);
  EXPECT_TRUE(hostOnlyEnvironment().empty());
}

TEST_F(SessionBusTest, TheSessionServicesGoWithTheSessionBusAndComeBackWithIt) {
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(player && screenSaver);
  core::ManualExecutor main;
  auto services = openServices(main);
  ASSERT_TRUE(services->power);
  auto &reported = services->reported;
  auto &power = services->power;
  auto &lock = services->lock;
  auto &keys = services->keys;
  ASSERT_TRUE(eventually([&] { return keys->players().size() == 1u; }));
  EXPECT_FALSE(keys->unavailableReason());
  EXPECT_FALSE(lock->unavailableReason());
  EXPECT_FALSE(power->unavailableReason());
  auto held = power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake");
  ASSERT_TRUE(held);
  ASSERT_TRUE(screenSaver->waitForLine(startsWith("Inhibit ")));

  buses_.session->kill();
  ASSERT_TRUE(eventually([&] { return !keys->hasSessionBus() && keys->players().empty(); }));
  EXPECT_EQ(keys->unavailableReason(), "the session bus went away");
  auto pressed = keys->press(MediaKey::playPause);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().detail, "Media keys are not available: the session bus went away");
  EXPECT_EQ(lock->unavailableReason(), "the session bus went away and no logind session");
  auto locked = lock->lock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().detail, "Lock screen is not available: the session bus went away and no logind session");
  EXPECT_EQ(power->unavailableReason(), "the session bus went away");
  std::optional<core::Expected<PowerAssertionID, std::string>> refused;
  awaitPowerAssertion(*power, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                        [&](auto answer) { refused = answer; });
  ASSERT_TRUE(pumpUntil(main, [&] { return refused.has_value(); }));
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "Keep Awake is not available: the session bus went away");
  EXPECT_FALSE(power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake"));
  // The inhibitor went with the bus: reported as not held.
  ASSERT_TRUE(pumpUntil(main, [&] {
    return std::any_of(reported.begin(), reported.end(),
                       [&](const DesktopFailure &failure) { return held && failure.assertion == *held; });
  }));

  // A new bus at the same address, with a player and a screensaver on it.
  ASSERT_TRUE(buses_.session->restart());
  auto newPlayer = start(*buses_.session, TestDBusRole::mprisPlayer, "newplayer", "Playing");
  auto newScreenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(newPlayer && newScreenSaver);
  ASSERT_TRUE(eventually([&] { return keys->hasSessionBus() && keys->players().size() == 1u; }));
  std::optional<DesktopAnswer> answer;
  ASSERT_TRUE(keys->press(MediaKey::playPause, [&](DesktopAnswer outcome) { answer = outcome; }));
  ASSERT_TRUE(pumpUntil(main, [&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(newPlayer->waitForLine([](auto &line) { return line == "newplayer PlayPause"; }));
  ASSERT_TRUE(eventually([&] { return !lock->unavailableReason(); }));
  ASSERT_TRUE(lock->lock());
  EXPECT_TRUE(newScreenSaver->waitForLine([](auto &line) { return line == "Lock"; }));
  EXPECT_FALSE(power->unavailableReason());
  ASSERT_TRUE(power->create(preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake"));
  EXPECT_TRUE(newScreenSaver->waitForLine(startsWith("Inhibit ")));
}

// The desktop's lines of the session bus's services as the bus goes and
// comes back: each line that turns unavailable is a later failure in the
// one form, told once however often its cause comes; each that answers
// again is told with " (back)", once the bus's services have looked again
// at what is on it (the lock its screensaver), as often as its going was
// told: both or neither, never a " (back)" without the line that said it
// went.
TEST_F(SessionBusTest, TheDesktopSaysWhenABusWentAwayAndWhenItsServicesAreBack) {
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  ASSERT_TRUE(screenSaver);
  core::ManualExecutor main;
  vesk::testing::TemporaryDirectory noBacklight;
  auto desktop = LinuxDesktop::open(main, "", addresses(), noBacklight.path());
  std::vector<std::pair<std::string, bool>> failures;
  std::vector<std::string> back;
  desktop->observeLaterFailures(
      [&](const DesktopFailure &failure, bool repeated) { failures.emplace_back(failure.sentence, repeated); });
  desktop->observeServicesBack([&](const std::string &line) { back.push_back(line); });
  const std::vector<std::pair<std::string, bool>> gone = {
      {"Keep Awake is not available: the session bus went away", false},
      {"Media keys are not available: the session bus went away", false},
      {"Lock screen is not available: the session bus went away and no logind session", false},
  };
  const std::vector<std::string> returned = {"Keep Awake: the screensaver on the session bus (back)",
                                             "Media keys: MPRIS on the session bus (back)",
                                             "Lock screen: the screensaver on the session bus (back)"};
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    buses_.session->kill();
    ASSERT_TRUE(pumpUntil(main, [&] { return failures.size() >= 3 * turn; })) << [&] {
      std::string all;
      for (auto &[sentence, repeated] : failures)
        all += sentence + (repeated ? " (repeated)\n" : "\n");
      for (auto &line : back)
        all += "back: " + line + "\n";
      for (auto &status : desktop->serviceStatus())
        all += "now: " + status.line() + "\n";
      return all;
    }();
    for (std::size_t index = 0; index < 3; ++index)
      // The same cause again is told as a repeat.
      EXPECT_EQ(failures[3 * (turn - 1) + index], std::pair(gone[index].first, turn > 1));
    ASSERT_TRUE(buses_.session->restart());
    screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
    ASSERT_TRUE(screenSaver);
    if (turn == 1) {
      ASSERT_TRUE(pumpUntil(main, [&] { return back.size() >= 3; }));
      EXPECT_EQ(back, returned);
      continue;
    }
    ASSERT_TRUE(pumpUntil(main, [&] {
      for (const auto &status : desktop->serviceStatus())
        if ((status.service == "Keep Awake" || status.service == "Media keys" || status.service == "Lock screen") &&
            !status.isAvailable())
          return false;
      return true;
    }));
  }
  // Gone once more: its lines come after whatever the return before said.
  buses_.session->kill();
  ASSERT_TRUE(pumpUntil(main, [&] { return failures.size() >= 9; }));
  // The return from a going told once is told once.
  EXPECT_EQ(back, returned);
}

// Answers the bus gives once the services have gone (here the session
// bus's daemon ends, which answers every call still waiting with an error)
// reach no executor: in the program the main executor goes right after the
// desktop, and a post to it then would be to an object that is gone.
TEST_F(SessionBusTest, AnswersThatComeOnceTheServicesWentReachNoExecutor) {
  auto screenSaver = start(*buses_.session, TestDBusRole::screenSaver);
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(screenSaver && player);
  ASSERT_TRUE(screenSaver->answer("Inhibit", TestDBusAnswer::neverAnswers));
  ASSERT_TRUE(screenSaver->answer("Lock", TestDBusAnswer::neverAnswers));
  ASSERT_TRUE(player->answer("PlayPause", TestDBusAnswer::neverAnswers));
  core::ManualExecutor main;
  auto services = openServices(main);
  ASSERT_TRUE(services->power);
  ASSERT_TRUE(eventually([&] { return services->keys->players().size() == 1u; }));

  int answered = 0;
  awaitPowerAssertion(*services->power, preventUserIdleSystemSleep, powerAssertionLevelOn, "VESK Nimbo Keep Awake",
                                  [&](auto) { ++answered; });
  ASSERT_TRUE(services->lock->lock([&](auto) { ++answered; }));
  ASSERT_TRUE(services->keys->press(MediaKey::playPause, [&](auto) { ++answered; }));
  // And one whose failure would go to the later failures.
  ASSERT_TRUE(services->lock->lock());
  ASSERT_TRUE(screenSaver->waitForLine(startsWith("unanswered Inhibit")));
  ASSERT_TRUE(player->waitForLine(startsWith("unanswered PlayPause")));
  ASSERT_TRUE(eventually([&] { return screenSaver->linesStartingWith("unanswered Lock").size() == 2u; }));

  // The desktop goes as the program's does: the failures' route is closed,
  // then the services go.
  services->failures->close();
  services->power.reset();
  services->lock.reset();
  services->keys.reset();
  buses_.session->kill();
  ASSERT_TRUE(eventually([&] { return !services->buses->isConnected(DBusBus::session); }));
  // Whatever the bus thread had to do with the closing is done.
  services->buses->thread().run([] {});
  EXPECT_EQ(main.runUntilIdle(), 0u);
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(services->reported.empty());
}

TEST_F(SessionBusTest, PlayersThatComeAndGoByTheThousandArePublishedAndFollowedABoundedNumberOfTimes) {
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(player);
  auto keys = SessionMediaKeys::open(openBuses(), "/nonexistent");
  ASSERT_TRUE(eventually([&] {
    auto players = keys->players();
    return players.size() == 1u && players.front().playing;
  }));
  const auto before = keys->publications();

  // Another peer owns and drops 2,000 player names, 10,000 changes in all.
  // A name stands on the bus no longer than from the call that takes it to
  // the answer to the one that drops it; only a pause of this thread's own
  // between the two can make that an interval.
  auto churn = DBusConnection::connect(buses_.session->address());
  ASSERT_TRUE(churn) << churn.error().sentence("The session bus", "take a connection");
  constexpr int events = 10'000;
  constexpr int names = 2'000;
  std::uint64_t standing = 0;
  std::chrono::steady_clock::duration longest{};
  const auto started = std::chrono::steady_clock::now();
  for (int event = 0; event < events; event += 2) {
    const std::string name = "org.mpris.MediaPlayer2.churn" + std::to_string((event / 2) % names);
    const auto taken = std::chrono::steady_clock::now();
    for (const char *member : {"RequestName", "ReleaseName"}) {
      GVariant *parameters = std::string_view(member) == "RequestName" ? g_variant_new("(su)", name.c_str(), 4u)
                                                                       : g_variant_new("(s)", name.c_str());
      GVariant *reply = g_dbus_connection_call_sync((*churn)->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", member, parameters, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
      ASSERT_TRUE(reply) << member << " " << name;
      g_variant_unref(reply);
    }
    const auto stood = std::chrono::steady_clock::now() - taken;
    longest = std::max(longest, stood);
    if (stood >= SessionMediaKeys::publishInterval)
      ++standing;
  }
  // Once the last change is in, the copy settles on the one real player.
  ASSERT_TRUE(eventually([&] {
    auto players = keys->players();
    return players.size() == 1u && players.front().name == "org.mpris.MediaPlayer2.player";
  })) << "published:" << playerNames(keys->players());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsedText = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
  const auto published = keys->publications() - before;
  // At most one publication an interval, however many changes came.
  EXPECT_LE(published, 2u + static_cast<std::uint64_t>(elapsed / SessionMediaKeys::publishInterval))
      << "publications in " << elapsedText;
  EXPECT_LT(published, static_cast<std::uint64_t>(events / 20)) << "publications in " << elapsedText;
  // The flood paused following the names: the changes taken (each
  // dispatched once) were at most a flood's worth between two
  // publications, and far fewer than the churn made. A status is asked of
  // the one real player, and of a churned name only if it stood through an
  // interval on the bus, which none does on a machine that is not starved.
  const auto counts = keys->counts();
  const std::string seen = std::to_string(counts.nameChanges) + " name changes taken, " +
                           std::to_string(counts.pauses) + " pauses, " + std::to_string(published) +
                           " publications in " + elapsedText + "; " + std::to_string(counts.statusQuestions) +
                           " status questions, " + std::to_string(counts.statusQuestionsToGoneNames) +
                           " of them to a name gone by then; " + std::to_string(standing) +
                           " churned names stood an interval, the longest " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) +
                           " ms";
  EXPECT_GE(counts.pauses, 1u) << seen;
  EXPECT_LE(counts.nameChanges, (published + 1) * (SessionMediaKeys::floodChanges + 1)) << seen;
  EXPECT_LT(counts.nameChanges, static_cast<std::uint64_t>(events / 2)) << seen;
  EXPECT_LE(counts.statusQuestionsToGoneNames, standing) << seen;
  EXPECT_GE(counts.statusQuestions, 1u) << seen;
  EXPECT_LE(counts.statusQuestions, 1u + standing) << seen;
  // The player that plays kept the keys throughout.
  auto pressed = keys->press(MediaKey::nextTrack);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(player->waitForLine([](auto &line) { return line == "player Next"; }));
}

// A name that comes and goes at once is not asked of, even where the host
// reads of its going only after its own interval has passed: its clock
// then runs ahead of what the bus has told it.
TEST_F(SessionBusTest, ANameWhoseGoingTheHostReadsLateIsNotAskedItsStatus) {
  auto player = start(*buses_.session, TestDBusRole::mprisPlayer, "player", "Playing");
  ASSERT_TRUE(player);
  auto buses = openBuses();
  auto keys = SessionMediaKeys::open(buses, "/nonexistent");
  ASSERT_TRUE(eventually([&] {
    auto players = keys->players();
    return players.size() == 1u && players.front().playing;
  })) << "published:" << playerNames(keys->players());
  GDBusConnection *reader = nullptr;
  buses->thread().run([&] { reader = buses->session()->get(); });
  const std::string brief = "org.mpris.MediaPlayer2.brief";
  HeldGoing held(reader, brief);
  const auto before = keys->publications();

  // The name is taken and dropped at once; the host hears it come, and
  // its going waits in the reader.
  auto peer = DBusConnection::connect(buses_.session->address());
  ASSERT_TRUE(peer) << peer.error().sentence("The session bus", "take a connection");
  GVariant *taken = g_dbus_connection_call_sync((*peer)->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", brief.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  ASSERT_TRUE(taken);
  g_variant_unref(taken);
  // Not waited for: the reader that would bring the answer is held.
  g_dbus_connection_call((*peer)->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", brief.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
                         nullptr, nullptr, nullptr);
  // Published with the name, and an interval later with no change heard.
  const bool twice = eventually([&] { return held.holding() && keys->publications() >= before + 2; });
  const bool holding = held.holding();
  held.release();
  ASSERT_TRUE(twice) << (holding ? "" : "the going never came; ") << keys->publications() - before
                     << " publications since the name came";
  ASSERT_TRUE(eventually([&] { return keys->players().size() == 1u; }))
      << "published:" << playerNames(keys->players());
  const auto counts = keys->counts();
  EXPECT_EQ(counts.statusQuestions, 1u) << "status questions, the real player's and the brief name's";
  EXPECT_EQ(counts.statusQuestionsToGoneNames, 0u);
}


// The desktop opened as the user's process count runs out: the threads of
// its own that the display's connection and the buses need are refused.
// The display is there and cannot be served (the program ends its start
// for that); the buses are away for the run, each service on them saying
// the system refused a thread; nothing falls over, and the desktop goes
// quietly.
TEST(ThreadRefusedDesktop, TheDisplayIsRefusedAndTheBusesServicesSaySoInTheirLines) {
  if (!vesk::testing::inChildRefusingThreads(
          "ThreadRefusedDesktop.TheDisplayIsRefusedAndTheBusesServicesSaySoInTheirLines"))
    return;
  auto buses = SessionBuses::start({.logind = true});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  auto display = testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  core::ManualExecutor main;
  vesk::testing::TemporaryDirectory noBacklight;
  std::unique_ptr<LinuxDesktop> desktop;
  {
    vesk::testing::RefusedThreads refused;
    desktop = LinuxDesktop::open(main, (*display)->displayName(), buses->addresses(), noBacklight.path());
  }
  const std::string why = core::ThreadRefused{EAGAIN}.message();
  ASSERT_TRUE(desktop->displayRefused());
  EXPECT_EQ(*desktop->displayRefused(), core::ThreadRefused{EAGAIN});
  std::map<std::string, std::string> lines;
  for (const auto &status : desktop->serviceStatus())
    lines[status.service] = status.line();
  EXPECT_EQ(lines["Input"], "Input: unavailable (cannot serve display " + (*display)->displayName() + ": " + why + ")");
  EXPECT_EQ(lines["Keep Awake"], "Keep Awake: unavailable (no logind (" + why + "), no screensaver (" + why + "))");
  EXPECT_EQ(lines["Media keys"], "Media keys: unavailable (" + why + ")");
  EXPECT_EQ(lines["Lock screen"], "Lock screen: unavailable (" + why + " and " + why + ")");
  // What a control asks of a refused bus is answered at once, with why.
  auto locked = desktop->performCommand(DesktopCommand::lockScreen);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, DesktopRefusalKind::unavailable);
  EXPECT_NE(locked.error().detail.find(why), std::string::npos) << locked.error().detail;
  desktop.reset();
  main.runUntilIdle();
}

} // namespace
} // namespace vesk::platform
