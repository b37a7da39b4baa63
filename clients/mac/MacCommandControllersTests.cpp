/*
 * Drives the Return, Siri and remote command controllers, mostly over a simulated desktop, and
 * checks the events posted, the answers given and the diagnostics recorded. A base fixture holds a
 * manual executor, the desktop and a trust flag; each derived fixture builds its controller from
 * them and has a helper that issues the command and collects the answer. Work given to the
 * executor waits until a test runs or advances it, so tests can look at the state before an answer
 * as well as after. Where the simulated desktop cannot show a case, such as a real program's exit
 * or a command finished later, the test passes its own effects to the controller.
 */
#include "clients/mac/MacCommandControllers.h"

#include <gtest/gtest.h>

#include "automation/testing/AutomationTestSupport.h"
#include "platform/media/PostedMediaKeys.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using domain::ControllerActionFailure;
using domain::MacSystemCommand;
using platform::InputEventKind;
using platform::KeyboardEvent;

// Shared base of the three controller fixtures. Base members are built before those of a derived
// class, so a derived controller can take `main`, `trust` and `desktop` in its initializer.
class MacCommandTest : public ::testing::Test {
protected:
  // Must stay the first member: the diagnostics and the desktop are built on it, and reverse
  // destruction keeps it alive until both are gone.
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedDesktop desktop{main};
  // Tests flip this midway. `trust` reads it at each call, so a controller built once with a copy
  // of that function still sees the change.
  bool trusted = true;
  MacTrustCheck trust = [this] { return trusted; };

  // Keyboard events posted: key, down, flags and the process (-1 for the system).
  struct Key {
    std::uint16_t keyCode;
    bool down;
    std::uint64_t flags;
    pid_t process;
    // Lets a test compare whole lists, which checks the order and the number of events along with
    // their contents.
    friend bool operator==(const Key &, const Key &) = default;
  };
  // Keeps the order of posting and skips other kinds of event, such as media keys. The list covers
  // everything posted since the last `clearPostedEvents`, so a test that repeats a command clears
  // first.
  std::vector<Key> keys() const {
    std::vector<Key> out;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<KeyboardEvent>(&posted.event.body))
        out.push_back({key->keyCode, key->keyDown, posted.event.flags, posted.process.value_or(-1)});
    return out;
  }
};

// Uses the host's own target provider and poster instead of fakes, so these tests also cover how
// the two static helpers read the workspace and address the key.
class MacReturnTest : public MacCommandTest {
protected:
  MacReturnKeyController controller{trust, MacReturnKeyController::frontmostTargetProvider(desktop),
                                    MacReturnKeyController::returnPoster(desktop)};

  // Pressed, its reading of the window in front answered.
  MacActionResult<MacReturnTarget> press() {
    // Stays empty until the completion runs, which tells a press that was never answered from one
    // that failed.
    std::optional<MacActionResult<MacReturnTarget>> pressed;
    controller.pressReturn(std::nullopt, [&pressed](MacActionResult<MacReturnTarget> result) { pressed = result; });
    // Without trust the completion has already run during the call; otherwise the reading's answer
    // still waits on the executor and arrives here.
    main.runUntilIdle();
    // A missing answer becomes `internalFailure`, a kind no test of this fixture expects, so a
    // lost completion fails the check instead of reading an empty optional.
    if (!pressed)
      return core::fail(ControllerActionFailure::internalFailure, "no answer");
    return *pressed;
  }
};

