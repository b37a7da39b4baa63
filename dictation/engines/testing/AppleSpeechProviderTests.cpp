/*
 * Tests AppleSpeechProvider against a simulated microphone and recogniser that follow a script,
 * then against PocketSphinx with real audio. The fixtures run the engine's asynchronous calls to
 * their end on a pumped executor and turn the outcome into text: "ok", "ok: " with the transcript,
 * or the error's own words. A script must be set before the call that is to use it. Many tests end
 * by looking for temporary files left in the scratch folder.
 */
#include "dictation/engines/AppleSpeechProvider.h"

#include <gtest/gtest.h>

#include "dictation/engines/PocketSphinxSpeechRecognition.h"
#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "domain/PairedControllerRecord.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedAudioInput.h"
#include "platform/simulated/SimulatedSpeechRecognition.h"
#include "test_support/BuildPaths.h"

namespace vesk::dictation {
namespace {

using platform::SimulatedRecognizerScript;
using platform::SpeechAuthorization;
using platform::SpeechRecognitionResult;
using platform::SpeechRecognitionUpdate;
using testing::shown;

// An update holds a result with its final flag, or an error's text; the empty second member here
// means no error.
SpeechRecognitionUpdate finalResult(std::string text) { return {SpeechRecognitionResult{std::move(text), true}, {}}; }
SpeechRecognitionUpdate partialResult(std::string text) { return {SpeechRecognitionResult{std::move(text), false}, {}}; }
SpeechRecognitionUpdate recognitionFailure(std::string text) { return {std::nullopt, std::move(text)}; }

// The engine on the simulated microphones and recogniser, for "en_US".
struct AppleFixture {
  // Declared first and so destroyed last, once the engine and the simulation that write files are
  // gone.
  testing::EngineScratch scratch;
  automation::testing::PumpedExecutor main;
  platform::MemoryUserDefaults defaults;
  // Owned apart, so a test can end their threads and look after them.
  std::unique_ptr<platform::SimulatedAudioInput> inputs = std::make_unique<platform::SimulatedAudioInput>(main);
  // Refers into `inputs`, as `speech` does into `recognition`, so neither may be used after
  // endThreads().
  platform::SimulatedAudioInput &input = *inputs;
  std::unique_ptr<platform::SimulatedSpeechRecognition> recognition =
      std::make_unique<platform::SimulatedSpeechRecognition>(main);
  platform::SimulatedSpeechRecognition &speech = *recognition;
  std::shared_ptr<AppleSpeechProvider> provider;

  AppleFixture() {
    // The only device and also the default, which is why a successful start reports "Desk Mic"
    // without a selection.
    input.setInputDevices({{1, "uid-desk", "Desk Mic"}});
    input.setDefaultInputDeviceID(1);
    speech.setRecognizer("en_US", {});
  }
  // Runs before the members are destroyed: the engine goes first, then the executor is drained
  // while the settings and the simulation still exist for any queued work.
  ~AppleFixture() {
    provider.reset();
    main.runUntilIdle();
  }

