#include "dictation/engines/LocalWhisperProvider.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "observability/ObservabilityCenter.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedAudioInput.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/BuildPaths.h"

namespace vesk::dictation {
namespace {

using testing::shown;

// Supplies the id, the file name and the size for the fixture's model. The size matters, because a
// file even one byte short counts as not installed.
const WhisperModelCatalog::Entry tinyModel = *WhisperModelCatalog::entry("tiny");

// The engine on the simulated microphones, with the real converter beside
// the program, the stand-in whisper-cli and a model of the right size set
// by the two path settings.
struct WhisperFixture {
  // Declared first because later members take their paths from it, and so destroyed last.
  testing::EngineScratch scratch;
  automation::testing::PumpedExecutor main;
  platform::MemoryUserDefaults defaults;
  // Owned apart, so a test can end the capture threads and look after them.
  std::unique_ptr<platform::SimulatedAudioInput> inputs = std::make_unique<platform::SimulatedAudioInput>(main);
  // A shorthand that is valid only as long as inputs holds its object. A test that resets inputs
  // must not use it afterwards.
  platform::SimulatedAudioInput &input = *inputs;
  testing::WhisperStandIn whisper{scratch / "whisper"};
  std::filesystem::path model = scratch / "models" / std::string(tinyModel.fileName);
  // Handed to the provider when engine() builds it, so a test that wants another converter has to
  // set this earlier.
  std::filesystem::path converter = vesk::testing::buildPath("VESK_AUDIO_CONVERTER");
  // Read through a callback, so a change also reaches a provider that already exists.
  unsigned processors = 4;
  // Like the converter, this is taken when the provider is built. Replacing it lets a test
  // simulate a system that refuses a new thread.
  core::QueueFactory makeQueue = core::systemQueues();
  std::shared_ptr<LocalWhisperProvider> provider;

  WhisperFixture() {
    input.setInputDevices({{1, "uid-desk", "Desk Mic"}, {2, "uid-usb", "USB Mic"}});
    input.setDefaultInputDeviceID(1);
    defaults.setString(whisperExecutablePathKey, whisper.executable().string());
    defaults.setString(whisperSelectedModelIDKey, std::string(tinyModel.id));
    defaults.setString(whisperModelPathKey, model.string());
    testing::sparseFile(model, tinyModel.sizeBytes);
  }
  ~WhisperFixture() {
    // Captures report their end from threads of their own.
    provider.reset();
    // Runs what those threads have posted while the executor and the rest of the fixture still
    // exist.
    main.runUntilIdle();
  }

