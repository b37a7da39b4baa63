// Input through GNOME's remote-desktop service, against a stand-in for it
// on a bus of the test's own that records every call: a session is made at
// the first input and carries each event as the service's calls, after the
// warm-up, which goes a call at a time; it ends after the idle bound and
// with the host; the user's end refuses input until a new press or motion
// begins; a call refused or left unanswered gives the session back,
// answers what waited with its cause and makes input unavailable until a
// session starts again, the next not before its spacing, counted on the
// input's clock; a motion waits while the last is unanswered, and the
// newer ones are added to it; the keyboard's grace is given only where it
// came during the wait; the compositor's leaving is not the user's end; a
// session granted too late is stopped. On mutter itself, headless, the input
// reaches a Wayland window, and on a seat without a keyboard the first key
// of each session reaches it too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "core/Executor.h"
#include "platform/input/GnomeRemoteDesktopInput.h"
#include "platform/input/X11SeatKeyboard.h"
#include "platform/testing/GnomeWaylandSession.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/x11/XcbConnection.h"
#include "test_support/EnvironmentVariable.h"

namespace vesk::platform {
namespace {

using testing::eventually;
using testing::PrivateDBus;
using testing::TestDBusAnswer;
using testing::TestDBusRole;
using testing::TestDBusService;
using namespace std::chrono_literals;

// The input's clock, moved by the test alone and read on the bus thread
// too.
class TestClock {
public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  TestClock &operator+=(std::chrono::steady_clock::duration step) {
    ticks_ += step.count();
    return *this;
  }

private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

class GnomeRemoteDesktopInputTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto bus = PrivateDBus::start();
    if (!bus)
      GTEST_SKIP() << bus.error();
    bus_ = std::move(*bus);
    auto service = bus_->startService(TestDBusRole::remoteDesktop);
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    DBusBusAddresses addresses;
    addresses.session = bus_->address();
    buses_ = DBusBuses::open(addresses);
  }

  std::shared_ptr<GnomeRemoteDesktopInput> open(GnomeRemoteDesktopOptions options = {}) {
    options.onChange = [changes = changes_] { ++*changes; };
    options.now = [clock = clock_] { return clock->now(); };
    auto input = GnomeRemoteDesktopInput::open(buses_, main_, options);
    EXPECT_TRUE(input) << "the service was not found on the bus";
    return input;
  }

  // The calls recorded so far, "ready" left out.
  std::vector<std::string> calls() const {
    auto lines = service_->lines();
    if (!lines.empty() && lines.front() == "ready")
      lines.erase(lines.begin());
    return lines;
  }
  bool recorded(const std::string &line) const {
    return service_->waitForLine([&](const std::string &seen) { return seen == line; });
  }
  // The desktop's answer to what was posted so far, once it came.
  std::optional<DesktopAnswer> posted(InputEventService &input) {
    auto answer = std::make_shared<std::optional<DesktopAnswer>>();
    input.awaitPosted([answer](DesktopAnswer given) { *answer = std::move(given); });
    eventually([&] {
      main_.runUntilIdle();
      return answer->has_value();
    });
    return *answer;
  }
  static bool done(const std::optional<DesktopAnswer> &answer) { return answer && *answer; }
  // Returns once the service took every call the input sent before: a call
  // of its own control object on the input's connection, which the
  // service answers after them.
  void serviceTookTheCallsSent() {
    buses_->thread().run([this] {
      auto *bus = buses_->session();
      ASSERT_TRUE(bus);
      EXPECT_TRUE(bus->callNow({std::string(GnomeRemoteDesktopInput::serviceName), "/org/vesk/TestControl",
                                "org.vesk.TestControl", "Refuse"},
                               g_variant_new("(sb)", "nothing", FALSE)));
    });
  }
  bool wasRecorded(const std::string &line) const {
    for (const auto &seen : calls())
      if (seen == line)
        return true;
    return false;
  }

  static void press(InputEventService &input, std::uint16_t keyCode, std::uint64_t flags = 0, bool repeat = false) {
    auto down = input.createKeyboardEvent(std::nullopt, keyCode, true);
    ASSERT_TRUE(down);
    down->flags = flags;
    if (repeat)
      down->fields[eventFields::keyboardAutorepeat] = 1;
    input.postToSystem(*down);
    auto up = input.createKeyboardEvent(std::nullopt, keyCode, false);
    ASSERT_TRUE(up);
    input.postToSystem(*up);
  }

  std::unique_ptr<PrivateDBus> bus_;
  std::unique_ptr<TestDBusService> service_;
  std::shared_ptr<DBusBuses> buses_;
  core::ManualExecutor main_;
  std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(GnomeRemoteDesktopInputTest, TheFirstInputMakesOneSessionThatCarriesEveryEventAsTheServicesCalls) {
  auto input = open();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->reachesWindows());
  EXPECT_EQ(input->unavailableReason(), std::nullopt);
  EXPECT_EQ(input->sessionsMade(), 0u);