  // Made on first use, so a test can fill the settings and devices beforehand; later calls return
  // the same engine. The reference ends with endThreads().
  AppleSpeechProvider &engine() {
    if (!provider)
      provider = AppleSpeechProvider::make({defaults, input, speech, "en_US"});
    return *provider;
  }
  // Replaces the "en_US" recogniser. An engine already made picks the new script up at its next
  // transcription, because it asks for a recogniser anew.
  void script(std::vector<SpeechRecognitionUpdate> updates, bool onDevice = true) {
    SimulatedRecognizerScript script;
    script.updates = std::move(updates);
    script.supportsOnDeviceRecognition = onDevice;
    speech.setRecognizer("en_US", script);
  }
  // The default bytes are only the shape of a WAV header: the simulated recogniser answers from
  // its script, not from the audio.
  std::string upload(const std::string &bytes = "RIFF....WAVE", const std::string &extension = "wav") {
    return shown(testing::runToEnd(main, engine().transcribeUpload(core::Data::fromString(bytes), extension)));
  }
  std::string start() { return shown(testing::runToEnd(main, engine().startRecording())); }
  std::string stop() { return shown(testing::runToEnd(main, engine().stopAndTranscribe())); }
  // Ends every thread of the simulation, so nothing more is written.
  void endThreads() {
    // The engine is released before the input and the recogniser it was given.
    provider.reset();
    inputs.reset();
    recognition.reset();
  }
};

TEST(AppleSpeech, AvailabilityAsksForANewRecogniserEveryTime) {
  AppleFixture fixture;
  auto &engine = fixture.engine();
  EXPECT_EQ(engine.model(), (domain::TranscriptionModelDescriptor{"apple-speech", "PocketSphinx", "", 0, true}));
  EXPECT_EQ(engine.id(), domain::TranscriptionProviderID::appleSpeech);
  EXPECT_EQ(engine.availability(), TranscriptionAvailability::ready);

  SimulatedRecognizerScript unavailable;
  unavailable.isAvailable = false;
  fixture.speech.setRecognizer("en_US", unavailable);
  EXPECT_TRUE(engine.isUnavailable());
  EXPECT_EQ(fixture.upload(), "Local whisper.cpp is not installed");
  fixture.speech.removeRecognizer("en_US");
  EXPECT_EQ(engine.availability(), TranscriptionAvailability::unavailable);
  EXPECT_EQ(fixture.upload(), "Local whisper.cpp is not installed");
  // One for each question put to the engine: availability, isUnavailable and an upload, then
  // availability and an upload after the removal. A cached recogniser would give a lower count.
  EXPECT_EQ(fixture.speech.recognizersMade(), 5);
  EXPECT_TRUE(fixture.speech.recognitionRequests().empty());
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

TEST(AppleSpeech, ARefusedMicrophoneOrSpeechPermissionIsTheMicrophonesText) {
  using platform::MicrophoneAuthorization;
  struct Case {
    MicrophoneAuthorization microphone;
    // The status before the start; `answer` is what a request would bring, and matters only when
    // this is notDetermined.
    SpeechAuthorization speech;
    SpeechAuthorization answer;
    std::string expected;
    int speechRequests;
  };
  const std::string refused = "Allow VESK Nimbo Host to use the microphone";
  // The answers in the settled rows contradict the status on purpose: authorized with an answer of
  // denied still starts, and denied with an answer of authorized is still refused, both with 0
  // requests. Only notDetermined leads to a request, and then the answer decides.
  const std::vector<Case> cases = {
      {MicrophoneAuthorization::authorized, SpeechAuthorization::authorized, SpeechAuthorization::denied, "ok", 0},
      {MicrophoneAuthorization::denied, SpeechAuthorization::authorized, SpeechAuthorization::authorized, refused, 0},
      {MicrophoneAuthorization::authorized, SpeechAuthorization::denied, SpeechAuthorization::authorized, refused, 0},
      {MicrophoneAuthorization::authorized, SpeechAuthorization::restricted, SpeechAuthorization::authorized, refused, 0},
      {MicrophoneAuthorization::authorized, SpeechAuthorization::notDetermined, SpeechAuthorization::authorized, "ok",
       1},
      {MicrophoneAuthorization::authorized, SpeechAuthorization::notDetermined, SpeechAuthorization::denied, refused,
       1},
  };
  for (const auto &c : cases) {
    AppleFixture fixture;
    fixture.input.setMicrophoneAuthorization(c.microphone);
    fixture.speech.setSpeechAuthorization(c.speech);
    fixture.speech.setSpeechAuthorizationAnswer(c.answer);
    EXPECT_EQ(fixture.start(), c.expected);
    EXPECT_EQ(fixture.speech.speechAuthorizationRequests(), c.speechRequests);
    // The input's name is set only by a start that succeeded; a refusal leaves it empty.
    EXPECT_EQ(fixture.engine().inputSourceName(), c.expected == "ok" ? std::optional<std::string>("Desk Mic")
                                                                      : std::nullopt);
    // Ends the capture in the rows that started one; in the refused rows it is called on an idle
    // engine.
    fixture.engine().cancelRecording();
  }
}

TEST(AppleSpeech, TheHandlerActsOnceOnAFinalResultOrAnError) {
  struct Case {
    const char *name;
    std::vector<SpeechRecognitionUpdate> updates;
    std::string expected;
  };
  // The first final result or error settles the outcome, and what follows it is dropped. Partial
  // text is never used as a fallback: "Se" followed by an error gives the error alone. Text is
  // trimmed before it is tested for emptiness, so " \n\t " counts as no speech just as "" does.
  const std::vector<Case> cases = {
      {"a final result, trimmed", {finalResult("  Send the report \n")}, "ok: Send the report"},
      {"partial results are ignored", {partialResult("Send"), partialResult("Send the"), finalResult("Send the report")},
       "ok: Send the report"},
      {"an empty final result", {finalResult("")}, "Whisper did not detect speech"},
      {"a blank final result", {finalResult(" \n\t ")}, "Whisper did not detect speech"},
      {"an error", {partialResult("Se"), recognitionFailure("No speech detected")}, "No speech detected"},
      {"a second final result is ignored", {finalResult("first"), finalResult("second")}, "ok: first"},
      {"an error after the final result is ignored", {finalResult("first"), recognitionFailure("late")}, "ok: first"},
      {"a result after an error is ignored", {recognitionFailure("Recognition failed"), finalResult("late")}, "Recognition failed"},
      {"an update with neither is ignored", {{std::nullopt, std::nullopt}, finalResult("after")}, "ok: after"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so a late update of one cannot reach the next.
    AppleFixture fixture;
    fixture.script(c.updates);
    EXPECT_EQ(fixture.upload(), c.expected);
  }
}

TEST(AppleSpeech, RecognitionIsAskedForFinalResultsOnTheDeviceWhenItCan) {
  for (bool onDevice : {true, false}) {
    AppleFixture fixture;
    fixture.script({finalResult("hello")}, onDevice);
    EXPECT_EQ(fixture.upload(), "ok: hello");
    auto requests = fixture.speech.recognitionRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The first option, false, declines partial results; the second follows what the recogniser
    // says it supports. The upload succeeds either way.
    EXPECT_EQ(requests[0].options, (platform::SpeechRecognitionOptions{false, onDevice}));
  }
}

TEST(AppleSpeech, TheMicrophonesAreTheEnginesShared) {
  AppleFixture fixture;
  fixture.defaults.setString("transcription.inputDeviceID", "uid-desk");
  domain::PairedControllerRecord iphone{"device-1", "Ada's iPhone", core::Date{}};
  fixture.defaults.setData(domain::pairedControllersKey,
                           core::Data::fromString(*domain::encodePairedControllerList({iphone})));
  // Without a default device "system-default" has nothing to stand for, so selecting it fails
  // below and the earlier choice stays.
  fixture.input.setDefaultInputDeviceID(std::nullopt);
  auto &engine = fixture.engine();
  EXPECT_EQ(engine.selectedInputDeviceID(), "uid-desk");
  EXPECT_EQ(shown(engine.selectInputDevice("system-default")),
            "The selected microphone is unavailable: system-default");
  EXPECT_EQ(engine.selectedInputDeviceID(), "uid-desk");
  // The controller's microphone is listed and may be chosen, but no Mac
  // device records for it.
  EXPECT_EQ(shown(engine.selectInputDevice("this-iphone")), "ok");
  EXPECT_EQ(fixture.start(), "The selected microphone is unavailable: Ada's iPhone");
  // The start failed before any capture was opened.
  EXPECT_TRUE(fixture.input.captures().empty());
  EXPECT_EQ(shown(engine.selectInputDevice("uid-desk")), "ok");
  EXPECT_EQ(fixture.start(), "ok");
  EXPECT_EQ(fixture.start(), "Dictation is already recording");
  // Refused during a recording even though this device is the one already selected.
  EXPECT_EQ(shown(engine.selectInputDevice("uid-desk")), "Dictation is already recording");
}

TEST(AppleSpeech, TheRecordingIsGoneAfterSuccessFailureAndCancel) {
  AppleFixture fixture;
  auto &engine = fixture.engine();
  // Success.
  fixture.script({finalResult("hello")});
  EXPECT_EQ(fixture.start(), "ok");
  EXPECT_EQ(fixture.stop(), "ok: hello");
  auto requests = fixture.speech.recognitionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].file.filename().string().starts_with("vesk-nimbo-apple-dictation-"));
  EXPECT_EQ(requests[0].file.extension(), ".wav");
  // The request keeps the file's bytes as well as its path, so the size can be checked after the
  // file is deleted: 44 bytes of WAV header and 32,000 of samples.
  EXPECT_EQ(requests[0].audio->size(), 44u + 32'000u);
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  // A successful stop keeps the input's name, unlike the failed recording and the cancel below.
  EXPECT_EQ(engine.inputSourceName(), "Desk Mic");
  // The recogniser's error.
  fixture.script({recognitionFailure("The audio was unusable")});
  EXPECT_EQ(fixture.start(), "ok");
  EXPECT_EQ(fixture.stop(), "The audio was unusable");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  // The recording's error: passed on, and the engine idle as after a cancel.
  fixture.input.failNextRecording("The device went away");
  // The start still succeeds; the recording's failure comes out only at the stop.
  EXPECT_EQ(fixture.start(), "ok");
  EXPECT_EQ(fixture.stop(), "The device went away");
  EXPECT_EQ(engine.inputSourceName(), std::nullopt);
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  EXPECT_EQ(fixture.start(), "ok");
  // A cancel, which also clears the input name; the capture finishes its
  // file only after the cancel removed the name.
  engine.cancelRecording();
  EXPECT_EQ(engine.inputSourceName(), std::nullopt);
  EXPECT_EQ(fixture.stop(), "Dictation is not recording");
  // The folder is settled only when the threads have ended; a look before that could miss a file
  // the capture had yet to write. `engine` must not be used from here on.
  fixture.endThreads();
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

TEST(AppleSpeech, UploadsAreCheckedBeforeAnythingIsWritten) {
  AppleFixture fixture;
  // No extension, an unsupported one, one with a path in it, no bytes, and one byte more than 24
  // MiB (24 × 1,048,576 = 25,165,824). All give the same text.
  for (auto [bytes, extension] : std::vector<std::pair<std::string, std::string>>{
           {"audio", ""}, {"audio", "mp3"}, {"audio", "../x"}, {"", "wav"},
           {std::string(25'165'825, 'a'), "m4a"}}) {
    EXPECT_EQ(fixture.upload(bytes, extension), "The iPhone recording could not be read") << extension;
  }
  // The checks come before the engine even asks for a recogniser.
  EXPECT_EQ(fixture.speech.recognizersMade(), 0);
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});

  fixture.script({finalResult("uploaded")});
  // The extension is matched without regard to case and written in lower case; the content is not
  // examined, so these bytes pass.
  EXPECT_EQ(fixture.upload("caf bytes", "CAF"), "ok: uploaded");
  auto requests = fixture.speech.recognitionRequests();
  ASSERT_EQ(requests.size(), 1u);
  auto name = requests[0].file.filename().string();
  EXPECT_TRUE(name.starts_with("vesk-nimbo-apple-upload-")) << name;
  // 24 characters of prefix, 36 that vary and 4 of ".caf": 64 in all.
  EXPECT_EQ(name.size(), std::string("vesk-nimbo-apple-upload-").size() + 36 + 4) << name;
  EXPECT_EQ(requests[0].file.extension(), ".caf");
  EXPECT_EQ(requests[0].audio, "caf bytes");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

// ---- On this system's recogniser: PocketSphinx with its English model.

struct PocketSphinxFixture {
  testing::EngineScratch scratch;
  automation::testing::PumpedExecutor main;
  platform::MemoryUserDefaults defaults;
  // Needed to make the engine, but no audio comes from it: these tests only upload.
  platform::SimulatedAudioInput input{main};
  PocketSphinxSpeechRecognition recognition{{main, vesk::testing::buildPath("VESK_AUDIO_CONVERTER")}};

  std::string upload(const std::string &locale, const std::filesystem::path &file, const std::string &extension) {
    auto engine = AppleSpeechProvider::make({defaults, input, recognition, locale});
    auto bytes = core::Data::fromString(automation::testing::readWholeFile(file));
    return shown(testing::runToEnd(main, engine->transcribeUpload(std::move(bytes), extension)));
  }
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body,
// ahead of the work. It expands to several statements and cannot be the body of an if without
// braces.
#define VESK_REQUIRE_POCKETSPHINX()                                                                               \
  VESK_REQUIRE_TOOLS(testing::ffmpeg, "/usr/bin/pocketsphinx_continuous");                                         \
  if (!PocketSphinxInstallation{}.hasModel())                                                                      \
    GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";

TEST(PocketSphinxSpeech, SpokenEnglishUploadedAsM4aGivesATranscript) {
  VESK_REQUIRE_POCKETSPHINX();
  VESK_REQUIRE_TOOLS(testing::espeak);
  PocketSphinxFixture fixture;
  testing::speak(fixture.scratch / "speech.wav");
  testing::reencode(fixture.scratch / "speech.wav", fixture.scratch / "speech.m4a");
  auto text = fixture.upload("en_US", fixture.scratch / "speech.m4a", "m4a");
  ASSERT_TRUE(text.starts_with("ok: ")) << text;
  // "ok: " is 4 characters, so more than that means some words were heard; which ones is left
  // open, as the recogniser may mishear.
  EXPECT_GT(text.size(), 4u);
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

TEST(PocketSphinxSpeech, ASecondOfSilenceIsNoSpeech) {
  VESK_REQUIRE_POCKETSPHINX();
  VESK_REQUIRE_TOOLS(testing::sox);
  PocketSphinxFixture fixture;
  // With -n sox reads no input, and "trim 0 1" cuts one second of the silence it makes: 16 kHz,
  // mono, 16 bits.
  ASSERT_TRUE(testing::commandOutput(std::string(testing::sox) + " -n -r 16000 -c 1 -b 16 " +
                                     testing::quoted(fixture.scratch / "silence.wav") + " trim 0 1"));
  EXPECT_EQ(fixture.upload("en_US_POSIX", fixture.scratch / "silence.wav", "wav"), "Whisper did not detect speech");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

TEST(PocketSphinxSpeech, OnlyEnglishHasARecogniserAndNoPermissionIsAsked) {
  PocketSphinxFixture fixture;
  PocketSphinxInstallation missing;
  // A dictionary that does not exist is enough for the model to count as missing, and then even
  // English gets no recogniser.
  missing.dictionary = fixture.scratch / "no.dict";
  PocketSphinxSpeechRecognition withoutModel{{fixture.main, vesk::testing::buildPath("VESK_AUDIO_CONVERTER"), missing}};
  EXPECT_EQ(withoutModel.recognizer("en_US"), nullptr);
  EXPECT_EQ(fixture.recognition.recognizer("de_DE"), nullptr);
  auto german = AppleSpeechProvider::make({fixture.defaults, fixture.input, fixture.recognition, "de_DE"});
  EXPECT_EQ(german->availability(), TranscriptionAvailability::unavailable);
  // "x" passes the upload checks, so the failure comes from the recogniser missing for German.
  EXPECT_EQ(shown(testing::runToEnd(fixture.main, german->transcribeUpload(core::Data::fromString("x"), "wav"))),
            "Local whisper.cpp is not installed");
  EXPECT_EQ(fixture.recognition.authorizationStatus(), SpeechAuthorization::authorized);
  std::optional<SpeechAuthorization> answer;
  fixture.recognition.requestAuthorization([&](SpeechAuthorization given) { answer = given; });
  // The answer may arrive through the executor, so it is run before the answer is read.
  fixture.main.runUntilIdle();
  EXPECT_EQ(answer, SpeechAuthorization::authorized);
  // Only this part needs the installed model, so it is guarded by itself and the rest of the test
  // runs without one.
  if (PocketSphinxInstallation{}.hasModel()) {
    auto recognizer = fixture.recognition.recognizer("en_GB");
    ASSERT_NE(recognizer, nullptr);
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  }
}

} // namespace
} // namespace vesk::dictation
