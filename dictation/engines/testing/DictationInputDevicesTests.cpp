/*
 * Checks what the dictation engines make of an audio input: the microphone list, the device a
 * recording opens, the permission question and the wording of a refusal. It then runs real shell
 * scripts through the tool runner and works on real folders for the diagnostics and temporary
 * files. The microphone tests use a simulated input on a manual executor, which moves only when
 * the test drains it; the tool tests pump theirs, because a child process ends in its own time.
 * Tests that look up the user's folders first point TMPDIR or XDG_DATA_HOME at a scratch
 * directory.
 */
#include "dictation/engines/DictationInputDevices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "automation/testing/AutomationTestSupport.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/Executor.h"
#include "domain/PairedControllerRecord.h"
#include "dictation/engines/DictationRecorder.h"
#include "platform/simulated/SimulatedAudioInput.h"
#include "platform/audio/UnavailableAudio.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::dictation {
namespace {

using domain::TranscriptionInputDeviceDescriptor;
using platform::AudioInputDevice;

// Runs a task on a manual executor until it ends.
template <class T>
T finish(core::ManualExecutor &executor, core::Task<T> task) {
  std::optional<core::TaskResult<T>> outcome;
  core::start(executor, std::move(task), [&](core::TaskResult<T> result) { outcome = std::move(result); });
  // One drain is enough only for tasks whose steps all land on this executor. A task that waited
  // for another thread would leave outcome empty here.
  executor.runUntilIdle();
  // Two layers: the task ended, and it ended with a value.
  EXPECT_TRUE(outcome && *outcome);
  return std::move(**outcome);
}

// Encodes with the domain's own encoder, so the tests read the form the program stores. Each id
// derives from its name, so two different names make two different controllers, and no names make
// a valid but empty list.
std::string pairedList(std::vector<std::string> names) {
  std::vector<domain::PairedControllerRecord> records;
  for (auto &name : names)
    records.push_back({"device-" + name, name, core::Date{}});
  return *domain::encodePairedControllerList(records);
}

// Three inputs scripted out of name order (zeta, Alpha, beta), so a list that merely kept the
// input's order would fail. The default is device 13, beta, which is first neither in the script
// nor in the sorted list. main stands before input because members are built in that order and
// input takes a reference to it.
struct Microphones {
  core::ManualExecutor main;
  platform::SimulatedAudioInput input{main};