  // Builds the provider once and returns the same one afterwards. Building it late gives a test
  // time to arrange settings, files and the converter first.
  LocalWhisperProvider &engine() {
    if (!provider) {
      LocalWhisperProvider::Environment environment{defaults, input, converter};
      // With no other places to look in, the path setting is the only way to the tool. A
      // whisper-cli installed on the machine cannot slip in, and removing the setting means that
      // there is no tool.
      environment.places = WhisperRuntimePlaces{std::nullopt, {}};
      environment.bundle = platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host"}});
      environment.processorCount = [this] { return processors; };
      // The tools' time limits run on the pumped clock, so a test can let 30 seconds pass without
      // waiting for them.
      environment.toolDeadlines = &main;
      environment.makeQueue = makeQueue;
      provider = LocalWhisperProvider::make(std::move(environment));
    }
    return *provider;
  }
  // A converter that notes the file it is given and its mode in
  // "converted", then converts it.
  void noteConverterInput() {
    // The seventh argument is the converter's input file. The script notes its path and mode while
    // the file still exists, then becomes the real converter with the same arguments. Call this
    // before engine() first builds the provider.
    converter = automation::testing::writeScript(
        scratch / "noting-converter",
        "/usr/bin/stat -c '%n %a' \"$7\" > " + testing::quoted(scratch / "converted") + "\nexec " +
            testing::quoted(vesk::testing::buildPath("VESK_AUDIO_CONVERTER")) + " \"$@\"");
  }
  // The file the converter was given, and its mode.
  std::pair<std::filesystem::path, std::string> converterInput() const {
    // The note reads "path mode" and is split at its first space, so the path must not contain
    // one. The mode keeps the line break that stat prints, as in "600" followed by a newline.
    std::string seen = automation::testing::readWholeFile(scratch / "converted");
    auto space = seen.find(' ');
    if (space == std::string::npos)
      return {};
    return {seen.substr(0, space), seen.substr(space + 1)};
  }
  std::string upload(const std::string &bytes, const std::string &extension) {
    return shown(testing::runToEnd(main, engine().transcribeUpload(core::Data::fromString(bytes), extension)));
  }
  std::string uploadFile(const std::filesystem::path &file, const std::string &extension) {
    return upload(automation::testing::readWholeFile(file), extension);
  }
  std::string start() { return shown(testing::runToEnd(main, engine().startRecording())); }
  std::string stop() { return shown(testing::runToEnd(main, engine().stopAndTranscribe())); }
  std::string record(platform::SimulatedRecording recording) {
    input.setRecording(std::move(recording));
    // A failed start gets its own prefix, so a test cannot mistake it for an error from the stop.
    if (auto started = start(); started != "ok")
      return "start: " + started;
    return stop();
  }
  // The length becomes a whole number of frames at 16 kHz: 0.5 seconds gives 8,000. The return
  // value is the file's bytes, ready to be uploaded.
  std::string silenceFile(double seconds) {
    auto file = scratch / "silence.wav";
    EXPECT_TRUE(platform::SimulatedAudioInput::writeSilence(
        file, {static_cast<std::uint32_t>(std::lround(seconds * 16'000)), 16'000}));
    return automation::testing::readWholeFile(file);
  }
};

// Where the engine's working files are expected. The dereference requires that the platform has
// such a folder.
std::filesystem::path privateFolder() { return *platform::privateTemporaryDirectory(); }

TEST(LocalWhisper, EachUploadFormatIsConvertedToSixteenKilohertzMonoForWhisperWithTheExactArguments) {
  VESK_REQUIRE_TOOLS(testing::espeak, testing::ffmpeg, testing::soxi);
  WhisperFixture fixture;
  auto speech = fixture.scratch / "speech.wav";
  testing::speak(speech);
  testing::reencode(speech, fixture.scratch / "speech.m4a");
  testing::reencode(speech, fixture.scratch / "speech.caf");
  const double spoken = testing::measure(speech).seconds;
  // With more than a second of speech, the 2 percent tolerance on the length below is at least 20
  // milliseconds.
  ASSERT_GT(spoken, 1.0);

  for (const char *extension : {"wav", "m4a", "caf"}) {
    SCOPED_TRACE(extension);
    // The line breaks and doubled spaces are deliberate: runs of white space must become one space
    // and the ends must be trimmed, giving "Hello world".
    fixture.whisper.follow("transcript", "Hello\n\n  world ");
    auto file = fixture.scratch / (std::string("speech.") + extension);
    EXPECT_EQ(fixture.uploadFile(file, extension), "ok: Hello world");

    auto arguments = fixture.whisper.arguments();
    ASSERT_EQ(arguments.size(), 15u);
    // The values after "-f" and "-of". Both paths are chosen by the engine, so they are read from
    // the call, put back into the expected list, and have their folder, prefix and extension
    // checked separately.
    std::filesystem::path converted = arguments[3];
    std::filesystem::path base = arguments[14];
    EXPECT_EQ(arguments, (std::vector<std::string>{"-m", fixture.model.string(), "-f", converted.string(), "-l",
                                                   "auto", "-t", "4", "-bo", "1", "-nt", "-np", "-otxt", "-of",
                                                   base.string()}));
    EXPECT_EQ(converted.parent_path(), privateFolder());
    EXPECT_TRUE(converted.filename().string().starts_with("vesk-nimbo-whisper-input-"));
    EXPECT_EQ(converted.extension(), ".wav");
    EXPECT_EQ(base.parent_path(), privateFolder());
    EXPECT_TRUE(base.filename().string().starts_with("vesk-nimbo-transcript-"));
    // The base has no extension because whisper-cli adds ".txt" itself when "-otxt" is given.
    EXPECT_EQ(base.extension(), "");
    // The prefixes are 25 and 22 characters long, so this compares only what follows them: the two
    // files do not share one suffix.
    EXPECT_NE(converted.stem().string().substr(25), base.filename().string().substr(22));

    auto measured = testing::measure(fixture.whisper.inputCopy());
    EXPECT_EQ(measured.sampleRate, 16'000);
    EXPECT_EQ(measured.channels, 1);
    EXPECT_EQ(measured.bits, 16);
    EXPECT_NEAR(measured.seconds, spoken, spoken * 0.02);
    EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  }
}

// What the engine lacks is what its availability says, in words: the tool,
// the selected model, or both.
TEST(LocalWhisper, TheReasonsNameWhatIsMissingAndMatchTheAvailability) {
  struct Case {
    const char *name;
    bool tool;
    bool model;
    TranscriptionAvailability availability;
    std::vector<std::string> reasons;
  };
  // The missing files lie in the scratch home, which the reasons shorten to a tilde.
  const std::string noTool = "no whisper-cli program (looked at ~/gone/whisper-cli)";
  const std::string noModel =
      "no Tiny model file (ggml-tiny.bin) at ~/gone/tiny.bin, in ~/.cache/whisper.cpp or in the Hugging Face cache";
  // When both are missing, both reasons are listed with the tool first, and the tool alone decides
  // the availability: unavailable, not modelMissing.
  const Case cases[] = {
      {"both there", true, true, TranscriptionAvailability::ready, {}},
      {"no tool", false, true, TranscriptionAvailability::unavailable, {noTool}},
      {"no model", true, false, TranscriptionAvailability::modelMissing, {noModel}},
      {"neither", false, false, TranscriptionAvailability::unavailable, {noTool, noModel}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WhisperFixture fixture;
    // The settings are pointed at files that do not exist instead of being removed, so the reason
    // can name the place that was looked at.
    if (!c.tool)
      fixture.defaults.setString(whisperExecutablePathKey, (fixture.scratch.home() / "gone/whisper-cli").string());
    if (!c.model)
      fixture.defaults.setString(whisperModelPathKey, (fixture.scratch.home() / "gone/tiny.bin").string());
    EXPECT_EQ(fixture.engine().availability(), c.availability);
    EXPECT_EQ(fixture.engine().readinessReasons(), c.reasons);
  }
}

// One provider serves all the rows, so the count has to be asked for at each transcription and not
// kept from the first: 12 processors give 8 threads, and then 4 give 4.
TEST(LocalWhisper, TheThreadCountIsTheProcessorsUpToEight) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  WhisperFixture fixture;
  for (auto [processors, threads] : std::vector<std::pair<unsigned, std::string>>{{12, "8"}, {8, "8"}, {4, "4"}}) {
    fixture.processors = processors;
    EXPECT_EQ(fixture.upload(fixture.silenceFile(0.5), "wav"), "ok: transcript");
    auto arguments = fixture.whisper.arguments();
    ASSERT_EQ(arguments.size(), 15u);
    // Index 7 is the value after "-t".
    EXPECT_EQ(arguments[7], threads) << processors << " processors";
  }
}

TEST(LocalWhisper, ARecordingUnderAQuarterSecondIsRefusedAndOneOfAQuarterTranscribed) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  WhisperFixture fixture;
  fixture.noteConverterInput();
  // 3,200 frames at 16,000 a second are 0.2 seconds, which is too short. The 4,000 frames below
  // are exactly 0.25 and are accepted, so the limit itself counts as long enough.
  EXPECT_EQ(fixture.record(platform::SimulatedSilence{3'200, 16'000}), "Hold the Mic key a little longer");
  // The length is checked before whisper-cli starts, and the refused recording's file is removed
  // as well.
  EXPECT_FALSE(fixture.whisper.ran());
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  EXPECT_EQ(fixture.engine().inputSourceName(), "Desk Mic");

  fixture.whisper.follow("transcript", "Quarter second");
  EXPECT_EQ(fixture.record(platform::SimulatedSilence{4'000, 16'000}), "ok: Quarter second");
  // The recording is gone once the transcript is back, so its path is known only from the
  // converter's note.
  auto recorded = fixture.converterInput().first;
  EXPECT_EQ(recorded.parent_path(), privateFolder());
  EXPECT_TRUE(recorded.filename().string().starts_with("vesk-nimbo-dictation-")) << recorded;
  EXPECT_EQ(recorded.extension(), ".wav");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  EXPECT_EQ(fixture.engine().inputSourceName(), "Desk Mic");
}

// Each row gets its own fixture and arranges it before the upload builds the provider, which is
// what lets a row replace the converter or the queue factory.
TEST(LocalWhisper, EveryFailureShowsItsTextAndLeavesNoFile) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  struct Case {
    // The garbage flag replaces the half second of silence with 4,096 letters, which no converter
    // can read as audio.
    const char *name;
    std::function<void(WhisperFixture &)> arrange;
    std::string expected;
    bool garbage = false;
  };
  // Without a transcript file the tool's output decides: "no speech" in any case means that no
  // speech was detected, other text is shown as it is, and empty output gets a fixed sentence. A
  // transcript with nothing but a marker such as "(silence)" also counts as no speech. In
  // "caf\xE9" the last byte opens a UTF-8 sequence that never continues, so the text is refused.
  const std::vector<Case> cases = {
      {"a garbage upload gives ffmpeg's text", [](WhisperFixture &) {},
       "Invalid data found when processing input", true},
      {"a converter that exits 1 silently",
       [](WhisperFixture &f) { f.converter = automation::testing::writeScript(f.scratch / "fails", "exit 1"); },
       "The microphone recording could not be prepared for Whisper"},
      {"a converter that writes nothing",
       [](WhisperFixture &f) { f.converter = automation::testing::writeScript(f.scratch / "idle", "exit 0"); },
       "The microphone recording could not be prepared for Whisper"},
      {"no speech in any case", [](WhisperFixture &f) { f.whisper.follow("print", "No Speech detected\n"); },
       "Whisper did not detect speech"},
      {"no transcript and no output", [](WhisperFixture &f) { f.whisper.follow("print", ""); },
       "Whisper finished without producing a transcript"},
      {"no transcript and other output", [](WhisperFixture &f) { f.whisper.follow("print", "model too old\n"); },
       "model too old"},
      {"whisper-cli failing with its text", [](WhisperFixture &f) { f.whisper.follow("fail", "out of memory"); },
       "out of memory"},
      {"whisper-cli failing silently", [](WhisperFixture &f) { f.whisper.follow("fail", ""); },
       "Local Whisper could not transcribe the recording"},
      {"only a blank-audio marker", [](WhisperFixture &f) { f.whisper.follow("transcript", " [BLANK_AUDIO]\n"); },
       "Whisper did not detect speech"},
      {"only silence in parentheses", [](WhisperFixture &f) { f.whisper.follow("transcript", "(silence)"); },
       "Whisper did not detect speech"},
      {"a transcript that is not UTF-8", [](WhisperFixture &f) { f.whisper.follow("transcript", "caf\xE9"); },
       "The transcript is not UTF-8 text"},
      {"no whisper-cli", [](WhisperFixture &f) { f.defaults.removeValue(whisperExecutablePathKey); },
       "Local whisper.cpp is not installed"},
      {"a model one byte short",
       [](WhisperFixture &f) { std::filesystem::resize_file(f.model, tinyModel.sizeBytes - 1); },
       "The local Whisper model is not installed"},
      {"no thread for the files' queue",
       [](WhisperFixture &f) {
         // The refusal comes back as a value, and its error number supplies the words in
         // parentheses that end the expected text.
         f.makeQueue = [](std::string) -> core::QueueMade { return core::Unexpected(core::ThreadRefused{EAGAIN}); };
       },
       "The upload could not be written: the system refused a new thread (Resource temporarily unavailable)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WhisperFixture fixture;
    c.arrange(fixture);
    // The silence is a WAV file sent under the m4a extension, and the rows that reach whisper-cli
    // depend on the converter going by the content.
    auto text = fixture.upload(c.garbage ? std::string(4'096, 'x') : fixture.silenceFile(0.5), "m4a");
    // Searched for instead of compared, because a tool's own message may surround the expected
    // words.
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  }
}

TEST(LocalWhisper, AToolPastTheLimitFailsWithTheRunnersTimeOutAndBothWorkingFilesGo) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  WhisperFixture fixture;
  automation::testing::ReadySignal ready(fixture.whisper.readyFifo());
  fixture.whisper.follow("slow");
  std::optional<core::TaskResult<LocalTranscriptionResult<std::string>>> outcome;
  core::start(fixture.main,
              fixture.engine().transcribeUpload(core::Data::fromString(fixture.silenceFile(0.5)), "wav"),
              [&](auto result) { outcome = std::move(result); });
  // The converter's limit, then whisper-cli's.
  ASSERT_TRUE(fixture.main.pumpUntilArmed(std::chrono::seconds(30), 2));
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(fixture.scratch.temporaryFiles().size(), 2u); // the upload and the converted audio
  // Moves the pumped clock by the full limit, which ends the tool without any real waiting.
  fixture.main.advance(std::chrono::seconds(30));
  ASSERT_TRUE(fixture.main.pumpUntil([&] { return outcome.has_value(); }));
  // There are two layers: the outer result says whether the task itself ran to its end, and the
  // inner one holds the transcript or the error, here the time-out.
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(shown(**outcome), "The command timed out");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

TEST(LocalWhisper, UploadsAreCheckedBeforeAnythingIsWritten) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  struct Case {
    const char *name;
    std::size_t bytes;
    std::string extension;
    bool accepted;
  };
  // The limit is inclusive: 24 times 1,048,576 is 25,165,824 bytes, and one more is refused. The
  // extension is matched without regard to case, and the file for "WAV" is named with ".wav". One
  // that is not a known audio format is refused, which also keeps "../x" out of the file name.
  const std::vector<Case> cases = {
      {"exactly 24 MiB", 25'165'824, "wav", true},
      {"one byte more", 25'165'825, "wav", false},
      {"empty", 0, "wav", false},
      {"mp3", 16'044, "mp3", false},
      {"a path", 16'044, "../x", false},
      {"no extension", 16'044, "", false},
      {"WAV in capitals", 16'044, "WAV", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WhisperFixture fixture;
    fixture.noteConverterInput();
    // The size 16'044 works as a marker: such a row uploads real silence, and the others upload
    // that many zero bytes.
    std::string bytes = c.bytes == 16'044 ? fixture.silenceFile(0.5) : std::string(c.bytes, '\0');
    auto text = fixture.upload(bytes, c.extension);
    EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
    if (!c.accepted) {
      EXPECT_EQ(text, "The iPhone recording could not be read");
      // The note is missing, so the converter was never started for a refused upload.
      EXPECT_FALSE(std::filesystem::exists(fixture.scratch / "converted"));
      continue;
    }
    // Accepted means only that the checks let it through. The zero bytes of the largest row are
    // not audio, so the converter may still fail on them.
    EXPECT_NE(text, "The iPhone recording could not be read");
    auto [uploaded, mode] = fixture.converterInput();
    EXPECT_EQ(uploaded.parent_path(), privateFolder());
    EXPECT_TRUE(uploaded.filename().string().starts_with("vesk-nimbo-upload-"));
    EXPECT_EQ(uploaded.extension(), ".wav");
    // Only the owner may read or write the upload. The line break belongs to stat's output.
    EXPECT_EQ(mode, "600\n");
  }
}

TEST(LocalWhisper, TheEventsSayWhatHappenedAndHowLongNeverWhatWasSaid) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  WhisperFixture fixture;
  auto center = std::make_shared<observability::ObservabilityCenter>(
      fixture.main, fixture.main, fixture.main.manual.clock().wallClock(),
      std::make_shared<platform::SimulatedSystemLog>(), platform::BundleInfo(), observability::ObservabilityRole::host,
      fixture.scratch / "host.jsonl");
  observability::ObservabilityCenter::setShared(center);
  // The shared center is global, so it must be cleared even when an assertion leaves the test
  // early. Being declared after the fixture and the center, this object is destroyed before them.
  struct Unshare {
    ~Unshare() { observability::ObservabilityCenter::setShared(nullptr); }
  } unshare;

  // An upload, with whisper-cli held while 1.9 ms pass.
  automation::testing::ReadySignal ready(fixture.whisper.readyFifo());
  automation::testing::ReleaseSignal release(fixture.whisper.releaseFifo());
  fixture.whisper.follow("hold", "secret words");
  std::optional<core::TaskResult<LocalTranscriptionResult<std::string>>> outcome;
  core::start(fixture.main,
              fixture.engine().transcribeUpload(core::Data::fromString(fixture.silenceFile(0.5)), "wav"),
              [&](auto result) { outcome = std::move(result); });
  ASSERT_TRUE(fixture.main.pumpUntilArmed(std::chrono::seconds(30), 2));
  ASSERT_TRUE(ready.wait());
  fixture.main.advance(std::chrono::microseconds(1'900));
  release.release();
  ASSERT_TRUE(fixture.main.pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(shown(**outcome), "ok: secret words");
  // A Mac recording records only its end; a refused upload nothing.
  fixture.whisper.follow("transcript", "more secrets");
  EXPECT_EQ(fixture.record(platform::SimulatedSilence{8'000, 16'000}), "ok: more secrets");
  EXPECT_EQ(fixture.upload("", "wav"), "The iPhone recording could not be read");

  using observability::ObservabilityOutcome;
  const auto &events = center->events();
  // Two events come from the upload, one from the recording's end and none from the refused
  // upload.
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::pair<observability::ObservabilityEventName, ObservabilityOutcome>> seen;
  for (const auto &event : events) {
    seen.emplace_back(event.name, *event.outcome);
    EXPECT_EQ(event.domain, observability::ObservabilityDomain::dictation);
    EXPECT_EQ(event.severity, observability::ObservabilitySeverity::info);
    EXPECT_EQ(event.stage, observability::ObservabilityStage::client);
    EXPECT_EQ(event.technique, observability::ObservabilityTechnique::localModel);
    EXPECT_FALSE(event.trace);
    EXPECT_FALSE(event.failureCode);
    EXPECT_FALSE(event.accessibilityMetrics);
  }
  EXPECT_EQ(seen, (decltype(seen){{observability::ObservabilityEventName::dictationStarted, ObservabilityOutcome::started},
                                  {observability::ObservabilityEventName::dictationCompleted, ObservabilityOutcome::succeeded},
                                  {observability::ObservabilityEventName::dictationCompleted, ObservabilityOutcome::succeeded}}));
  EXPECT_FALSE(events[0].durationMilliseconds);
  // The 1,900 microseconds are cut down to whole milliseconds, giving 1 and not 2.
  EXPECT_EQ(events[1].durationMilliseconds, 1);
  // The test does not advance the clock during the recording, so its duration is zero.
  EXPECT_EQ(events[2].durationMilliseconds, 0);
  // Both transcripts, "secret words" and "more secrets", contain this word, so one search covers
  // them.
  EXPECT_EQ(center->exportJSONLines().find("secret"), std::string::npos);
}

// Walks one provider through its states in order. Each step starts from what the previous one
// left, such as the stored choice or the input name, so steps cannot be moved freely.
TEST(LocalWhisper, TheMicrophoneChoiceAndTheRecordingsStates) {
  VESK_REQUIRE_TOOLS(testing::ffmpeg);
  WhisperFixture fixture;
  // An id that no simulated microphone has, stored before the provider is built, as if the device
  // had been unplugged since.
  fixture.defaults.setString("transcription.inputDeviceID", "uid-old");
  fixture.defaults.setString("transcription.inputDeviceName", "Old Mic");
  auto diagnostics = fixture.scratch.home() / "data/VESK Nimbo/Dictation Diagnostics";
  std::filesystem::create_directories(diagnostics);
  auto &engine = fixture.engine();
  // The folder was created just above, and building the provider removed it.
  EXPECT_FALSE(std::filesystem::exists(diagnostics));
  EXPECT_EQ(engine.selectedInputDeviceID(), "uid-old");

  // The stored microphone is gone: listed as unavailable, refused, kept.
  EXPECT_EQ(fixture.start(), "The selected microphone is unavailable: Old Mic");
  // A refused choice is reported by its id, while the start above could use the stored name.
  // Neither refusal may overwrite the stored choice.
  for (const char *id : {"uid-old", "uid-never"}) {
    EXPECT_EQ(shown(engine.selectInputDevice(id)), std::string("The selected microphone is unavailable: ") + id);
    EXPECT_EQ(fixture.defaults.string("transcription.inputDeviceID"), "uid-old");
  }
  EXPECT_EQ(engine.inputSourceName(), std::nullopt);

  // The name is stored with the id, so that it can still be shown when the device is gone, as "Old
  // Mic" was.
  EXPECT_EQ(shown(engine.selectInputDevice("uid-usb")), "ok");
  EXPECT_EQ(fixture.defaults.string("transcription.inputDeviceID"), "uid-usb");
  EXPECT_EQ(fixture.defaults.string("transcription.inputDeviceName"), "USB Mic");
  EXPECT_EQ(fixture.start(), "ok");
  EXPECT_EQ(engine.inputSourceName(), "USB Mic");
  EXPECT_EQ(fixture.input.captures().back(), (platform::AudioCaptureDevice{"uid-usb", "USB Mic"}));
  EXPECT_EQ(fixture.start(), "Dictation is already recording");
  EXPECT_EQ(shown(engine.selectInputDevice("uid-desk")), "Dictation is already recording");
  // Still one capture: the refused start and the refused choice opened nothing.
  EXPECT_EQ(fixture.input.captures().size(), 1u);

  // A stop keeps the input name; a cancel of nothing does nothing.
  EXPECT_EQ(fixture.stop(), "ok: transcript");
  EXPECT_EQ(fixture.stop(), "Dictation is not recording");
  engine.cancelRecording();
  EXPECT_EQ(engine.inputSourceName(), "USB Mic");

  // A recording that fails: the engine is idle and the file gone.
  fixture.input.failNextRecording("The device went away");
  EXPECT_EQ(fixture.record(platform::SimulatedSilence{}), "The device went away");
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
  // The failure applied to one recording only. This one shows that the engine can start again
  // after it.
  EXPECT_EQ(fixture.record(platform::SimulatedSilence{}), "ok: transcript");

  // Selecting clears the input name.
  EXPECT_EQ(shown(engine.selectInputDevice("uid-desk")), "ok");
  EXPECT_EQ(engine.inputSourceName(), std::nullopt);

  // What the capture refuses.
  using platform::AudioCaptureFailure;
  // A refusal by the device shows its own text. An input or an output that was not taken shares
  // one sentence, and a missing WAV format has its own.
  for (auto [refusal, text] : std::vector<std::pair<platform::AudioCaptureError, std::string>>{
           {{AudioCaptureFailure::deviceRefused, "The device is busy"}, "The device is busy"},
           {{AudioCaptureFailure::inputNotTaken}, "The microphone could not be configured"},
           {{AudioCaptureFailure::outputNotTaken}, "The microphone could not be configured"},
           {{AudioCaptureFailure::waveUnsupported}, "WAV microphone recording is unavailable"}}) {
    fixture.input.refuseNextCapture(refusal);
    EXPECT_EQ(fixture.start(), text);
    // The choice above cleared the name, so it was set again by the refused start: it names the
    // microphone that was tried.
    EXPECT_EQ(engine.inputSourceName(), "Desk Mic");
  }

  // Refused permission; then no tool, or no model, before anything else.
  fixture.input.setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied);
  EXPECT_EQ(fixture.start(), "Allow VESK Nimbo Host to use the microphone");
  // The earlier obstacles are left in place as new ones are added, so each text shows which check
  // comes first: the tool, then the model, then the permission.
  std::filesystem::resize_file(fixture.model, 1);
  EXPECT_EQ(fixture.start(), "The local Whisper model is not installed");
  EXPECT_EQ(engine.availability(), TranscriptionAvailability::modelMissing);
  // The file still exists, but with one byte it is not the model, so it is described as not
  // installed.
  EXPECT_EQ(engine.model(), WhisperModelCatalog::descriptor(tinyModel, false));
  fixture.defaults.removeValue(whisperExecutablePathKey);
  EXPECT_EQ(fixture.start(), "Local whisper.cpp is not installed");
  EXPECT_EQ(engine.availability(), TranscriptionAvailability::unavailable);
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

// Covers the late write: the capture may create its file after the cancel has already deleted that
// path, and the file must still be gone in the end.
TEST(LocalWhisper, ACancelRemovesTheRecordingEvenWhenTheCaptureFinishesItLater) {
  WhisperFixture fixture;
  auto &engine = fixture.engine();
  EXPECT_EQ(fixture.start(), "ok");
  // The simulated capture writes its file only once stopped, after the
  // cancel has removed the name.
  engine.cancelRecording();
  EXPECT_EQ(engine.inputSourceName(), "Desk Mic");
  EXPECT_EQ(fixture.stop(), "Dictation is not recording");
  // The provider uses the simulated inputs, so it goes first. Only after both are gone can no
  // capture write any more, which is when the folder can be checked.
  fixture.provider.reset();
  fixture.inputs.reset(); // joins the capture's thread
  EXPECT_EQ(fixture.scratch.temporaryFiles(), std::vector<std::string>{});
}

} // namespace
} // namespace vesk::dictation