TEST_F(MacReturnTest, ReturnGoesToTheFrontmostProcessOnly) {
  auto &behind = desktop.launch("com.example.behind", "Behind");
  auto &front = desktop.launch("com.example.front", "");
  // Two applications run, so a Return sent to the wrong one, or to the system at large, would show
  // up in the checks below.
  desktop.bringToFront(front.processIdentifier());
  auto result = press();
  ASSERT_TRUE(result) << result.error().message();
  // Without a localized name the application is named by its identifier.
  EXPECT_EQ(*result, (MacReturnTarget{front.processIdentifier(), "com.example.front", "com.example.front", true,
                                      "process " + std::to_string(front.processIdentifier())}));
  // One down and one up, both without flags and both addressed to the front process; -1 here would
  // mean a post to the whole system.
  EXPECT_EQ(keys(), (std::vector<Key>{{36, true, 0, front.processIdentifier()}, {36, false, 0, front.processIdentifier()}}));
  EXPECT_TRUE(behind.receivedEvents().empty());
  EXPECT_EQ(front.receivedEvents().size(), 2u);
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(MacReturnTest, WithoutAUsableTargetNothingIsPosted) {
  platform::SimulatedFrontWindowReader reader(main);
  struct Case {
    const char *name;
    std::function<void()> arrange;
    // The sentence the failure says, where it says one.
    std::string sentence;
  };
  // The order matters: all cases run on the same desktop and nothing is reset between them, so
  // each arrangement starts from what the earlier ones left behind.
  const Case cases[] = {
      {"nothing in front", [] {}, ""},
      {"no bundle identifier",
       [this] { desktop.bringToFront(desktop.launch("", "Anonymous").processIdentifier()); }, ""},
      {"ended", [this] { desktop.terminate(desktop.launch("com.example.gone", "Gone").processIdentifier()); }, ""},
      // Where windows are untold: no window has the focus, or which one
      // is in front cannot be told.
      {"no window has the focus",
       [&] {
         // The application launched by the second case is still running. It has to end, or the
         // desktop could still name an application in front.
         for (const auto &running : desktop.runningApplications())
           desktop.terminate(running.processIdentifier);
         desktop.setUntoldWindows("the compositor's own windows are untold");
         desktop.setNothingFocused(true);
       },
       ""},
      {"an application in front that does not answer",
       [&] {
         // Undoes the previous case's setting, so that the failure comes from the reader and not
         // from the missing focus.
         desktop.setNothingFocused(false);
         desktop.setUntoldFrontWindow(&reader);
         reader.failReadings("Editor does not answer", platform::FrontWindowUnread::Kind::unanswered);
       },
       "Which window is in front cannot be told: Editor does not answer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto result = press();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ControllerActionFailure::focusedApplicationUnavailable);
    EXPECT_EQ(result.error().detail, c.sentence);
  }
  // Events are not cleared in the loop, so this one check covers all five cases.
  EXPECT_TRUE(keys().empty());
  // One entry for each case. A window that cannot be told is logged under the same code as nothing
  // in front; only the sentence in the error tells them apart.
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>(5, "mac.return.line54.error"));
}

// The window in front that the desktop does not name takes Return
// through the focus, named as such.
TEST_F(MacReturnTest, TheUnnamedWindowInFrontTakesReturnThroughTheFocus) {
  desktop.setUntoldWindows("the compositor's own windows are untold");
  // The precondition of the test: the desktop names no application, so a success below must come
  // from the path through the focus.
  ASSERT_FALSE(desktop.frontmostApplication());
  auto result = press();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->applicationName, "the window in front");
  // There is no process to address, so both halves go out without one, which `keys()` shows as -1.
  EXPECT_EQ(keys(), (std::vector<Key>{{36, true, 0, -1}, {36, false, 0, -1}}));
}

TEST_F(MacReturnTest, TrustAndPostingFailuresAreReported) {
  // Gives the second press a usable target, so that it gets past the reading and fails at the
  // posting.
  desktop.launch("com.example.front", "Front");
  trusted = false;
  EXPECT_EQ(press().error().kind, ControllerActionFailure::permissionDenied);
  trusted = true;
  desktop.failEventCreation(InputEventKind::keyboard);
  EXPECT_EQ(press().error().kind, ControllerActionFailure::keyEventUnavailable);
  // Two distinct codes in the order of the presses: the trust check first, then the posting.
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.return.line50.error", "mac.return.line58.error"}));
}