  Microphones() {
    input.setInputDevices({{11, "uid-zeta", "zeta"}, {12, "uid-alpha", "Alpha"}, {13, "uid-beta", "beta"}});
    input.setDefaultInputDeviceID(13);
  }
  // selectedName is the name remembered for the selected id; it shows only when that id is no
  // longer among the inputs.
  std::vector<TranscriptionInputDeviceDescriptor> list(const std::string &selected = "system-default",
                                                       std::optional<std::string> selectedName = std::nullopt,
                                                       std::optional<std::string> controller = std::nullopt) {
    return MacAudioInputDevice::inputDevices(input, selected, selectedName, controller);
  }
};

TEST(MicrophoneList, StartsWithTheDefaultThenTheControllerThenTheInputsByName) {
  Microphones fixture;

  // beta appears twice: inside the default's label, and under its own id so that it can be chosen
  // for itself. The last field is true only for the system default entry, not for the device that
  // is the default at the moment.
  std::vector<TranscriptionInputDeviceDescriptor> expected = {
      {"system-default", "System Default \u2014 beta", true, true},
      {"this-iphone", "Ada's iPhone", true, false},
      {"uid-alpha", "Alpha", true, false},
      {"uid-beta", "beta", true, false},
      {"uid-zeta", "zeta", true, false},
  };
  EXPECT_EQ(fixture.list("system-default", std::nullopt, "Ada's iPhone"), expected);
  // A selected id that is listed adds nothing.
  EXPECT_EQ(fixture.list("uid-zeta", "zeta", "Ada's iPhone"), expected);
}

// The default entry survives each failure, and a selected microphone that is gone stays in the
// list marked unavailable, so the current choice still has an entry to show.
TEST(MicrophoneList, EveryFailureGivesFewerEntriesNeverAFailure) {
  struct Case {
    const char *name;
    std::function<void(platform::SimulatedAudioInput &)> script;
    std::string selected;
    std::optional<std::string> selectedName;
    std::vector<TranscriptionInputDeviceDescriptor> expected;
  };
  // Without a usable default the label loses its device name and the third field, availability,
  // turns false.
  const TranscriptionInputDeviceDescriptor noDefault{"system-default", "System Default", false, true};
  // Device 99 matches none of 11, 12 and 13, so it counts as no default at all. When the query
  // fails no input can be listed, which leaves the default entry alone, plus the selected id if it
  // is another one. That id is shown under its remembered name, or as "Disconnected microphone"
  // when there is none.
  const std::vector<Case> cases = {
      {"no default input", [](auto &in) { in.setDefaultInputDeviceID(std::nullopt); }, "system-default",
       std::nullopt,
       {noDefault, {"uid-alpha", "Alpha", true, false}, {"uid-beta", "beta", true, false},
        {"uid-zeta", "zeta", true, false}}},
      {"a default that is not among the inputs", [](auto &in) { in.setDefaultInputDeviceID(99); }, "system-default",
       std::nullopt,
       {noDefault, {"uid-alpha", "Alpha", true, false}, {"uid-beta", "beta", true, false},
        {"uid-zeta", "zeta", true, false}}},
      {"a failing device query", [](auto &in) { in.setDeviceQueryFails(true); }, "system-default", std::nullopt,
       {noDefault}},
      {"a gone microphone without a name", [](auto &in) { in.setDeviceQueryFails(true); }, "uid-gone",
       std::nullopt, {noDefault, {"uid-gone", "Disconnected microphone", false, false}}},
      {"a gone microphone with its name", [](auto &in) { in.setDeviceQueryFails(true); }, "uid-gone",
       std::string("Desk Mic"), {noDefault, {"uid-gone", "Desk Mic", false, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since a script leaves its input changed.
    Microphones fixture;
    c.script(fixture.input);
    EXPECT_EQ(fixture.list(c.selected, c.selectedName), c.expected);
  }
}

// The list keeps an entry for a missing device, but this lookup gives nothing for one, so a
// recording is not started on a different microphone than the chosen one.
TEST(MicrophoneList, TheCaptureDeviceIsTheDefaultOrTheOneWithThatUniqueID) {
  Microphones fixture;
  auto &input = fixture.input;
  // "system-default" resolves through device id 13 to the real unique id; the placeholder itself
  // does not reach the capture.
  EXPECT_EQ(MacAudioInputDevice::captureDevice(input, "system-default"),
            (platform::AudioCaptureDevice{"uid-beta", "beta"}));
  EXPECT_EQ(MacAudioInputDevice::captureDevice(input, "uid-zeta"), (platform::AudioCaptureDevice{"uid-zeta", "zeta"}));
  EXPECT_FALSE(MacAudioInputDevice::captureDevice(input, "uid-gone"));
  input.setDefaultInputDeviceID(std::nullopt);
  EXPECT_FALSE(MacAudioInputDevice::captureDevice(input, "system-default"));
}

// The paired list wins when it decodes to at least one record. One record gives its name; two give
// a general label, since the name of one could be the wrong one. An empty or undecodable list
// falls back to the single name.
TEST(ControllerMicrophoneName, ComesFromThePairedListElseTheSingleName) {
  struct Case {
    const char *name;
    std::optional<std::string> list;
    std::optional<std::string> singleName;
    std::optional<std::string> expected;
  };
  // "Old iPhone" is stored beside most of the lists to show which source was used: the first case
  // must ignore it, and the three with an empty or unreadable list must return it.
  const std::vector<Case> cases = {
      {"one controller", pairedList({"Ada's iPhone"}), "Old iPhone", "Ada's iPhone"},
      {"two controllers", pairedList({"Ada's iPhone", "Bob's iPhone"}), std::nullopt, "Controller microphone"},
      {"an empty list", pairedList({}), "Old iPhone", "Old iPhone"},
      {"an undecodable list", std::string("{\"not\":\"a list\"}"), "Old iPhone", "Old iPhone"},
      {"records missing their names", std::string("[{\"id\":\"a\"}]"), "Old iPhone", "Old iPhone"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryUserDefaults defaults;
    // An absent value leaves its key unset, so the last case reads untouched defaults.
    if (c.list)
      defaults.setData("helper.pairedControllers.v2", core::Data::fromString(*c.list));
    if (c.singleName)
      defaults.setString("helper.pairedDeviceName", *c.singleName);
    EXPECT_EQ(MacAudioInputDevice::controllerMicrophoneName(defaults), c.expected);
  }
}

TEST(MicrophoneAccess, AsksOnlyWhenUndeterminedAndGivesTheAnswerOnTheMainExecutor) {
  using platform::MicrophoneAuthorization;
  struct Case {
    MicrophoneAuthorization status;
    bool answer;
    bool expected;
    int requests;
  };
  // Where no question may be asked, the scripted answer is the opposite of the expected result. An
  // authorized input with the answer false must still give true, so a result taken from the answer
  // by mistake would show.
  for (const auto &c : std::vector<Case>{{MicrophoneAuthorization::authorized, false, true, 0},
                                         {MicrophoneAuthorization::denied, true, false, 0},
                                         {MicrophoneAuthorization::restricted, true, false, 0},
                                         {MicrophoneAuthorization::notDetermined, true, true, 1},
                                         {MicrophoneAuthorization::notDetermined, false, false, 1}}) {
    core::ManualExecutor main;
    platform::SimulatedAudioInput input(main);
    input.setMicrophoneAuthorization(c.status);
    input.setAccessAnswer(c.answer);
    EXPECT_EQ(finish(main, requestMicrophoneAccess(input)), c.expected);
    // The count proves that a settled status does not prompt the user again.
    EXPECT_EQ(input.accessRequests(), c.requests);
  }
}

// A microphone that may not be recorded says why where the audio input
// knows, as every service that cannot act is told; else the refusal's own
// sentence.
TEST(MicrophoneAccess, ARefusalSaysTheInputsReasonWhereItHasOne) {
  // The inputs are declared before the cases because each Case holds only a reference to one.
  core::ManualExecutor main;
  platform::UnavailableAudioInput noServer(main, "no sound server");
  platform::SimulatedAudioInput denied(main);
  denied.setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied);
  struct Case {
    const char *name;
    const platform::AudioInput &input;
    std::string text;
  };
  // Both refusals have the same kind, permissionDenied; only the text tells them apart.
  const Case cases[] = {
      {"no sound server", noServer, "Microphones are not available: no sound server"},
      {"a refusal without a reason", denied, "Allow VESK Nimbo Host to use the microphone"},
  };
  for (const auto &c : cases) {
    auto refused = microphoneRefused(c.input);
    // The refusal comes as a general error. The pointer is null when it holds no dictation error,
    // hence the assertion before it is read.
    const auto *own = localTranscriptionError(refused.error());
    ASSERT_TRUE(own) << c.name;
    EXPECT_EQ(own->kind, LocalTranscriptionFailure::permissionDenied) << c.name;
    EXPECT_EQ(userText(*own), c.text) << c.name;
  }
}

TEST(SimulatedCapture, WritesTheChosenRecordingAndReportsItsEndFromAnotherThread) {
  vesk::testing::TemporaryDirectory directory;
  core::ManualExecutor main;
  platform::SimulatedAudioInput input(main);
  // 800 frames at 8000 Hz, a tenth of a second.
  input.setRecording(platform::SimulatedSilence{800, 8000});
  // The end is reported on another thread, so a promise carries it over. Waiting on its future
  // also makes sure the file is complete before its size is read.
  std::promise<std::pair<std::optional<std::string>, std::thread::id>> ended;
  auto capture = input.startCapture({"uid", "Mic"}, directory / "a.wav", [&](std::optional<std::string> error) {
    ended.set_value({std::move(error), std::this_thread::get_id()});
  });
  ASSERT_TRUE(capture);
  (*capture)->stop();
  auto [error, thread] = ended.get_future().get();
  EXPECT_FALSE(error);
  EXPECT_NE(thread, std::this_thread::get_id());
  // A 44-byte header, then 800 frames of one 16-bit sample: 800 * 2 = 1600 bytes.
  EXPECT_EQ(std::filesystem::file_size(directory / "a.wav"), 44u + 1600u);

  // A refusal comes back from startCapture itself, so there is no capture to stop and the callback
  // given here can be empty.
  input.refuseNextCapture(platform::AudioCaptureError(platform::AudioCaptureFailure::waveUnsupported));
  auto refused = input.startCapture({"uid", "Mic"}, directory / "b.wav", [](auto) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::AudioCaptureFailure::waveUnsupported);

  // This failure comes later: the start succeeds, and the error arrives through the end callback
  // after the stop.
  input.failNextRecording("The device went away");
  std::promise<std::optional<std::string>> failed;
  auto second = input.startCapture({"uid", "Mic"}, directory / "c.wav",
                                   [&](std::optional<std::string> text) { failed.set_value(std::move(text)); });
  ASSERT_TRUE(second);
  (*second)->stop();
  EXPECT_EQ(failed.get_future().get(), "The device went away");
}

// ---- The tool runner, on real scripts.

struct DictationTool : ::testing::Test {
  vesk::testing::TemporaryDirectory directory;
  automation::testing::PumpedExecutor main;

  // Three layers: whether the task ended, whether it ended with a value, and whether the tool ran
  // or the runner failed. A nonzero exit code is still a value, not an error.
  std::optional<core::TaskResult<core::Expected<DictationToolOutput, automation::AutomationError>>> outcome;
  // The runner is given main as well, so its time limit follows the test's clock and can be
  // advanced by hand.
  void start(std::filesystem::path executable, std::vector<std::string> arguments = {}) {
    core::start(main, runDictationTool(std::move(executable), std::move(arguments), &main),
                [this](auto result) { outcome = std::move(result); });
  }
  // Moves the result out but leaves outcome set, so a test that runs several tools must reset it
  // between them.
  core::Expected<DictationToolOutput, automation::AutomationError> wait() {
    EXPECT_TRUE(main.pumpUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome && *outcome);
    return std::move(**outcome);
  }
};

TEST_F(DictationTool, TheTextIsOutputThenErrorsTrimmedOrEmptyWhenNotUtf8) {
  struct Case {
    const char *name;
    std::string script;
    DictationToolOutput expected;
  };
  // The streams are joined with nothing between them: "out " and "err\n" become "out err\n", then
  // "out err". The octal bytes 377 and 376 cannot occur in UTF-8, so the whole text is dropped
  // while exit code 2 is kept. "a b" stays one argument, as no shell splits it.
  const std::vector<Case> cases = {
      {"only standard error", "echo '  no speech found  ' >&2\nexit 3\n", {3, "no speech found"}},
      {"both streams", "printf 'out '\nprintf 'err\\n' >&2\n", {0, "out err"}},
      {"invalid UTF-8", "printf '\\377\\376 text'\nexit 2\n", {2, ""}},
      {"the arguments, as given", "printf '%s|' \"$@\"\n", {0, "a b|c|"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next wait() would find the previous outcome and not wait for the new tool.
    outcome.reset();
    auto script = automation::testing::writeScript(directory / "tool.sh", c.script);
    start(script, {"a b", "c"});
    auto result = wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST_F(DictationTool, TheToolGetsNoEnvironment) {
  // env prints each variable it was given, so empty output with exit code 0 means there were none.
  start("/usr/bin/env");
  auto result = wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (DictationToolOutput{0, ""}));
}

TEST_F(DictationTool, AToolPastThirtySecondsFailsWithTheRunnersTimeOut) {
  automation::testing::ReadySignal ready(directory / "ready");
  // The script reports through the path in its first argument, then sleeps for longer than the
  // limit. With exec, the sleep is the very process the runner started.
  auto script =
      automation::testing::writeScript(directory / "slow.sh", "echo ready > \"$1\"\nexec /bin/sleep 60\n");
  start(script, {ready.path().string()});
  main.runUntilIdle();
  // The process must be running and the 30-second timer armed before the clock moves; time
  // advanced earlier would pass with no timer to fire.
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(main.waitForArmed(std::chrono::seconds(30)));
  // Only the executor's clock moves, so the test does not spend half a minute here.
  main.advance(std::chrono::seconds(30));
  auto result = wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), automation::AutomationError(automation::AutomationFailure::timeout,
                                                         "The command timed out"));
}

// ---- The diagnostics folder and temporary files.

TEST(DictationDiagnosticsFolder, IsRemovedWithoutFollowingLinksOutOfIt) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::ScopedEnvironmentVariable data("XDG_DATA_HOME", (home / "data").string());
  auto release = platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host"}});
  auto development = platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host.dev"}});

  // Absent: nothing changes.
  removeDictationDiagnosticsFolder(release);
  // Looking for the folder must not create its parents either.
  EXPECT_FALSE(std::filesystem::exists(home / "data"));

  // The target of the links below. A removal that went through a link would take keep.txt with it.
  auto outside = home / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  for (const char *folder : {"VESK Nimbo", "VESK Nimbo Dev"}) {
    auto diagnostics = home / "data" / folder / "Dictation Diagnostics";
    std::filesystem::create_directories(diagnostics / "nested");
    std::ofstream(diagnostics / "nested" / "log.txt") << "log";
    std::filesystem::create_directory_symlink(outside, diagnostics / "link");
  }
  // A neighbour of the diagnostics folder, which must outlive it.
  std::ofstream(home / "data" / "VESK Nimbo" / "journal.json") << "{}";

  // The development build goes first, while both folders exist, to show that each identifier
  // removes only its own.
  removeDictationDiagnosticsFolder(development);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "VESK Nimbo Dev" / "Dictation Diagnostics"));
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "VESK Nimbo" / "Dictation Diagnostics"));
  removeDictationDiagnosticsFolder(release);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "VESK Nimbo" / "Dictation Diagnostics"));
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "VESK Nimbo" / "journal.json"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
}

