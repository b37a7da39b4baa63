/*
 * Checks default-output audio, keep-awake periods and display sleep through the public calls of
 * their services. The audio tests and most keep-awake tests run against SimulatedDesktop, whose
 * devices, refusals and held or released assertions are set and inspected directly. Keep-awake
 * time moves by ManualExecutor::advance(), so expiries are exact and need no real waiting. A
 * second, hand-answered power service covers requests that are still in flight. Display sleep runs
 * real shell scripts in a temporary folder and waits for the reported outcome.
 */
#include "automation/DisplayPowerService.h"
#include "automation/KeepAwakeService.h"
#include "automation/SystemAudioService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <limits>

#include "automation/testing/AutomationTestSupport.h"
#include "core/JsonCoding.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::automation;
using vesk::platform::SimulatedAudioDevice;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SimulatedPowerAssertion;

// The members are declared in dependency order: the desktop is built on the executor and the
// service on the desktop, so reordering them would hand out references to objects not yet
// constructed.
class SystemAudioTest : public ::testing::Test {
protected:
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  SystemAudioService audio{desktop};

  // The baseline device that the tests alter one field at a time. 0.25 has an exact binary form,
  // so the float on the device and the double in the state compare equal.
  static SimulatedAudioDevice speakers() {
    SimulatedAudioDevice device;
    device.volume = 0.25f;
    device.mute = 0;
    return device;
  }
};

TEST_F(SystemAudioTest, TheStateReportsWhatTheDeviceOffers) {
  auto readOnlyVolume = speakers();
  readOnlyVolume.volumeSettable = false;
  auto noVolume = speakers();
  noVolume.volume.reset();
  auto failingQuery = speakers();
  // The mute value stays readable here, so the expected state keeps muted as false and loses just
  // canSetMute.
  failingQuery.muteSettabilityQueryFails = true;
  auto unreadableMute = speakers();
  unreadableMute.muteReadFails = true;
  auto muted = speakers();
  muted.mute = 7;

  struct Case {
    const char *name;
    std::optional<SimulatedAudioDevice> device;
    SystemAudioState state;
  };
  const Case cases[] = {
      {"no output device", std::nullopt, {std::nullopt, std::nullopt, false, false}},
      {"writable speakers", speakers(), {0.25, false, true, true}},
      {"read-only volume", readOnlyVolume, {0.25, false, false, true}},
      {"no volume at all", noVolume, {std::nullopt, false, false, true}},
      {"settability query fails", failingQuery, {0.25, false, true, false}},
      {"mute unreadable, so not writable either", unreadableMute, {0.25, std::nullopt, true, false}},
      {"any non-zero mute is muted", muted, {0.25, true, true, true}},
  };
  // One service goes through all the devices, which also shows that it looks up the default device
  // on each call and keeps nothing from the previous case.
  for (const auto &c : cases) {
    desktop.setAudioDevice(c.device);
    EXPECT_EQ(audio.state(), c.state) << c.name;
  }
}