class MacSiriTest : public MacCommandTest {
protected:
  MacSiriController controller{main, trust, MacSiriController::globalKeyPoster(desktop)};
  // Each answer with the executor's time at its arrival, so the length of a hold can be checked
  // exactly.
  std::vector<std::pair<core::Instant, MacActionResult<>>> answers;

  void listen() {
    controller.startListening([this](MacActionResult<> result) { answers.emplace_back(main.now(), result); });
  }
};

// The presses start at 0 and 300 ms and each is held for 800 ms, so the releases fall at 800 and
// 1100 ms. A single shared timer would lose or move one of them.
TEST_F(MacSiriTest, TheKeyIsHeldForEightTenthsAndPressesInterleave) {
  const auto start = main.now();
  listen();
  EXPECT_EQ(keys(), (std::vector<Key>{{176, true, 0, -1}}));
  main.advance(300ms);
  listen();
  // 300 + 499 = 799 ms, one short of the first release: both downs are posted, no up and no
  // answer.
  main.advance(499ms);
  EXPECT_EQ(keys().size(), 2u);
  EXPECT_TRUE(answers.empty());
  main.advance(1ms);
  EXPECT_EQ(keys(), (std::vector<Key>{{176, true, 0, -1}, {176, true, 0, -1}, {176, false, 0, -1}}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first - start, 800ms);
  // 800 + 300 = 1100 ms, the second press's own start of 300 plus its hold of 800.
  main.advance(300ms);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].first - start, 1100ms);
  EXPECT_TRUE(answers[0].second && answers[1].second);
  EXPECT_EQ(keys().back(), (Key{176, false, 0, -1}));
}

TEST_F(MacSiriTest, EachHalfReportsItsOwnFailure) {
  trusted = false;
  listen();
  trusted = true;
  // Trust is back, so this press reaches the posting and fails there. Like the one without trust
  // it starts no hold and is answered at once.
  desktop.failEventCreation(InputEventKind::keyboard);
  listen();
  // The down is made, the up is not.
  desktop.failEventCreation(InputEventKind::keyboard, 1);
  listen();
  // Longer than the 800 ms hold, so the third press gets to its key up, whose event cannot be
  // made. Its answer therefore comes last.
  main.advance(1s);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].second.error().kind, ControllerActionFailure::permissionDenied);
  EXPECT_EQ(answers[1].second.error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_EQ(answers[2].second.error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.siri.line106.error", "mac.siri.line111.error",
                                                           "mac.siri.line122.error"}));

  // The first half alone leaves the key down.
  desktop.allowEventCreation();
  // Drops the down left by the third press, so that the list below holds only what `pressDown`
  // posts.
  desktop.clearPostedEvents();
  EXPECT_TRUE(controller.pressDown());
  // Well past the hold: `pressDown` schedules no release, so its caller has to follow it with
  // `holdAndRelease` or the key stays down.
  main.advance(2s);
  EXPECT_EQ(keys(), (std::vector<Key>{{176, true, 0, -1}}));
}

// Moves each post to the manual executor and says that one arrived, so a
// test can wait for a real program's answer and then run it.
class SignallingExecutor final : public core::Executor {
public:
  explicit SignallingExecutor(core::ManualExecutor &target) : target_(target) {}
  void post(core::Work task) override {
    target_.post(std::move(task));
    // Counted after the task is queued. In the other order a test woken by the count could run the
    // executor before the task was there and find no answer.
    posts.add(true);
  }
  // Timers pass through uncounted, so `posts` tells of `post` alone.
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    return target_.postAfter(delay, std::move(task));
  }
  bool isCurrent() const override { return target_.isCurrent(); }
  core::Instant now() const override { return target_.now(); }
  vesk::testing::Recorder<bool> posts;

private:
  core::ManualExecutor &target_;
};