  struct Case {
    const char *what;
    std::function<void(InputEventService &)> post;
    std::vector<std::string> calls;
  };
  auto mouse = [](MouseEventType type) {
    return [type](InputEventService &events) {
      auto event = events.createMouseEvent(std::nullopt, type, {500, 400}, 0);
      ASSERT_TRUE(event);
      events.postToSystem(*event);
    };
  };
  const Case cases[] = {
      {"Return", [](InputEventService &events) { press(events, 36); },
       {"NotifyKeyboardKeysym 1 65293 true", "NotifyKeyboardKeysym 1 65293 false"}},
      {"Command-V as Control-V",
       [](InputEventService &events) { press(events, 9, eventFlags::command); },
       {"NotifyKeyboardKeysym 1 65507 true", "NotifyKeyboardKeysym 1 118 true", "NotifyKeyboardKeysym 1 65507 false",
        "NotifyKeyboardKeysym 1 118 false"}},
      {"Shift-Insert", [](InputEventService &events) { press(events, 114, eventFlags::shift); },
       {"NotifyKeyboardKeysym 1 65505 true", "NotifyKeyboardKeysym 1 65379 true", "NotifyKeyboardKeysym 1 65505 false",
        "NotifyKeyboardKeysym 1 65379 false"}},
      {"Escape", [](InputEventService &events) { press(events, 53); },
       {"NotifyKeyboardKeysym 1 65307 true", "NotifyKeyboardKeysym 1 65307 false"}},
      {"a held left arrow's repeat",
       [](InputEventService &events) { press(events, 123, 0, true); },
       {"NotifyKeyboardKeysym 1 65361 false", "NotifyKeyboardKeysym 1 65361 true",
        "NotifyKeyboardKeysym 1 65361 false"}},
      {"a motion by deltas, unclamped",
       [](InputEventService &events) {
         auto motion = events.createPointerMotionEvent(std::nullopt, 3.5, -2);
         ASSERT_TRUE(motion);
         events.postToSystem(*motion);
         auto far = events.createPointerMotionEvent(std::nullopt, -30000, 0);
         ASSERT_TRUE(far);
         events.postToSystem(*far);
       },
       {"NotifyPointerMotionRelative 1 3.5 -2", "NotifyPointerMotionRelative 1 -30000 0"}},
      {"a left click where the pointer is",
       [&](InputEventService &events) {
         mouse(MouseEventType::leftMouseDown)(events);
         mouse(MouseEventType::leftMouseUp)(events);
       },
       {"NotifyPointerButton 1 272 true", "NotifyPointerButton 1 272 false"}},
      {"a right click",
       [&](InputEventService &events) {
         mouse(MouseEventType::rightMouseDown)(events);
         mouse(MouseEventType::rightMouseUp)(events);
       },
       {"NotifyPointerButton 1 273 true", "NotifyPointerButton 1 273 false"}},
      {"a continuous scroll up by 22 pixels, finished once it pauses",
       [](InputEventService &events) {
         auto scroll = events.createScrollWheelEvent(std::nullopt, ScrollUnit::pixel, 2, 22, 0, 0);
         ASSERT_TRUE(scroll);
         events.postToSystem(*scroll);
       },
       {"NotifyPointerAxis 1 0 -22 8", "NotifyPointerAxis 1 0 0 9"}},
      {"three lines down and one right",
       [](InputEventService &events) {
         auto scroll = events.createScrollWheelEvent(std::nullopt, ScrollUnit::line, 2, -3, -1, 0);
         ASSERT_TRUE(scroll);
         events.postToSystem(*scroll);
       },
       {"NotifyPointerAxisDiscrete 1 0 3", "NotifyPointerAxisDiscrete 1 1 1"}},
  };
  std::vector<std::string> expected = {"CreateSession 1",
                                       "Start 1",
                                       "NotifyKeyboardKeysym 1 65505 true",
                                       "EnableClipboard 1",
                                       "NotifyKeyboardKeysym 1 65505 false",
                                       "NotifyPointerMotionRelative 1 0 0"};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    testCase.post(*input);
    expected.insert(expected.end(), testCase.calls.begin(), testCase.calls.end());
    ASSERT_TRUE(recorded(testCase.calls.back())) << ::testing::PrintToString(calls());
  }
  EXPECT_EQ(calls(), expected);
  EXPECT_TRUE(input->sessionStarted());
  EXPECT_EQ(input->sessionsMade(), 1u);

  // Nothing the service cannot make: an absolute move, a media key.
  EXPECT_FALSE(input->createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {1, 1}, 0));
  EXPECT_FALSE(input->createSystemDefinedEvent(8, (16 << 16) | 0x0A00, -1));
  // The pointer's location answers (none read here: the origin).
  auto where = input->createNullEvent(std::nullopt);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->location, (EventLocation{0, 0}));

  // The host's end gives the session back.
  input.reset();
  EXPECT_TRUE(recorded("stopped 1"));
}

// Waiting for what was posted when nothing was (a window already where a
// shortcut would put it) makes no session: GNOME would show its
// remote-control indicator for nothing. What was posted is still waited
// for, and once it was answered the next wait with nothing new is done at
// once again, also after the session ended idle.
TEST_F(GnomeRemoteDesktopInputTest, AWaitWithNothingPostedIsDoneAtOnceWithoutASession) {
  auto input = open({.idleBound = 200ms});
  ASSERT_TRUE(input);
  EXPECT_TRUE(done(posted(*input)));
  serviceTookTheCallsSent();
  EXPECT_TRUE(service_->linesStartingWith("CreateSession").empty()) << ::testing::PrintToString(calls());
  EXPECT_EQ(input->sessionsMade(), 0u);

  press(*input, 36);
  EXPECT_TRUE(done(posted(*input)));
  EXPECT_TRUE(wasRecorded("NotifyKeyboardKeysym 1 65293 false"));
  EXPECT_TRUE(done(posted(*input)));
  ASSERT_TRUE(recorded("stopped 1"));
  EXPECT_TRUE(done(posted(*input)));
  serviceTookTheCallsSent();
  EXPECT_EQ(service_->linesStartingWith("CreateSession").size(), 1u) << ::testing::PrintToString(calls());
}