TEST(DictationTemporaryFile, IsAFreshNameInThePrivateFolderOrItsError) {
  vesk::testing::TemporaryDirectory directory;
  {
    // Scoped, so that TMPDIR is restored before the second half sets it again.
    vesk::testing::ScopedEnvironmentVariable tmp("TMPDIR", directory.path().string());
    auto first = dictationTemporaryFile("vesk-nimbo-dictation-", ".wav");
    auto second = dictationTemporaryFile("vesk-nimbo-dictation-", ".wav");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), *platform::privateTemporaryDirectory());
    EXPECT_TRUE(first->filename().string().starts_with("vesk-nimbo-dictation-"));
    EXPECT_EQ(first->extension(), ".wav");
    // Only the name is chosen; making the file is left to whoever uses it.
    EXPECT_FALSE(std::filesystem::exists(*first));
  }
  // A private folder that another made open to all is refused.
  auto shared = directory / "shared";
  std::filesystem::create_directories(shared);
  vesk::testing::ScopedEnvironmentVariable tmp("TMPDIR", shared.string());
  // This lookup also creates the folder, which must exist before its permissions can be changed.
  auto folder = *platform::privateTemporaryDirectory();
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  auto refused = dictationTemporaryFile("whisper-download-", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::FileFailure::notPrivate);
}

} // namespace
} // namespace vesk::dictation