// The controller on the simulated desktop, as the host makes it there:
// the commands and brightness keys are the desktop's.
class MacRemoteCommandTest : public MacCommandTest {
protected:
  // The answer of this fixture's display sleep, read at each call and given during the call.
  bool displaySlept = true;
  MacRemoteCommandController controller{trust, MacRemoteCommandController::desktopCommands(desktop),
                                        desktopMediaKeyPresser(desktop.mediaKeys()),
                                        MacRemoteCommandController::globalShortcutPoster(desktop),
                                        [this](std::function<void(bool)> done) { done(displaySlept); }};
  std::vector<MacActionResult<>> answers;

  // The media keys posted to the system, each press once.
  std::vector<std::int32_t> mediaKeys() const {
    // `data1` carries the key number from bit 16 up and the state in bits 8 to 15: for key 3 it
    // begins at 0x30000, and shifting right by 16 gives 3. A press makes two events, so only those
    // in the pressed state are counted.
    std::vector<std::int32_t> out;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<platform::SystemDefinedEvent>(&posted.event.body);
          key && ((key->data1 >> 8) & 0xFF) == platform::mediaKeyPressedState)
        out.push_back(static_cast<std::int32_t>(key->data1 >> 16));
    return out;
  }

  void perform(MacSystemCommand command) {
    controller.perform(command, [this](MacActionResult<> result) { answers.push_back(result); });
    // Some commands are answered during the call and others through the executor; running it to
    // idle collects both kinds.
    main.runUntilIdle();
  }
};

TEST_F(MacRemoteCommandTest, ShortcutsCarryTheirFlagsOnBothHalves) {
  struct Case {
    MacSystemCommand command;
    std::uint16_t keyCode;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {MacSystemCommand::lockScreen, 12, 0x140000},  {MacSystemCommand::screenshot, 20, 0x120000},
      {MacSystemCommand::showDesktop, 103, 0x800000}, {MacSystemCommand::spotlight, 49, 0x100000},
      {MacSystemCommand::escape, 53, 0},
  };
  for (const auto &c : cases) {
    // Without clearing in each round, the exact comparison below would also see the earlier
    // commands' events.
    desktop.clearPostedEvents();
    answers.clear();
    perform(c.command);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]) << c.keyCode;
    EXPECT_EQ(keys(), (std::vector<Key>{{c.keyCode, true, c.flags, -1}, {c.keyCode, false, c.flags, -1}}));
  }

  desktop.clearPostedEvents();
  answers.clear();
  trusted = false;
  perform(MacSystemCommand::spotlight);
  // Trust has to return first, or Escape would be refused for that and never reach the event
  // creation that is set to fail.
  trusted = true;
  desktop.failEventCreation(InputEventKind::keyboard);
  perform(MacSystemCommand::escape);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error().kind, ControllerActionFailure::permissionDenied);
  EXPECT_EQ(answers[1].error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_TRUE(keys().empty());
}

TEST_F(MacRemoteCommandTest, DisplaySleepAndMissionControlNeedNoTrust) {
  trusted = false;
  perform(MacSystemCommand::sleepDisplay);
  // The second request gets a negative answer from the effect, which the controller turns into
  // `internalFailure`.
  displaySlept = false;
  perform(MacSystemCommand::sleepDisplay);
  // Not installed here: the workspace refuses.
  perform(MacSystemCommand::missionControl);
  desktop.install("com.apple.exposelauncher", "/System/Applications/Mission Control.app", platform::BundleInfo());
  perform(MacSystemCommand::missionControl);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0]);
  EXPECT_EQ(answers[1].error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(answers[2].error().kind, ControllerActionFailure::internalFailure);
  EXPECT_TRUE(answers[3]);
  // The refused attempt is recorded too, so the one that succeeded is the second entry.
  ASSERT_EQ(desktop.openRequests().size(), 2u);
  EXPECT_EQ(desktop.openRequests()[1].applicationURL, "/System/Applications/Mission Control.app");
}