TEST_F(GnomeRemoteDesktopInputTest, AnIdleSessionEndsAndTheNextInputMakesAnother) {
  auto input = open({.idleBound = 100ms});
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(recorded("NotifyKeyboardKeysym 1 65293 false"));
  ASSERT_TRUE(recorded("stopped 1"));
  EXPECT_TRUE(eventually([&] { return !input->sessionStarted(); }));
  // Not the user's end: the next input is taken at once.
  EXPECT_EQ(input->unavailableReason(), std::nullopt);
  press(*input, 53);
  EXPECT_TRUE(recorded("NotifyKeyboardKeysym 2 65307 false"));
  EXPECT_EQ(changes_->load(), 0);
}

TEST_F(GnomeRemoteDesktopInputTest, TheUsersEndIsToldOnceAndInputWaitsForANewPressOrMotion) {
  auto input = open({.newInteractionGap = 500ms});
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(recorded("NotifyKeyboardKeysym 1 65293 false"));
  // The right arrow held, as the joystick's arrow mode holds it.
  auto arrow = input->createKeyboardEvent(std::nullopt, 124, true);
  ASSERT_TRUE(arrow);
  input->postToSystem(*arrow);

  ASSERT_TRUE(service_->closeSessions());
  ASSERT_TRUE(eventually([&] { return input->unavailableReason().has_value(); }));
  EXPECT_EQ(*input->unavailableReason(), std::string(GnomeRemoteDesktopInput::endedByUser));
  EXPECT_TRUE(input->reachesWindows()) << "the input itself is refused, not its windows";
  EXPECT_TRUE(eventually([&] { return changes_->load() >= 1; }));
  EXPECT_FALSE(input->sessionStarted());

  // The joystick and the arrow still held: their input keeps coming within
  // the gap, and is refused each time.
  for (int tick = 1; tick <= 4; ++tick) {
    *clock_ += 200ms;
    EXPECT_FALSE(input->createPointerMotionEvent(std::nullopt, 4, 0)) << "tick " << tick;
    *clock_ += 200ms;
    EXPECT_FALSE(input->createKeyboardEvent(std::nullopt, 124, true)) << "the arrow's repeat, tick " << tick;
  }
  EXPECT_EQ(changes_->load(), 1) << "the end is told once";

  // A press begins again at once, though the joystick's input came just
  // before it: a user pressing again and again is never kept out.
  *clock_ += 100ms;
  press(*input, 36);
  EXPECT_TRUE(recorded("NotifyKeyboardKeysym 2 65293 false"));
  EXPECT_EQ(input->unavailableReason(), std::nullopt);
  EXPECT_TRUE(input->reachesWindows());
  EXPECT_EQ(changes_->load(), 2);

  // Ended again: the joystick's motion begins again after half a second of
  // quiet, not before.
  ASSERT_TRUE(service_->closeSessions());
  ASSERT_TRUE(eventually([&] { return input->unavailableReason().has_value(); }));
  *clock_ += 100ms;
  EXPECT_FALSE(input->createPointerMotionEvent(std::nullopt, 4, 0));
  *clock_ += 600ms;
  auto motion = input->createPointerMotionEvent(std::nullopt, 4, 0);
  ASSERT_TRUE(motion);
  input->postToSystem(*motion);
  EXPECT_TRUE(recorded("NotifyPointerMotionRelative 3 4 0"));
  EXPECT_FALSE(wasRecorded("CreateSession 4"));
}

// A compositor that goes closes its sessions as it leaves the bus: that
// end is the compositor's, said as the service leaving, and its next
// instance takes the joystick's motion at once, without waiting for a new
// press.
TEST_F(GnomeRemoteDesktopInputTest, TheCompositorsEndIsSaidAsTheServiceLeavingTheBus) {
  auto input = open();
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(done(posted(*input)));
  ASSERT_TRUE(service_->closeSessions());
  service_->end();
  const std::string left = "GNOME's remote-desktop service (org.gnome.Mutter.RemoteDesktop) left the session bus";
  ASSERT_TRUE(eventually([&] { return input->unavailableReason() == left; }));
  EXPECT_FALSE(input->reachesWindows());

  auto again = bus_->startService(TestDBusRole::remoteDesktop);
  ASSERT_TRUE(again) << again.error();
  service_ = std::move(*again);
  EXPECT_TRUE(eventually([&] { return !input->unavailableReason(); })) << input->unavailableReason().value_or("");
  auto motion = input->createPointerMotionEvent(std::nullopt, 4, 0);
  ASSERT_TRUE(motion) << "the motion waited for a new press";
  input->postToSystem(*motion);
  EXPECT_TRUE(recorded("NotifyPointerMotionRelative 1 4 0"));
}

// A service that never answers the input, refuses it, or answers the
// making of a session wrongly: nothing is answered done, the session is
// given back, and input is unavailable for that cause until a session
// starts again.
TEST_F(GnomeRemoteDesktopInputTest, InputTheServiceRefusesOrLeavesUnansweredIsNotDoneAndMakesInputUnavailable) {
  struct Case {
    const char *what;
    const char *method;
    TestDBusAnswer answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"never answers", "NotifyKeyboardKeysym", TestDBusAnswer::neverAnswers,
       "GNOME's remote-desktop service did not answer within 200 ms"},
      {"refuses", "NotifyKeyboardKeysym", TestDBusAnswer::refuses,
       "GNOME's remote-desktop service refused the input: NotifyKeyboardKeysym refused by the test"},
      {"answers wrongly", "CreateSession", TestDBusAnswer::wrongType,
       "GNOME's remote-desktop service answered CreateSession with a reply of another type"},
  };
  int told = 0;
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto input = open({.callBound = 200ms, .retrySpacing = 100ms});
    ASSERT_TRUE(input);
    ASSERT_TRUE(service_->answer(testCase.method, testCase.answer));
    press(*input, 36);
    const auto answer = posted(*input);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << "answered done";
    EXPECT_EQ(answer->error().kind, DesktopRefusalKind::unavailable);
    EXPECT_EQ(answer->error().detail, "Input is not available: " + testCase.sentence);
    EXPECT_EQ(input->unavailableReason(), testCase.sentence);
    EXPECT_TRUE(input->reachesWindows()) << "the next press tries again";
    EXPECT_TRUE(eventually([&] { return changes_->load() == told + 1; }));
    EXPECT_FALSE(input->sessionStarted());

    // Back once a session starts again.
    ASSERT_TRUE(service_->answer(testCase.method, TestDBusAnswer::answers));
    ASSERT_TRUE(eventually([&] {
      *clock_ += 100ms;
      press(*input, 53);
      return done(posted(*input));
    }));
    EXPECT_EQ(input->unavailableReason(), std::nullopt);
    EXPECT_TRUE(input->sessionStarted());
    EXPECT_EQ(changes_->load(), told + 2);
    told += 2;
  }
}