TEST_F(SystemAudioTest, VolumeIsWrittenOnlyWithinZeroToOneOnAWritableDevice) {
  desktop.setAudioDevice(speakers());
  const AutomationError unsupported(AutomationFailure::unsupported,
                                    "The default output device does not expose writable volume");
  // The values lie just below and just above the range, plus NaN and infinity. The device must
  // still hold 0.25 after each one, which proves that the refusal comes before any write.
  for (double value : {-0.1, 1.0000001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(audio.setVolume(value).error(), unsupported) << value;
    EXPECT_EQ(desktop.audioDevice()->volume, 0.25f);
  }
  // Both ends of the range are accepted, and 0.5 stands for the inside.
  for (double value : {0.0, 1.0, 0.5}) {
    ASSERT_TRUE(audio.setVolume(value)) << value;
    EXPECT_EQ(desktop.audioDevice()->volume, static_cast<float>(value));
  }

  // A device that cannot be written and a missing device give the same failure as a value out of
  // range, so callers cannot tell these apart by the error.
  auto readOnly = speakers();
  readOnly.volumeSettable = false;
  desktop.setAudioDevice(readOnly);
  EXPECT_EQ(audio.setVolume(0.5).error(), unsupported);
  desktop.setAudioDevice(std::nullopt);
  EXPECT_EQ(audio.setVolume(0.5).error(), unsupported);

  auto refusing = speakers();
  // The property stays settable, so the call passes the check and fails at the write itself. A
  // non-zero status therefore ends as ioFailure, not unsupported.
  refusing.volumeWriteStatus = -50;
  desktop.setAudioDevice(refusing);
  EXPECT_EQ(audio.setVolume(0.5).error(),
            AutomationError(AutomationFailure::ioFailure, "The output volume could not be changed"));
}

TEST_F(SystemAudioTest, MuteIsWrittenAsOneOrZero) {
  desktop.setAudioDevice(speakers());
  ASSERT_TRUE(audio.setMuted(true));
  EXPECT_EQ(desktop.audioDevice()->mute, 1u);
  ASSERT_TRUE(audio.setMuted(false));
  EXPECT_EQ(desktop.audioDevice()->mute, 0u);

  // With the mute property gone the settable check fails first; the refusing device further down
  // passes it and fails at the write.
  auto noMute = speakers();
  noMute.mute.reset();
  desktop.setAudioDevice(noMute);
  EXPECT_EQ(audio.setMuted(true).error(),
            AutomationError(AutomationFailure::unsupported, "The default output device does not expose writable mute"));
  auto refusing = speakers();
  refusing.muteWriteStatus = 1;
  desktop.setAudioDevice(refusing);
  EXPECT_EQ(audio.setMuted(true).error(), AutomationError(AutomationFailure::ioFailure, "Mute could not be changed"));
}

TEST(SystemAudioState, AbsentValuesAreLeftOutOfJson) {
  SystemAudioState state{std::nullopt, true, false, true};
  auto text = vesk::json::encode(state, vesk::json::Style::plain);
  ASSERT_TRUE(text);
  // Absent volume leaves no key at all, not a null. The text comparison also fixes the key order,
  // which is alphabetical and not the order of declaration.
  EXPECT_EQ(*text, R"({"canSetMute":true,"canSetVolume":false,"muted":true})");
  // Reading is more lenient than writing: an explicit null volume and a missing muted both decode
  // to absent.
  auto decoded = vesk::json::decode<SystemAudioState>(R"({"volume":null,"canSetVolume":false,"canSetMute":false})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (SystemAudioState{std::nullopt, std::nullopt, false, false}));
  // Fails because canSetMute is missing; a missing muted alone was accepted just above.
  EXPECT_FALSE(vesk::json::decode<SystemAudioState>(R"({"volume":0.5,"canSetVolume":true})"));
}

// Members are destroyed in reverse order, so the service goes first and can still release its
// assertion through the desktop and reach its executor.
class KeepAwakeTest : public ::testing::Test {
protected:
  // Asks `on` to hold keep-awake and runs the main executor until it has
  // answered (the simulated desktop answers at once).
  AutomationResult<void> enable(KeepAwakeService &on, std::int64_t seconds) {
    // Stays empty both when the task has not finished and when it ended without a result; either
    // way the helper throws, so a test cannot mistake silence for a refusal.
    std::optional<AutomationResult<void>> answer;
    vesk::core::start(main, on.enable(seconds), [&answer](vesk::core::TaskResult<AutomationResult<void>> result) {
      if (result)
        answer = std::move(*result);
    });
    main.runUntilIdle();
    if (!answer)
      throw std::runtime_error("keep-awake did not answer");
    return *answer;
  }
  AutomationResult<void> enable(std::int64_t seconds) { return enable(service, seconds); }

  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  KeepAwakeService service{desktop, main};
};

// The 60-second period is started first so that the refused requests have something to disturb:
// its assertion ID must survive each of them.
TEST_F(KeepAwakeTest, DurationsMustLieBetweenOneSecondAndADay) {
  const AutomationError range(AutomationFailure::invalidRequest, "Keep Awake must be between 1 second and 24 hours");
  ASSERT_TRUE(enable(60));
  auto held = service.assertionID();
  // 24 hours are 86,400 seconds, so 0 and 86,401 are the nearest values outside the range, and -1
  // covers negative input.
  for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{86'401}, std::int64_t{-1}}) {
    EXPECT_EQ(enable(seconds).error(), range) << seconds;
    EXPECT_EQ(service.assertionID(), held) << "a refused request changes nothing";
  }
  ASSERT_TRUE(enable(86'400));
  // 86,399 seconds leave the assertion held, and one more completes the 86,400 and releases it. A
  // single assertion is expected because the day-long request replaced the 60-second one.
  main.advance(std::chrono::seconds(86'399));
  EXPECT_EQ(desktop.powerAssertions().size(), 1u);
  main.advance(std::chrono::seconds(1));
  EXPECT_TRUE(desktop.powerAssertions().empty());
}

TEST_F(KeepAwakeTest, TheAssertionPreventsIdleSleepAndExpiresOnItsOwn) {
  ASSERT_TRUE(enable(1));
  ASSERT_EQ(desktop.powerAssertions().size(), 1u);
  EXPECT_EQ(desktop.powerAssertions().begin()->second,
            (SimulatedPowerAssertion{"PreventUserIdleSystemSleep", 255, "VESK Nimbo adapter Keep Awake"}));
  // The expiry falls at exactly 1,000 ms: still held at 999, gone one millisecond later, with no
  // timer left behind.
  main.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(service.assertionID());
  main.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(service.assertionID());
  EXPECT_TRUE(desktop.powerAssertions().empty());
  EXPECT_EQ(main.pendingTimers(), 0u);
}

// The second request at 50 s moves the end from 60 s to 110 s. The check after 59 more seconds, at
// 109 s, is past the first deadline, so it fails if the old timer still runs and releases the new
// assertion.
TEST_F(KeepAwakeTest, EnablingAgainReplacesTheAssertionAndRestartsTheClock) {
  ASSERT_TRUE(enable(60));
  auto first = *service.assertionID();
  main.advance(std::chrono::seconds(50));
  ASSERT_TRUE(enable(60));
  EXPECT_EQ(desktop.releasedPowerAssertions(), std::vector<vesk::platform::PowerAssertionID>{first});
  EXPECT_EQ(desktop.powerAssertions().size(), 1u);
  main.advance(std::chrono::seconds(59));
  EXPECT_EQ(desktop.powerAssertions().size(), 1u);
  main.advance(std::chrono::seconds(1));
  EXPECT_TRUE(desktop.powerAssertions().empty());
}

TEST_F(KeepAwakeTest, DisablingReleasesAndCancelsTheExpiry) {
  // Disabling an idle service is allowed and must not release anything.
  service.disable();
  EXPECT_TRUE(desktop.releasedPowerAssertions().empty());
  ASSERT_TRUE(enable(30));
  service.disable();
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
  // Runs past the 30-second deadline. A timer that survived disable() would show up as a second
  // release.
  main.advance(std::chrono::seconds(60));
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
}

// The earlier assertion is given up even though its replacement is refused, so a failed enable
// ends with nothing held. The one release counted at the end is that earlier assertion, and its
// old deadline adds no second one.
TEST_F(KeepAwakeTest, ARefusedAssertionLeavesTheServiceIdle) {
  ASSERT_TRUE(enable(30));
  desktop.refusePowerAssertions(true);
  EXPECT_EQ(enable(30).error(),
            AutomationError(AutomationFailure::creationFailed,
                            "The desktop's power services did not grant the Keep Awake assertion: " +
                                std::string(vesk::platform::PowerAssertions::refusedSentence)));
  EXPECT_FALSE(service.assertionID());
  EXPECT_TRUE(desktop.powerAssertions().empty());
  main.advance(std::chrono::seconds(60));
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
}

TEST_F(KeepAwakeTest, ADestroyedServiceReleasesItsAssertionAndItsExpiryDoesNothing) {
  {
    // The inner scope destroys the service 10 seconds before its expiry. Advancing the clock
    // afterwards shows that the expiry neither releases twice nor reaches the destroyed object.
    KeepAwakeService shortLived(desktop, main);
    ASSERT_TRUE(enable(shortLived, 10));
  }
  EXPECT_TRUE(desktop.powerAssertions().empty());
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);
  main.advance(std::chrono::seconds(10));
  EXPECT_EQ(desktop.releasedPowerAssertions().size(), 1u);

  // The helpers beneath the service are used directly here. Releasing reports whether the ID was
  // still held, so the second call for the same one returns false.
  auto id = KeepAwakeAssertions::create(desktop, "VESK Nimbo Keep Awake");
  ASSERT_TRUE(id);
  EXPECT_TRUE(KeepAwakeAssertions::release(desktop, *id));
  EXPECT_FALSE(KeepAwakeAssertions::release(desktop, *id));
}

// Both services register with one KeepAwakeRefusals, which finds the holder of an ID, makes that
// service forget it and returns whether there was one. Different lengths, 60 and 120 seconds, keep
// the two expiries apart.
TEST_F(KeepAwakeTest, AnAssertionRefusedLaterIsDroppedByItsOwnServiceAloneAndTheNextEnableTriesAgain) {
  KeepAwakeRefusals refusals;
  KeepAwakeService first{desktop, main, &refusals};
  KeepAwakeService second{desktop, main, &refusals};
  ASSERT_TRUE(enable(first, 60));
  ASSERT_TRUE(enable(second, 120));
  const auto refused = *first.assertionID();
  const auto kept = *second.assertionID();

  // An assertion nobody holds, and then the first service's.
  EXPECT_FALSE(refusals.refused(refused + kept + 1));
  EXPECT_EQ(first.assertionID(), refused);
  EXPECT_TRUE(refusals.refused(refused));
  EXPECT_FALSE(first.assertionID());
  EXPECT_EQ(second.assertionID(), kept);
  EXPECT_FALSE(refusals.refused(refused)) << "told once, it is gone";

  // Never held, so neither turning it off nor its time running out
  // releases it; the other service's runs its course.
  first.disable();
  main.advance(std::chrono::seconds(60));
  EXPECT_TRUE(desktop.releasedPowerAssertions().empty());
  // Together with the previous step this reaches 120 seconds, the end of the second period. The
  // released list then holds the second ID alone, so the refused one was not released at any
  // point.
  main.advance(std::chrono::seconds(60));
  EXPECT_EQ(desktop.releasedPowerAssertions(), std::vector<vesk::platform::PowerAssertionID>{kept});

  // Asked again, it asks the system for a new one, which it then holds
  // and releases at its time.
  ASSERT_TRUE(enable(first, 30));
  ASSERT_TRUE(first.assertionID());
  const auto again = *first.assertionID();
  // A fresh ID proves that the service asked the desktop again and did not revive the refused
  // assertion.
  EXPECT_NE(again, refused);
  main.advance(std::chrono::seconds(30));
  EXPECT_EQ(desktop.releasedPowerAssertions(), (std::vector<vesk::platform::PowerAssertionID>{kept, again}));

  // A refusal for a service that has gone reaches nobody.
  std::optional<vesk::platform::PowerAssertionID> gone;
  {
    KeepAwakeService shortLived(desktop, main, &refusals);
    ASSERT_TRUE(enable(shortLived, 10));
    gone = shortLived.assertionID();
  }
  EXPECT_FALSE(refusals.refused(*gone));
}

// A power service that answers when the test says, as the desktop's does
// once its bus has.
class AnswerLaterPowerAssertions final : public vesk::platform::PowerAssertions {
public:
  // A request that waits is on its way (an id it may yet refuse); one that
  // does not is refused.
  Answer create(std::string_view, std::uint32_t, std::string_view, Answered answered) override {
    // Without a callback there is no way to answer later, so the request is refused on the spot.
    if (!answered)
      return vesk::core::Unexpected(std::string(refusedSentence));
    waiting.push_back(std::move(answered));
    return nextID++;
  }
  bool release(vesk::platform::PowerAssertionID assertion) override {
    released.push_back(assertion);
    return true;
  }
  // Answers the oldest request still waiting.
  void answer(vesk::core::Expected<vesk::platform::PowerAssertionID, std::string> outcome) {
    // The callback is taken out of the list before it runs, because running it may lead to another
    // create() that appends to the same list. At least one request must be waiting.
    Answered answered = std::move(waiting.front());
    waiting.erase(waiting.begin());
    answered(std::move(outcome));
  }

  std::vector<Answered> waiting;
  std::vector<vesk::platform::PowerAssertionID> released;
  // Provisional IDs start at 100, well away from the 7 to 11 that the test sends as final answers,
  // so a service that held the provisional ID would be caught.
  vesk::platform::PowerAssertionID nextID = 100;
};

// One service goes through a series of requests whose answers the test times by hand. The steps
// build on each other: the released list keeps growing, so each expected list repeats the earlier
// IDs and the order of the steps matters.
TEST(KeepAwakeAnswers, AnEnableAnswersOnceTheDesktopHasAndWhatItRefusesOrSendsTooLateIsNeverHeld) {
  using vesk::platform::PowerAssertionID;
  using Released = std::vector<PowerAssertionID>;
  vesk::core::ManualExecutor main;
  AnswerLaterPowerAssertions power;
  // Held by pointer so that the last step can destroy the service while a request is still
  // waiting.
  auto service = std::make_unique<KeepAwakeService>(power, main);
  // Starts an enable and returns a slot for its outcome; an empty slot means no answer yet. The
  // slot is shared with the callback because the answer may come long after this helper has
  // returned.
  auto begin = [&](std::int64_t seconds) {
    auto answer = std::make_shared<std::optional<AutomationResult<void>>>();
    vesk::core::start(main, service->enable(seconds),
                      [answer](vesk::core::TaskResult<AutomationResult<void>> result) {
                        if (result)
                          *answer = std::move(*result);
                      });
    main.runUntilIdle();
    return answer;
  };

  // Nothing is answered, and nothing held, before the desktop answered.
  auto first = begin(60);
  EXPECT_FALSE(*first);
  ASSERT_EQ(power.waiting.size(), 1u);
  EXPECT_FALSE(service->assertionID());
  power.answer(7);
  main.runUntilIdle();
  ASSERT_TRUE(*first && **first);
  // The service holds the ID from the answer, not the provisional one that create() returned.
  EXPECT_EQ(service->assertionID(), 7u);

  // Refused: the power service's reason after the sentence, nothing held.
  auto refused = begin(60);
  EXPECT_EQ(power.released, Released{7}) << "the earlier period ended first";
  power.answer(vesk::core::Unexpected(std::string("logind refused to keep the computer awake: Inhibit refused")));
  main.runUntilIdle();
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->error(),
            AutomationError(AutomationFailure::creationFailed, "The desktop's power services did not grant the Keep "
                                                               "Awake assertion: logind refused to keep the computer awake: "
                                                               "Inhibit refused"));
  EXPECT_FALSE(service->assertionID());
  // A refused request must not leave an expiry timer running for an assertion that does not exist.
  EXPECT_EQ(main.pendingTimers(), 0u);

  // Turned off before the answer: the late assertion is let go at once.
  auto overtaken = begin(60);
  service->disable();
  power.answer(8);
  main.runUntilIdle();
  EXPECT_TRUE(*overtaken && **overtaken) << "the later change stands";
  EXPECT_FALSE(service->assertionID());
  EXPECT_EQ(power.released, (Released{7, 8}));

  // Asked again before the answer: the last request is the one held, for
  // its own time.
  auto replaced = begin(600);
  auto replacing = begin(30);
  power.answer(9);
  power.answer(10);
  main.runUntilIdle();
  EXPECT_EQ(service->assertionID(), 10u);
  EXPECT_EQ(power.released, (Released{7, 8, 9}));
  // 30 seconds are enough to release 10, so the length of the replaced request, 600 seconds, has
  // no effect.
  main.advance(std::chrono::seconds(30));
  EXPECT_EQ(power.released, (Released{7, 8, 9, 10}));

  // Gone before the answer: released when it comes.
  auto orphaned = begin(60);
  // The waiting callback outlives the service. It must still release ID 11 when that arrives, or
  // the assertion would stay held with nobody left to end it.
  service.reset();
  power.answer(11);
  main.runUntilIdle();
  EXPECT_EQ(power.released, (Released{7, 8, 9, 10, 11}));
}

TEST(DisplayPowerService, TheDefaultCommandIsTheSystemProgramWithNoEnvironment) {
  DisplayPowerService service;
  EXPECT_EQ(service.command().program, "/usr/bin/pmset");
  EXPECT_EQ(service.command().arguments, std::vector<std::string>{"displaysleepnow"});
  EXPECT_TRUE(service.command().environment.empty());
}

TEST(DisplayPowerService, SleepsThroughTheConfiguredProgramAndReportsItsExit) {
  vesk::testing::TemporaryDirectory folder;
  using vesk::automation::testing::readWholeFile;
  using vesk::automation::testing::writeScript;
  const auto record = folder / "record";
  // The script records each argument followed by a bar, then HOME or the word unset. The expected
  // text thus proves both that there is exactly one argument and that an empty environment is
  // passed as empty, not filled from the parent process.
  auto succeeding = writeScript(folder / "pmset",
                                "printf '%s|' \"$@\" > '" + record.string() + "'\n"
                                "printf 'HOME=%s' \"${HOME-unset}\" >> '" + record.string() + "'");
  DisplayPowerService service(DisplaySleepCommand{succeeding, {"displaysleepnow"}, {}});
  vesk::testing::Recorder<bool> answers;
  service.sleepDisplays([&answers](bool slept) { answers.add(slept); });
  // sleepDisplays() returns before the program has ended, so the test waits for the callback
  // before it reads the record.
  ASSERT_TRUE(answers.waitForCount(1));
  EXPECT_EQ(answers.values(), std::vector<bool>{true});
  EXPECT_EQ(readWholeFile(record), "displaysleepnow|HOME=unset");

  struct Case {
    const char *name;
    std::filesystem::path program;
    bool slept;
  };
  // Failing to start and failing after the start look alike to the caller: one answer, false. The
  // script without execute permission would exit with 0 if it were run, so false there shows that
  // it never ran.
  const Case cases[] = {
      {"non-zero exit", writeScript(folder / "failing", "exit 3"), false},
      {"killed by a signal", writeScript(folder / "killed", "kill -9 $$"), false},
      {"missing program", folder / "missing", false},
      {"not executable", writeScript(folder / "plain", "exit 0", 0644), false},
  };
  for (const auto &c : cases) {
    DisplayPowerService failing(DisplaySleepCommand{c.program, {"displaysleepnow"}, {}});
    vesk::testing::Recorder<bool> answer;
    failing.sleepDisplays([&answer](bool slept) { answer.add(slept); });
    ASSERT_TRUE(answer.waitForCount(1)) << c.name;
    EXPECT_EQ(answer.values(), std::vector<bool>{c.slept}) << c.name;
  }
}

// The order of the steps carries the proof: the program reports that it has started, no answer has
// come yet, the test releases it, and then the answer arrives.
TEST(DisplayPowerService, TheCallerIsNotHeldWhileTheProgramRuns) {
  vesk::testing::TemporaryDirectory folder;
  using vesk::automation::testing::ReadySignal;
  using vesk::automation::testing::writeScript;
  ReadySignal started(folder / "started");
  vesk::automation::testing::ReleaseSignal released(folder / "release");
  // The program runs until the test lets it go, so a call that waited for
  // it would never return to let it go.
  auto waiting = writeScript(folder / "pmset", "echo started > '" + started.path().string() +
                                                   "'\nread line < '" + released.path().string() + "'");
  DisplayPowerService service(DisplaySleepCommand{waiting, {"displaysleepnow"}, {}});
  vesk::testing::Recorder<bool> answers;
  service.sleepDisplays([&answers](bool slept) { answers.add(slept); });
  // Waiting for the start makes the zero count below meaningful; without it the count could be
  // zero merely because the program had not begun.
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(answers.count(), 0u);
  released.release();
  ASSERT_TRUE(answers.waitForCount(1));
  EXPECT_EQ(answers.values(), std::vector<bool>{true});
}

} // namespace