TEST_F(MacRemoteCommandTest, DisplaySleepRunsTheProgramAndAnswersOnTheMainThread) {
  vesk::testing::TemporaryDirectory folder;
  SignallingExecutor signalling(main);
  for (auto [script, slept] : {std::pair{"exit 0", true}, std::pair{"exit 1", false}}) {
    // Made before the controller in each round and so destroyed after it, because the controller's
    // effect goes on using the service.
    automation::DisplayPowerService service(
        automation::DisplaySleepCommand{automation::testing::writeScript(folder / "pmset", script), {"displaysleepnow"}, {}});
    // Display sleep uses the last effect alone, so the others can be empty; trust is refused to
    // show that it is not asked for.
    MacRemoteCommandController real{[] { return false; }, {}, {}, {},
                                    MacRemoteCommandController::displaySleeper(service, signalling)};
    // Forgets the first round's post; otherwise the wait below would be satisfied before this
    // round's program had answered.
    signalling.posts.clear();
    std::optional<MacActionResult<>> answer;
    real.perform(MacSystemCommand::sleepDisplay, [&](MacActionResult<> result) { answer = result; });
    // Holds even when the program has already ended: its answer is only queued on `main`, which
    // runs further down.
    EXPECT_FALSE(answer) << script;
    // Waits for the real process, which the manual clock cannot hurry along.
    ASSERT_TRUE(signalling.posts.waitForCount(1)) << script;
    main.runUntilIdle();
    ASSERT_TRUE(answer) << script;
    EXPECT_EQ(answer->has_value(), slept) << script;
  }
}

TEST_F(MacRemoteCommandTest, DisplaySleepThroughTheDisplayPowerIsRecordedAndAnsweredLater) {
  MacRemoteCommandController simulated{[] { return false; }, {}, {}, {},
                                       MacRemoteCommandController::displaySleeper(desktop, main)};
  for (bool refused : {false, true}) {
    desktop.refuseDisplaySleep(refused);
    std::optional<MacActionResult<>> answer;
    simulated.perform(MacSystemCommand::sleepDisplay, [&](MacActionResult<> result) { answer = result; });
    EXPECT_FALSE(answer) << refused;
    main.runUntilIdle();
    ASSERT_TRUE(answer) << refused;
    EXPECT_EQ(answer->has_value(), !refused);
    if (refused) {
      EXPECT_EQ(answer->error().kind, ControllerActionFailure::internalFailure);
    }
  }
  // Two requests were made, but only the accepted one counts as a sleep.
  EXPECT_EQ(desktop.displaySleeps(), 1u);
}