// A service that refuses every input: the next session waits for the
// spacing after the failure, and the presses meanwhile are refused for its
// cause (the host once made hundreds of sessions in seconds).
TEST_F(GnomeRemoteDesktopInputTest, AfterAFailedSessionTheNextWaitsItsSpacingAndPressesMeanwhileAreRefused) {
  auto input = open({.retrySpacing = 60'000ms});
  ASSERT_TRUE(input);
  for (const char *method : {"NotifyKeyboardKeysym", "NotifyPointerButton", "NotifyPointerMotionRelative"})
    ASSERT_TRUE(service_->answer(method, TestDBusAnswer::refuses));
  for (int presses = 0; presses < 20; ++presses) {
    press(*input, 36);
    const auto answer = posted(*input);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << "press " << presses;
    EXPECT_EQ(answer->error().detail,
              "Input is not available: GNOME's remote-desktop service refused the input: NotifyKeyboardKeysym refused "
              "by the test");
  }
  EXPECT_EQ(service_->linesStartingWith("CreateSession").size(), 1u) << ::testing::PrintToString(calls());
  EXPECT_TRUE(recorded("stopped 1"));
}

// The spacing after failures counts on the input's clock: the next session
// is made once it has passed, not a moment before, and it doubles with
// each failure in a row up to its longest.
TEST_F(GnomeRemoteDesktopInputTest, TheSpacingAfterFailuresDoublesOnTheInputsClockUpToItsLongest) {
  auto input = open({.retrySpacing = 4'000ms});
  ASSERT_TRUE(input);
  ASSERT_TRUE(service_->answer("NotifyKeyboardKeysym", TestDBusAnswer::refuses));
  auto pressRefused = [&] {
    press(*input, 36);
    const auto answer = posted(*input);
    return answer && !*answer;
  };
  auto sessions = [&] { return service_->linesStartingWith("CreateSession").size(); };
  ASSERT_TRUE(pressRefused());
  ASSERT_EQ(sessions(), 1u);
  for (const auto spacing : {4'000ms, 8'000ms, 8'000ms}) {
    SCOPED_TRACE(::testing::PrintToString(spacing.count()));
    const auto made = sessions();
    *clock_ += spacing - 1ms;
    ASSERT_TRUE(pressRefused());
    EXPECT_EQ(sessions(), made) << "made before its spacing";
    *clock_ += 1ms;
    ASSERT_TRUE(pressRefused());
    EXPECT_EQ(sessions(), made + 1) << "not made once its spacing passed";
  }
}

// Mutter refuses the release of a button pressed in an earlier session
// ("Invalid button event"): the button is up all the same, the release is
// done, and the session goes on. The first session ends idle while the
// button is down; the bound is long enough that the second is still there
// for the key after the release, however slow the machine.
TEST_F(GnomeRemoteDesktopInputTest, ARefusedReleaseOfAnEarlierSessionsButtonIsDoneAndKeepsTheSession) {
  auto input = open({.idleBound = 2s});
  ASSERT_TRUE(input);
  auto down = input->createMouseEvent(std::nullopt, MouseEventType::leftMouseDown, {}, 0);
  ASSERT_TRUE(down);
  input->postToSystem(*down);
  ASSERT_TRUE(recorded("NotifyPointerButton 1 272 true"));
  ASSERT_TRUE(recorded("stopped 1"));
  auto up = input->createMouseEvent(std::nullopt, MouseEventType::leftMouseUp, {}, 0);
  ASSERT_TRUE(up);
  input->postToSystem(*up);
  const auto answer = posted(*input);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer) << answer->error().detail;
  EXPECT_TRUE(wasRecorded("refused NotifyPointerButton 2 272 false"));
  EXPECT_EQ(input->unavailableReason(), std::nullopt);
  press(*input, 36);
  EXPECT_TRUE(recorded("NotifyKeyboardKeysym 2 65293 false"));
  EXPECT_EQ(changes_->load(), 0);
}

// The release of a button this session pressed is the service's to take:
// its refusal is a failure like any other, not a button that was up.
TEST_F(GnomeRemoteDesktopInputTest, ARefusedReleaseOfAButtonThisSessionPressedFails) {
  auto input = open({.retrySpacing = 100ms});
  ASSERT_TRUE(input);
  auto down = input->createMouseEvent(std::nullopt, MouseEventType::leftMouseDown, {}, 0);
  ASSERT_TRUE(down);
  input->postToSystem(*down);
  ASSERT_TRUE(done(posted(*input)));
  ASSERT_TRUE(service_->answer("NotifyPointerButton", TestDBusAnswer::refuses));
  auto up = input->createMouseEvent(std::nullopt, MouseEventType::leftMouseUp, {}, 0);
  ASSERT_TRUE(up);
  input->postToSystem(*up);
  const auto answer = posted(*input);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer) << "a refused release was answered done";
  const std::string why =
      "GNOME's remote-desktop service refused the input: NotifyPointerButton refused by the test";
  EXPECT_EQ(answer->error().detail, "Input is not available: " + why);
  EXPECT_EQ(input->unavailableReason(), why);
  EXPECT_TRUE(recorded("stopped 1"));
}

// A key's answer waits for the service's: not done while it holds the
// call.
TEST_F(GnomeRemoteDesktopInputTest, AKeyIsDoneOnlyOnceTheServiceAnsweredIt) {
  auto input = open({.callBound = 60'000ms});
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(done(posted(*input)));
  ASSERT_TRUE(service_->answer("NotifyKeyboardKeysym", TestDBusAnswer::answersLate));
  press(*input, 53);
  auto answer = std::make_shared<std::optional<DesktopAnswer>>();
  input->awaitPosted([answer](DesktopAnswer given) { *answer = std::move(given); });
  ASSERT_TRUE(service_->waitForLine([](const std::string &line) { return line == "held NotifyKeyboardKeysym"; }));
  main_.runUntilIdle();
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(service_->answer("NotifyKeyboardKeysym", TestDBusAnswer::answers));
  EXPECT_TRUE(eventually([&] {
    main_.runUntilIdle();
    return answer->has_value();
  }));
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE(**answer);
  EXPECT_TRUE(wasRecorded("NotifyKeyboardKeysym 1 65307 false"));
}

// A compositor that stalls with a motion unanswered gets, when it resumes,
// one motion for all those made meanwhile, no longer than the newest.
TEST_F(GnomeRemoteDesktopInputTest, MotionsMadeWhileTheServiceStallsAreOneNoLongerThanTheNewest) {
  auto input = open({.callBound = 60'000ms});
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(done(posted(*input)));
  ASSERT_TRUE(service_->answer("NotifyPointerMotionRelative", TestDBusAnswer::answersLate));
  for (int step = 1; step <= 100; ++step) {
    auto motion = input->createPointerMotionEvent(std::nullopt, step, 0);
    ASSERT_TRUE(motion);
    input->postToSystem(*motion);
  }
  ASSERT_TRUE(service_->waitForLine([](const std::string &line) { return line == "held NotifyPointerMotionRelative"; }));
  // Every motion has reached the session.
  buses_->thread().run([] {});
  ASSERT_TRUE(service_->answer("NotifyPointerMotionRelative", TestDBusAnswer::answers));
  ASSERT_TRUE(recorded("NotifyPointerMotionRelative 1 100 0"));
  press(*input, 53);
  ASSERT_TRUE(recorded("NotifyKeyboardKeysym 1 65307 false"));
  std::vector<std::string> motions;
  for (const auto &line : calls())
    if (line.find("NotifyPointerMotionRelative") != std::string::npos)
      motions.push_back(line);
  EXPECT_EQ(motions, (std::vector<std::string>{"NotifyPointerMotionRelative 1 0 0", "held NotifyPointerMotionRelative",
                                               "NotifyPointerMotionRelative 1 1 0",
                                               "NotifyPointerMotionRelative 1 100 0"}));
}

// A held joystick against a compositor that answers more slowly than it
// ticks: the motions made while one is unanswered wait as one that
// carries their sum, so that no distance is lost, and a sum beyond one
// late tick's reach is held to it along its direction.
TEST_F(GnomeRemoteDesktopInputTest, MotionsMadeWhileOneIsUnansweredWaitAsOneThatCarriesTheirSum) {
  auto input = open({.callBound = 60'000ms});
  ASSERT_TRUE(input);
  press(*input, 36);
  ASSERT_TRUE(done(posted(*input)));
  struct Case {
    const char *what;
    std::vector<std::pair<double, double>> meanwhile;
    std::string sent;
  };
  const Case cases[] = {
      {"a held joystick's ticks", {{13.5, 0}, {13.5, 0}, {13.5, -1}}, "40.5 -1"},
      {"a diagonal", {{3, 4}, {-1, 4}}, "2 8"},
      {"beyond a late tick's reach", {{15, 20}, {15, 20}, {15, 20}}, "25.2 33.6"},
  };
  std::vector<std::string> expected = {"NotifyPointerMotionRelative 1 0 0"};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const auto held = service_->linesStartingWith("held NotifyPointerMotionRelative").size();
    ASSERT_TRUE(service_->answer("NotifyPointerMotionRelative", TestDBusAnswer::answersLate));
    auto first = input->createPointerMotionEvent(std::nullopt, 1, 0);
    ASSERT_TRUE(first);
    input->postToSystem(*first);
    ASSERT_TRUE(eventually(
        [&] { return service_->linesStartingWith("held NotifyPointerMotionRelative").size() == held + 1; }));
    for (const auto &[dx, dy] : testCase.meanwhile) {
      auto motion = input->createPointerMotionEvent(std::nullopt, dx, dy);
      ASSERT_TRUE(motion);
      input->postToSystem(*motion);
    }
    // Every motion has reached the session.
    buses_->thread().run([] {});
    ASSERT_TRUE(service_->answer("NotifyPointerMotionRelative", TestDBusAnswer::answers));
    ASSERT_TRUE(done(posted(*input)));
    expected.insert(expected.end(), {"held NotifyPointerMotionRelative", "NotifyPointerMotionRelative 1 1 0",
                                     "NotifyPointerMotionRelative 1 " + testCase.sent});
  }
  std::vector<std::string> motions;
  for (const auto &line : calls())
    if (line.find("NotifyPointerMotionRelative") != std::string::npos)
      motions.push_back(line);
  EXPECT_EQ(motions, expected);
}

// The warm-up goes a call at a time, each once the one before was
// answered, and the first key once the last was: on a seat without a
// keyboard, a key sent before the keyboard that the first call brings
// reached the windows is lost.
TEST_F(GnomeRemoteDesktopInputTest, TheWarmUpGoesACallAtATimeAndTheFirstKeyAfterItsAnswers) {
  auto input = open({.callBound = 60'000ms});
  ASSERT_TRUE(input);
  for (const char *method : {"NotifyKeyboardKeysym", "NotifyPointerMotionRelative"})
    ASSERT_TRUE(service_->answer(method, TestDBusAnswer::answersLate));
  press(*input, 36);
  ASSERT_TRUE(recorded("held NotifyKeyboardKeysym"));
  ASSERT_TRUE(recorded("EnableClipboard 1"));
  serviceTookTheCallsSent();
  EXPECT_EQ(service_->linesStartingWith("held ").size(), 1u) << ::testing::PrintToString(calls());
  ASSERT_TRUE(service_->answer("NotifyKeyboardKeysym", TestDBusAnswer::answers));
  ASSERT_TRUE(recorded("held NotifyPointerMotionRelative"));
  serviceTookTheCallsSent();
  EXPECT_FALSE(wasRecorded("NotifyKeyboardKeysym 1 65293 true")) << "the key went before the warm-up was answered";
  ASSERT_TRUE(service_->answer("NotifyPointerMotionRelative", TestDBusAnswer::answers));
  ASSERT_TRUE(recorded("NotifyKeyboardKeysym 1 65293 false"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"CreateSession 1", "Start 1", "held NotifyKeyboardKeysym",
                                               "EnableClipboard 1", "NotifyKeyboardKeysym 1 65505 true",
                                               "NotifyKeyboardKeysym 1 65505 false", "held NotifyPointerMotionRelative",
                                               "NotifyPointerMotionRelative 1 0 0", "NotifyKeyboardKeysym 1 65293 true",
                                               "NotifyKeyboardKeysym 1 65293 false"}));
  EXPECT_TRUE(input->sessionStarted());
}

// On a seat with a keyboard of its own the warm-up is the motion alone: a
// key would reach the focused window (an input method that switches on a
// lone Shift flipped at each session's first press). Where the seat has
// none, or that cannot be told, the Shift brings the keyboard the first
// key would otherwise be lost to.
TEST_F(GnomeRemoteDesktopInputTest, TheWarmUpPressesNoKeyOnASeatWithAKeyboardOfItsOwn) {
  struct Case {
    const char *what;
    std::function<bool()> seatHasKeyboard;
    std::vector<std::string> notified;
  };
  const std::vector<std::string> shiftFirst{"NotifyKeyboardKeysym 65505 true", "NotifyKeyboardKeysym 65505 false",
                                            "NotifyPointerMotionRelative 0 0", "NotifyKeyboardKeysym 65293 true",
                                            "NotifyKeyboardKeysym 65293 false"};
  const Case cases[] = {
      {"a keyboard of its own", [] { return true; },
       {"NotifyPointerMotionRelative 0 0", "NotifyKeyboardKeysym 65293 true", "NotifyKeyboardKeysym 65293 false"}},
      {"none", [] { return false; }, shiftFirst},
      {"cannot be told", nullptr, shiftFirst},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto input = open({.callBound = 60'000ms, .seatHasKeyboard = testCase.seatHasKeyboard});
    ASSERT_TRUE(input);
    const auto made = std::to_string(service_->linesStartingWith("CreateSession").size() + 1);
    press(*input, 36);
    ASSERT_TRUE(recorded("NotifyKeyboardKeysym " + made + " 65293 false"));
    // The session's calls, without its number.
    std::vector<std::string> notified;
    for (const auto &line : calls())
      if (line.starts_with("Notify") && line.find(" " + made + " ") != std::string::npos)
        notified.push_back(line.substr(0, line.find(' ')) + line.substr(line.find(' ') + made.size() + 1));
    EXPECT_EQ(notified, testCase.notified);
  }
}

// The seat's keyboard as a desktop tells of it: who waits for it, each
// until its subscription goes.
struct TestSeatKeyboard {
  std::mutex lock;
  std::size_t asked = 0;
  std::vector<std::pair<std::size_t, std::function<void(bool)>>> waiting;
  // Answers every waiter at once, with `came`, instead of keeping it.
  std::optional<bool> answersAtOnce;

  std::size_t askedSoFar() {
    std::lock_guard guard(lock);
    return asked;
  }
  std::size_t kept() {
    std::lock_guard guard(lock);
    return waiting.size();
  }
  // The input's option, on this keyboard.
  static auto arrival(std::shared_ptr<TestSeatKeyboard> keyboard) {
    return [keyboard](std::function<void(bool)> arrived) {
      std::unique_lock guard(keyboard->lock);
      const auto number = ++keyboard->asked;
      if (keyboard->answersAtOnce) {
        const bool came = *keyboard->answersAtOnce;
        guard.unlock();
        arrived(came);
        return Subscription();
      }
      keyboard->waiting.emplace_back(number, std::move(arrived));
      return Subscription([weak = std::weak_ptr<TestSeatKeyboard>(keyboard), number] {
        if (auto kept = weak.lock()) {
          std::lock_guard keptGuard(kept->lock);
          std::erase_if(kept->waiting, [number](const auto &waiter) { return waiter.first == number; });
        }
      });
    };
  }
};

// Where the desktop tells when the seat's keyboard reached the windows
// (XWayland's keyboard device), the first key also waits for it after the
// warm-up's answers; where it never comes, for its bound, after which
// nothing waits for it any more (a seat that never shows one would gather
// a waiter per session).
TEST_F(GnomeRemoteDesktopInputTest, TheFirstKeyWaitsForTheSeatsKeyboardAtMostItsBound) {
  auto keyboard = std::make_shared<TestSeatKeyboard>();
  {
    auto input = open({.callBound = 60'000ms,
                       .keyboardArrival = TestSeatKeyboard::arrival(keyboard),
                       .keyboardBound = 60'000ms});
    ASSERT_TRUE(input);
    press(*input, 36);
    ASSERT_TRUE(recorded("NotifyPointerMotionRelative 1 0 0"));
    ASSERT_TRUE(eventually([&] { return keyboard->askedSoFar() == 1; })) << "asked once the warm-up was answered";
    serviceTookTheCallsSent();
    EXPECT_FALSE(wasRecorded("NotifyKeyboardKeysym 1 65293 true")) << "the key went before the keyboard came";
    EXPECT_FALSE(input->sessionStarted());
    std::function<void(bool)> arrived;
    {
      std::lock_guard guard(keyboard->lock);
      arrived = keyboard->waiting.front().second;
      keyboard->waiting.clear();
    }
    arrived(true);
    EXPECT_TRUE(recorded("NotifyKeyboardKeysym 1 65293 false"));
    EXPECT_TRUE(input->sessionStarted());
  }
  // A keyboard that never comes.
  auto input = open({.callBound = 60'000ms,
                     .keyboardArrival = TestSeatKeyboard::arrival(keyboard),
                     .keyboardBound = 200ms});
  ASSERT_TRUE(input);
  press(*input, 53);
  EXPECT_TRUE(recorded("NotifyKeyboardKeysym 2 65307 false"));
  EXPECT_EQ(keyboard->askedSoFar(), 2u);
  EXPECT_EQ(keyboard->kept(), 0u) << "a waiter was kept past its bound";
}

// The seat's windows are given their grace only for a keyboard that came
// while the session waited for it: one that was there from the start (a
// machine with a keyboard) lets the first key go at once.
TEST_F(GnomeRemoteDesktopInputTest, TheKeyboardsGraceIsGivenOnlyWhereTheKeyboardCameDuringTheWait) {
  struct Case {
    const char *what;
    bool came;
    bool keyGoesAtOnce;
  };
  const Case cases[] = {
      {"there from the start", false, true},
      {"came during the wait", true, false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto keyboard = std::make_shared<TestSeatKeyboard>();
    keyboard->answersAtOnce = testCase.came;
    auto input = open({.callBound = 60'000ms,
                       .keyboardArrival = TestSeatKeyboard::arrival(keyboard),
                       .keyboardBound = 60'000ms,
                       .keyboardGrace = 600'000ms});
    ASSERT_TRUE(input);
    const auto made = service_->linesStartingWith("CreateSession").size() + 1;
    const auto key = "NotifyKeyboardKeysym " + std::to_string(made) + " 65293 false";
    press(*input, 36);
    ASSERT_TRUE(recorded("NotifyPointerMotionRelative " + std::to_string(made) + " 0 0"));
    ASSERT_TRUE(eventually([&] { return keyboard->askedSoFar() == 1; }));
    if (testCase.keyGoesAtOnce) {
      EXPECT_TRUE(recorded(key));
      EXPECT_TRUE(input->sessionStarted());
    } else {
      // The keyboard's answer has reached the session, and the service
      // took whatever it sent.
      buses_->thread().run([] {});
      serviceTookTheCallsSent();
      EXPECT_FALSE(wasRecorded(key)) << "the key went within the grace";
      EXPECT_FALSE(input->sessionStarted());
    }
  }
}

TEST_F(GnomeRemoteDesktopInputTest, ASessionGrantedAfterTheHostGaveUpIsStoppedAndNeverStarted) {
  auto input = open({.callBound = 100ms, .retrySpacing = 100ms});
  ASSERT_TRUE(input);
  ASSERT_TRUE(service_->answer("CreateSession", TestDBusAnswer::answersLate));
  press(*input, 36);
  ASSERT_TRUE(recorded("held CreateSession"));
  // A later press asks again only once the first try was given up.
  ASSERT_TRUE(eventually([&] {
    *clock_ += 100ms;
    press(*input, 53);
    return service_->linesStartingWith("held CreateSession").size() >= 2;
  }));
  ASSERT_TRUE(service_->answer("CreateSession", TestDBusAnswer::answers));
  EXPECT_TRUE(recorded("stopped 1"));
  EXPECT_FALSE(wasRecorded("Start 1"));
}

// XWayland's view of the seat's keyboard, as the host follows it.
std::shared_ptr<X11SeatKeyboard> seatKeyboard(const testing::GnomeWaylandSession &session) {
  vesk::testing::ScopedEnvironmentVariable authority("XAUTHORITY", session.xauthority().string());
  auto x = XcbConnection::open(session.xDisplay());
  EXPECT_TRUE(x) << x.error();
  return x ? X11SeatKeyboard::start(*x) : nullptr;
}

// The same service as GNOME's compositor gives it, headless with a Wayland
// window that logs what it receives: the session's input reaches it as a
// keyboard's and a mouse's would, no key it was not given among it (the
// seat has a keyboard of its own, so the warm-up presses none), and the
// session goes with the host.
TEST(GnomeRemoteDesktopOnMutter, KeysMotionsClicksAndScrollsReachAWaylandWindowAndTheSessionGoesWithTheHost) {
  auto session = testing::GnomeWaylandSession::start();
  if (!session)
    VESK_SKIP_OR_FAIL_XVFB(session.error());
  auto events = (*session)->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  auto keyboard = seatKeyboard(**session);
  ASSERT_TRUE(keyboard);
  EXPECT_TRUE(keyboard->hasItsOwn());
  DBusBusAddresses addresses;
  addresses.session = (*session)->bus().address();
  core::ManualExecutor main;
  auto input = GnomeRemoteDesktopInput::open(DBusBuses::open(addresses), main,
                                             {.seatHasKeyboard = [keyboard] { return keyboard->hasItsOwn(); }});
  ASSERT_TRUE(input) << "mutter's remote-desktop service was not found";

  auto &logger = **events;
  auto post = [&](std::optional<InputEvent> event) {
    ASSERT_TRUE(event);
    input->postToSystem(*event);
  };
  // The service's answer to what was posted so far.
  auto taken = [&] {
    auto answer = std::make_shared<std::optional<DesktopAnswer>>();
    input->awaitPosted([answer](DesktopAnswer given) { *answer = std::move(given); });
    EXPECT_TRUE(eventually([&] {
      main.runUntilIdle();
      return answer->has_value();
    }));
    return answer->has_value() && **answer;
  };
  // To the monitor's top left (the compositor keeps the pointer on it),
  // then exactly by the deltas (once the first was taken: a motion not
  // yet sent gives way to a newer one).
  post(input->createPointerMotionEvent(std::nullopt, -5000, -5000));
  ASSERT_TRUE(taken());
  post(input->createPointerMotionEvent(std::nullopt, 100.5, 50.25));
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) { return line.find("x: 100.500000, y: 50.250000") != std::string::npos; }))
      << ::testing::PrintToString(logger.lines());
  post(input->createMouseEvent(std::nullopt, MouseEventType::leftMouseDown, {}, 0));
  post(input->createMouseEvent(std::nullopt, MouseEventType::leftMouseUp, {}, 0));
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) {
    return line.find("button: 272, state: released, x: 100, y: 50") != std::string::npos;
  }));
  for (std::uint16_t key : {std::uint16_t{36}, std::uint16_t{126}}) {
    post(input->createKeyboardEvent(std::nullopt, key, true));
    post(input->createKeyboardEvent(std::nullopt, key, false));
  }
  // Return and the up arrow, as a keyboard's (evdev 28 and 103).
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) { return line.starts_with("key key: 28, unicode: 65293, state: released"); }));
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) { return line.starts_with("key key: 103, unicode: 65362, state: released"); }));
  ASSERT_TRUE(input->pressKeysym(0xff61));
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) { return line.starts_with("key key: 99, unicode: 65377, state: released"); }));
  post(input->createScrollWheelEvent(std::nullopt, ScrollUnit::pixel, 2, -22, 0, 0));
  EXPECT_TRUE(logger.waitForLine([](const std::string &line) { return line.find("axis: vertical, value: 2") != std::string::npos; }));
  EXPECT_EQ((*session)->remoteDesktopSessions()->size(), 1u);
  // Return, the up arrow and Print, and no Shift (evdev 42) before them.
  for (const auto &line : logger.lines())
    EXPECT_FALSE(line.starts_with("key key: 42,")) << line;

  input.reset();
  EXPECT_TRUE(eventually([&] {
    auto sessions = (*session)->remoteDesktopSessions();
    return sessions && sessions->empty();
  }));
}

// A seat without a keyboard, as a headless or remote-only machine's: each
// session's keys bring it one, which goes when the session ends. The first
// key of a session reaches the window, at the start and after an idle end.
TEST(GnomeRemoteDesktopOnMutter, OnASeatWithoutAKeyboardTheFirstKeyOfEachSessionArrives) {
  auto session = testing::GnomeWaylandSession::start({.keyboard = false});
  if (!session)
    VESK_SKIP_OR_FAIL_XVFB(session.error());
  auto events = (*session)->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  // XWayland tells when the seat's keyboard came, as it does for the host.
  auto keyboard = seatKeyboard(**session);
  ASSERT_TRUE(keyboard);
  EXPECT_FALSE(keyboard->hasItsOwn());
  // No keyboard yet: a wait for one is kept until its subscription goes.
  {
    auto waiter = keyboard->await([](bool) { ADD_FAILURE() << "a keyboard came with no session"; });
    EXPECT_EQ(keyboard->waiters(), 1u);
    waiter.cancel();
    EXPECT_EQ(keyboard->waiters(), 0u);
  }
  DBusBusAddresses addresses;
  addresses.session = (*session)->bus().address();
  core::ManualExecutor main;
  auto input = GnomeRemoteDesktopInput::open(
      DBusBuses::open(addresses), main,
      {.idleBound = 300ms,
       .keyboardArrival = [keyboard](std::function<void(bool came)> arrived) {
         return keyboard->await(std::move(arrived));
       },
       .seatHasKeyboard = [keyboard] { return keyboard->hasItsOwn(); }});
  ASSERT_TRUE(input) << "mutter's remote-desktop service was not found";

  auto &logger = **events;
  struct Key {
    std::uint16_t code;
    const char *logged;
  };
  // Return, then Escape, as a keyboard's (evdev 28 and 1).
  for (const Key key : {Key{36, "key key: 28, unicode: 65293, state: pressed"},
                        Key{53, "key key: 1, unicode: 65307, state: pressed"}}) {
    SCOPED_TRACE(key.logged);
    const auto made = input->sessionsMade();
    const auto before = logger.lineCount();
    for (bool down : {true, false}) {
      auto event = input->createKeyboardEvent(std::nullopt, key.code, down);
      ASSERT_TRUE(event);
      input->postToSystem(*event);
    }
    EXPECT_TRUE(logger.waitForLineAfter(before, [&](const std::string &line) { return line.starts_with(key.logged); }))
        << ::testing::PrintToString(logger.lines());
    EXPECT_EQ(input->sessionsMade(), made + 1);
    // The session ends when idle, and its keyboard with it.
    ASSERT_TRUE(eventually([&] {
      auto sessions = (*session)->remoteDesktopSessions();
      return !input->sessionStarted() && sessions && sessions->empty();
    }));
    EXPECT_EQ(keyboard->waiters(), 0u);
  }
}

} // namespace
} // namespace vesk::platform