TEST_F(MacRemoteCommandTest, BrightnessStepsAreAtMostFourPresses) {
  struct Case {
    std::int64_t steps;
    std::vector<std::int32_t> keys;
  };
  // 7 is cut to four presses, and 0 succeeds without pressing. INT64_MIN has no positive
  // counterpart in 64 bits, so negating the count before limiting it would overflow.
  const Case cases[] = {{7, {2, 2, 2, 2}}, {-1, {3}}, {0, {}}, {INT64_MIN, {3, 3, 3, 3}}};
  for (const auto &c : cases) {
    desktop.clearPostedEvents();
    EXPECT_TRUE(controller.adjustBrightness(c.steps)) << c.steps;
    EXPECT_EQ(mediaKeys(), c.keys) << c.steps;
  }
  trusted = false;
  desktop.clearPostedEvents();
  EXPECT_EQ(controller.adjustBrightness(1).error().kind, ControllerActionFailure::permissionDenied);
  EXPECT_TRUE(mediaKeys().empty());
  trusted = true;
  // The first press's two events are made, the second press's are not:
  // the rest is not pressed.
  desktop.failEventCreation(InputEventKind::systemDefined, 2);
  // Four presses are asked for and two events can be made, enough for one whole press. The second
  // press fails, and the call reports failure although one step was sent.
  EXPECT_EQ(controller.adjustBrightness(-4).error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_EQ(mediaKeys(), std::vector<std::int32_t>{MacRemoteCommandController::brightnessDownKey});
}

TEST_F(MacRemoteCommandTest, ADesktopsRefusalsReachTheControllerWithTheirSentences) {
  // A desktop that moves the backlight itself and has no Mission Control:
  // the first refusal stops the steps and its sentence reaches the
  // controller.
  std::vector<std::int32_t> performed;
  // The first two calls find 2 and 1 here and pass; the third finds 0 and is refused.
  int allowed = 2;
  MacRemoteCommandController desktopOwn{
      trust,
      [](platform::DesktopCommand command, platform::DesktopAnswered) -> platform::DesktopAnswer {
        EXPECT_EQ(command, platform::DesktopCommand::missionControl);
        return platform::desktopRefusal(platform::DesktopRefusalKind::unavailable,
                                        "Mission Control is not available: this desktop has no equivalent");
      },
      [&](std::int32_t key, platform::DesktopAnswered) -> platform::DesktopAnswer {
        // Recorded before the decision, so the refused key is in the list as well.
        performed.push_back(key);
        if (allowed-- > 0)
          return {};
        return platform::desktopRefusal(platform::DesktopRefusalKind::unavailable,
                                        "Brightness is not available: no backlight that logind sets for this session");
      },
      {},
      {}};
  // The limit would allow four presses, but the refusal of the third ends the run, so `performed`
  // holds three keys and not four.
  auto stepped = desktopOwn.adjustBrightness(7);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_EQ(stepped.error().detail, "Brightness is not available: no backlight that logind sets for this session");
  EXPECT_EQ(performed, (std::vector<std::int32_t>{2, 2, 2}));

  // Without trust, Mission Control still answers, with the desktop's sentence.
  trusted = false;
  std::optional<MacActionResult<>> answer;
  // The performer refuses in its return value, so the completion runs within this call and the
  // executor need not run.
  desktopOwn.perform(MacSystemCommand::missionControl, [&](MacActionResult<> result) { answer = result; });
  ASSERT_TRUE(answer && !*answer);
  // The same kind of refusal gave `keyEventUnavailable` for brightness above; Mission Control has
  // its own mapping, while the sentence passes through unchanged in both.
  EXPECT_EQ(answer->error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(answer->error().detail, "Mission Control is not available: this desktop has no equivalent");
}

// A desktop whose command is done later (a screen locked once its service
// answers) answers the controller once, then.
TEST_F(MacRemoteCommandTest, ACommandDoneLaterIsAnsweredOnceThen) {
  platform::DesktopAnswered later;
  MacRemoteCommandController waiting{trust,
                                     [&](platform::DesktopCommand, platform::DesktopAnswered answered) {
                                       // Keeps the callback so that the test decides when the
                                       // command ends.
                                       later = std::move(answered);
                                       // An empty answer is no refusal. For a command it does not
                                       // mean done either: the outcome comes through `answered`.
                                       return platform::DesktopAnswer();
                                     },
                                     {},
                                     {},
                                     {}};
  std::vector<MacActionResult<>> heard;
  waiting.perform(MacSystemCommand::lockScreen, [&](MacActionResult<> result) { heard.push_back(result); });
  // Completing on the empty answer would report a locked screen too early, and the refusal below
  // would then come as a second answer.
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(later);
  later(platform::desktopRefusal(platform::DesktopRefusalKind::unavailable,
                                 "logind refused to lock the screen: Lock refused by the test"));
  // The late refusal is the only answer, and it carries the same kind and sentence as one given at
  // once would.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].error().kind, ControllerActionFailure::keyEventUnavailable);
  EXPECT_EQ(heard[0].error().detail, "logind refused to lock the screen: Lock refused by the test");
}

} // namespace
} // namespace vesk::clients
