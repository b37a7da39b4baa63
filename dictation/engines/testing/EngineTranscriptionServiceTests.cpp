/*
 * Drives EngineTranscriptionService between two scripted engines, an in-memory settings store and
 * a local HTTPS server, and checks the state it publishes. A test scripts the engines and settings
 * first, then calls make(), which builds the service and starts collecting its published states.
 * Calls then go to the service, and the test compares the current state, the published list and
 * the calls that reached the engines. Asynchronous work moves only when the test pumps the main
 * executor, so a started task or download must be pumped to its end before its result is checked.
 */
#include "dictation/engines/EngineTranscriptionService.h"

#include <gtest/gtest.h>

#include "automation/testing/PumpedExecutor.h"
#include "dictation/engines/AppleSpeechProvider.h"
#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "test_support/LoopbackHttpsServer.h"
#include "dictation/engines/testing/ScriptedTranscriptionProvider.h"
#include "platform/settings/MemoryUserDefaults.h"

namespace vesk::dictation {
namespace {

using domain::TranscriptionPhase;
using domain::TranscriptionProviderID;
using testing::ScriptedTranscriptionProvider;
using Availability = TranscriptionAvailability;

// The default catalogue entry, described as not installed. The scripted Whisper engine reports
// this same descriptor, so a state's model can be compared with it directly.
domain::TranscriptionModelDescriptor whisperModel() {
  return WhisperModelCatalog::descriptor(*WhisperModelCatalog::entry(WhisperModelCatalog::defaultModelID), false);
}

// Members are built in declaration order and destroyed in reverse, so the scratch folder and the
// executor come before what uses them. A test must call make() before state(), which dereferences
// the service.
struct TranscriptionService : ::testing::Test {
  // Model requests get a 404, so a download that starts here ends in a failure and never brings a
  // model file.
  TranscriptionService() { server.respond(vesk::testing::reply(404, "no such model")); }
  ~TranscriptionService() override {
    // The downloader joins its transfer's thread, which may still post.
    service.reset();
    // Runs what the joined thread has posted while the fixture's members still exist.
    main.runUntilIdle();
  }

  // May be called again to start over with changed settings or scripts. The new service is built
  // before the old one is released, and both use the same engines and settings. The handler is
  // attached after construction, so the first state is read through state(), and tests that count
  // publications clear the list first.
  std::shared_ptr<EngineTranscriptionService> make() {
    WhisperModelDownloader::Options downloads;
    downloads.baseURL = server.baseURL();
    downloads.trustedCertificates = server.certificateFile();
    service = EngineTranscriptionService::make({main, defaults, whisper, platformSpeech, scratch.home(), downloads});
    service->setOnStateChange([this](const domain::TranscriptionStateSnapshot &state) { published.push_back(state); });
    return service;
  }
  domain::TranscriptionStateSnapshot state() const { return service->state(); }
  // The phase, the detail and the pending text, as one line.
  std::string shownState() const {
    // A missing pending text shows as a dash, for example "idle | Local Whisper ready | -", so it
    // differs from an empty one.
    return std::string(core::enumName(state().phase)) + " | " + state().detail + " | " +
           state().pendingText.value_or("-");
  }
  template <class T>
  T run(core::Task<T> task) {
    // The task needs the main executor to make progress, so it is pumped here until the task has
    // its result.
    return testing::runToEnd(main, std::move(task));
  }

  testing::EngineScratch scratch;
  automation::testing::PumpedExecutor main;
  // Takes its folder from scratch, which therefore has to be declared above it.
  vesk::testing::LoopbackHttpsServer server{scratch.root()};
  platform::MemoryUserDefaults defaults;
  // make() hands over whatever this pointer holds at that time. A test that replaces the script
  // must call make() again, or the service keeps the old one.
  std::shared_ptr<ScriptedTranscriptionProvider> whisper =
      std::make_shared<ScriptedTranscriptionProvider>(TranscriptionProviderID::localWhisper, whisperModel());
  std::shared_ptr<ScriptedTranscriptionProvider> platformSpeech = std::make_shared<ScriptedTranscriptionProvider>(
      TranscriptionProviderID::appleSpeech, AppleSpeechProvider::fixedModel());
  std::shared_ptr<EngineTranscriptionService> service;
  // Each state handed to the handler, oldest first. state() shows only the last one, so steps in
  // between are checked here.
  std::vector<domain::TranscriptionStateSnapshot> published;
};

// The stored engine setting picks the engine; the first state is already
// that engine's readiness, with both engines described, and the model
// catalogue (whose installed flags follow the model folder) only for the
// Whisper engine.
TEST_F(TranscriptionService, TheEngineSettingAndReadinessMakeTheFirstState) {
  // A file of the catalogue's size counts as an installed model. That makes "base" the one entry
  // expected with its installed flag set.
  testing::sparseFile(scratch.home() / ".cache" / "whisper.cpp" / "ggml-base.bin",
                      WhisperModelCatalog::entry("base")->sizeBytes);
  // An empty setting means that the key is absent. The two availabilities are scripted separately,
  // so a row can show that the engine not chosen has no effect on the phase and detail.
  struct Case {
    std::optional<std::string> setting;
    Availability whisperAvailability;
    Availability platformAvailability;
    TranscriptionProviderID engine;
    std::string shown;
  };
  // The stored name is matched with its case: "AppleSpeech" in the third row is not "appleSpeech",
  // so the service falls back to Whisper and reports Whisper's missing model although the platform
  // engine is ready.
  const std::vector<Case> cases = {
      {std::nullopt, Availability::ready, Availability::ready, TranscriptionProviderID::localWhisper,
       "idle | Local Whisper ready | -"},
      {"localWhisper", Availability::unavailable, Availability::ready, TranscriptionProviderID::localWhisper,
       "unavailable | The dictation engine is unavailable | -"},
      {"AppleSpeech", Availability::modelMissing, Availability::ready, TranscriptionProviderID::localWhisper,
       "modelMissing | Download the Large v3 Turbo model to use dictation | -"},
      {"appleSpeech", Availability::modelMissing, Availability::ready, TranscriptionProviderID::appleSpeech,
       "idle | PocketSphinx dictation ready | -"},
      {"appleSpeech", Availability::ready, Availability::unavailable, TranscriptionProviderID::appleSpeech,
       "unavailable | PocketSphinx speech recognition is unavailable for this language | -"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting.value_or("(none)") + " " + c.shown);
    // The settings are shared by the rows, so a row without a setting removes the key instead of
    // taking over one left behind.
    if (c.setting)
      defaults.setString("transcription.selectedProviderID", *c.setting);
    else
      defaults.removeValue("transcription.selectedProviderID");
    whisper->scriptedAvailability = c.whisperAvailability;
    platformSpeech->scriptedAvailability = c.platformAvailability;
    // The setting and both availabilities are in place before this call, because the state is read
    // straight afterwards with no refresh in between.
    make();
    EXPECT_EQ(state().provider, c.engine);
    EXPECT_EQ(shownState(), c.shown);
    const bool platform = c.engine == TranscriptionProviderID::appleSpeech;
    EXPECT_EQ(state().model, platform ? AppleSpeechProvider::fixedModel() : whisperModel());
    // Both engines are described whichever is current. Whisper's last flag stays true even in the
    // rows where it is unavailable or lacks its model, while the platform engine's follows its
    // availability.
    EXPECT_EQ(state().providers,
              (std::vector<domain::TranscriptionProviderDescriptor>{
                  {TranscriptionProviderID::localWhisper, "Local Whisper", "More accurate. Needs a model download.",
                   true},
                  {TranscriptionProviderID::appleSpeech, "PocketSphinx", "Runs on this computer. No download.",
                   c.platformAvailability == Availability::ready}}));
    // Stays empty for the platform engine. For Whisper it holds the whole catalogue in its own
    // order, with only "base" installed.
    std::vector<domain::TranscriptionModelDescriptor> catalog;
    if (!platform)
      for (const auto &entry : WhisperModelCatalog::entries)
        catalog.push_back(WhisperModelCatalog::descriptor(entry, entry.id == "base"));
    EXPECT_EQ(state().modelCatalog, catalog);
    EXPECT_EQ(state().inputDevices, whisper->devices);
    EXPECT_EQ(state().selectedInputDeviceID, "system-default");
  }
}

// Choosing the current engine does nothing, while a real switch cancels the engine being left,
// stores the choice, drops the controller's microphone name and publishes once.
TEST_F(TranscriptionService, SwitchingEnginesCancelsDropsThisIPhoneAndPublishesTheNewReadiness) {
  whisper->scriptedReasons = {"no whisper-cli program (looked in /usr/bin)"};
  make();
  EXPECT_EQ(service->readinessReasons(), whisper->scriptedReasons) << "the current engine's";
  ASSERT_TRUE(service->beginControllerRecording());
  EXPECT_EQ(state().activeInputDeviceName, "This iPhone");
  // Drops what the controller recording published, so the counts below belong to the selections
  // alone.
  published.clear();

  // The engine already current: no cancel, nothing published.
  service->selectProvider(TranscriptionProviderID::localWhisper);
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(whisper->calls().empty());

  service->selectProvider(TranscriptionProviderID::appleSpeech);
  // The cancel is the only call Whisper has seen: the controller recording above never reached the
  // engine, yet the switch still sends it a cancel.
  EXPECT_EQ(whisper->calls(), std::vector<std::string>{"cancelRecording"});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(state().provider, TranscriptionProviderID::appleSpeech);
  EXPECT_EQ(shownState(), "idle | PocketSphinx dictation ready | -");
  EXPECT_EQ(state().activeInputDeviceName, std::nullopt);
  EXPECT_FALSE(service->externalInputSourceName());
  EXPECT_EQ(defaults.string("transcription.selectedProviderID"), "appleSpeech");
  EXPECT_TRUE(state().modelCatalog.empty());
  // Whisper's scripted reason is still set. The list is empty because the reasons are asked of the
  // engine that is now current.
  EXPECT_TRUE(service->readinessReasons().empty()) << "the new engine lacks nothing";
}

TEST_F(TranscriptionService, AModelTheCatalogueLacksLeavesTheSettingButStillRepublishes) {
  // With the model missing, the detail names the selected model, which makes the stored choice
  // visible in the state.
  whisper->scriptedAvailability = Availability::modelMissing;
  make();
  service->selectModel("tiny");
  EXPECT_EQ(defaults.string("transcription.localWhisper.selectedModelID"), "tiny");
  EXPECT_EQ(shownState(), "modelMissing | Download the Tiny model to use dictation | -");
  published.clear();
  service->selectModel("huge");
  EXPECT_EQ(defaults.string("transcription.localWhisper.selectedModelID"), "tiny");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(shownState(), "modelMissing | Download the Tiny model to use dictation | -");

  // Every setState reaches the handler, also one that changes nothing.
  service->setState(state().phase, state().pendingText, state().detail);
  // One publication from the refused model and one from setState make two.
  EXPECT_EQ(published.size(), 2u);
}

// Two things refuse a controller recording: a dictation phase already under way, and an engine
// that is not ready. A refusal must leave the state exactly as it was.
TEST_F(TranscriptionService, AControllerRecordingIsRefusedWhileOneRunsOrTheEngineCannotTranscribe) {
  struct Case {
    std::string name;
    TranscriptionProviderID engine;
    Availability availability;
    std::optional<TranscriptionPhase> phase;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"processing", TranscriptionProviderID::localWhisper, Availability::ready, TranscriptionPhase::processing,
       "Dictation is already recording"},
      {"recording", TranscriptionProviderID::localWhisper, Availability::ready, TranscriptionPhase::recording,
       "Dictation is already recording"},
      {"no model", TranscriptionProviderID::localWhisper, Availability::modelMissing, std::nullopt,
       "The local Whisper model is not installed"},
      {"no whisper", TranscriptionProviderID::localWhisper, Availability::unavailable, std::nullopt,
       "Local whisper.cpp is not installed"},
      {"no recogniser", TranscriptionProviderID::appleSpeech, Availability::unavailable, std::nullopt,
       "Local whisper.cpp is not installed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The enum's own name is the form in which the service reads the setting.
    defaults.setString("transcription.selectedProviderID", std::string(core::enumName(c.engine)));
    // Both engines get the row's availability, so the result does not depend on the one that is
    // not selected.
    whisper->scriptedAvailability = platformSpeech->scriptedAvailability = c.availability;
    make();
    // Rows without a phase keep the one that make() derived from the readiness. The busy rows have
    // a ready engine, so only the phase can cause their refusal.
    if (c.phase)
      service->setState(*c.phase, std::nullopt, "busy");
    auto before = state();
    auto begun = service->beginControllerRecording();
    ASSERT_FALSE(begun);
    EXPECT_EQ(userText(begun.error()), c.refusal);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(service->externalInputSourceName());
  }

  // The last row left the platform engine selected, so this accepted recording runs with that
  // engine current, and its script must show no call and no capture.
  whisper->scriptedAvailability = platformSpeech->scriptedAvailability = Availability::ready;
  make();
  ASSERT_TRUE(service->beginControllerRecording());
  EXPECT_EQ(shownState(), "recording | Listening on This iPhone | -");
  EXPECT_EQ(state().activeInputDeviceName, "This iPhone");
  EXPECT_TRUE(platformSpeech->calls().empty() && !platformSpeech->isCapturing()) << "nothing records on the Mac";
}

// The processing phase is published before the engine has answered, so a finish with nothing to
// finish gives two states: processing, then failed with the engine's text.
TEST_F(TranscriptionService, AFinishWithoutACapturePublishesProcessingThenNotRecording) {
  make();
  published.clear();
  auto finished = run(service->finishRecording());
  ASSERT_FALSE(finished);
  EXPECT_EQ(userText(finished.error()), "Dictation is not recording");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].phase, TranscriptionPhase::processing);
  EXPECT_EQ(published[0].detail, "Transcribing locally");
  EXPECT_EQ(shownState(), "failed | Dictation is not recording | -");
}

// A Mac dictation end to end, then readiness refreshes that keep the
// transcript, and a Mac start after a controller dictation, which names the
// engine's microphone again.
TEST_F(TranscriptionService, RecordingsPublishTheirStepsAndAMacStartNamesTheMacMicrophone) {
  make();
  ASSERT_TRUE(run(service->startRecording()));
  EXPECT_EQ(shownState(), "recording | Listening on Studio Mic | -");
  EXPECT_EQ(run(service->finishRecording()).value(), "spoken words");
  EXPECT_EQ(shownState(), "ready | Transcript ready to send | spoken words");

  // Ready with an unsent transcript, also in the idle phase the readiness
  // table gives.
  service->refreshReadiness();
  EXPECT_EQ(shownState(), "ready | Transcript ready to send | spoken words");
  service->setState(TranscriptionPhase::idle, "kept words", "Dictation paused");
  service->refreshReadiness();
  // The refresh replaces the phase's detail, "Dictation paused", with the readiness text but keeps
  // the pending words.
  EXPECT_EQ(shownState(), "idle | Local Whisper ready | kept words");

  ASSERT_TRUE(service->beginControllerRecording());
  EXPECT_EQ(run(service->transcribeControllerAudio(core::Data::fromString("audio"), "wav")).value(),
            "uploaded words");
  EXPECT_EQ(shownState(), "ready | Transcript ready to send | uploaded words");
  // The name outlasts the upload, so the Mac start below has an old name to replace.
  EXPECT_EQ(state().activeInputDeviceName, "This iPhone");

  // Without a name from the engine the detail falls back to "this computer", and the active name
  // is cleared instead of staying "This iPhone".
  whisper->microphoneName = std::nullopt;
  ASSERT_TRUE(run(service->startRecording()));
  EXPECT_EQ(shownState(), "recording | Listening on this computer | -");
  EXPECT_EQ(state().activeInputDeviceName, std::nullopt);
  whisper->microphoneName = "USB Mic";
  service->cancelRecording();
  // The idle phase is set here because a controller recording is refused in the recording phase.
  service->setState(TranscriptionPhase::idle, std::nullopt, "Dictation cancelled");
  ASSERT_TRUE(service->beginControllerRecording());
  // The phase is already recording, yet this start succeeds: the engine itself is not capturing,
  // and the phase alone does not refuse a Mac start.
  ASSERT_TRUE(run(service->startRecording()));
  EXPECT_EQ(shownState(), "recording | Listening on USB Mic | -");
  EXPECT_EQ(state().activeInputDeviceName, "USB Mic");

  // The engine refuses a second start and a microphone change while it
  // captures; the state stays.
  auto again = run(service->startRecording());
  ASSERT_FALSE(again);
  EXPECT_EQ(userText(again.error()), "Dictation is already recording");
  EXPECT_FALSE(service->selectInputDevice("mic-2"));
  EXPECT_EQ(shownState(), "recording | Listening on USB Mic | -");
  service->cancelRecording();
  // With the capture cancelled the same choice is accepted. The name it returns is the one used in
  // the detail.
  EXPECT_EQ(service->selectInputDevice("mic-2").value(), "Studio Mic");
  EXPECT_EQ(state().detail, "Microphone selected: Studio Mic");
  EXPECT_EQ(state().selectedInputDeviceID, "mic-2");
}

TEST_F(TranscriptionService, AnUploadDuringAMacRecordingStopsTheMacCaptureFirst) {
  make();
  ASSERT_TRUE(run(service->startRecording()));
  ASSERT_TRUE(whisper->isCapturing());
  EXPECT_EQ(run(service->transcribeControllerAudio(core::Data::fromString("12345"), "m4a")).value(),
            "uploaded words");
  // The order matters: the cancel comes before the upload, so the engine is no longer capturing
  // when it transcribes. The last entry holds the extension and the size, five bytes for "12345".
  EXPECT_EQ(whisper->calls(), (std::vector<std::string>{"startRecording", "cancelRecording", "transcribeUpload:m4a:5"}));
  EXPECT_FALSE(whisper->isCapturing());
  EXPECT_EQ(shownState(), "ready | Transcript ready to send | uploaded words");
}

// The downloader's notices, a model choice and a removal refresh the
// readiness; none of them clobbers a dictation in hand, while the engine's
// own fields (here the download) are rebuilt.
TEST_F(TranscriptionService, ReadinessRefreshesLeaveADictationInHandAlone) {
  enum class Moment { recording, processing, ready };
  for (auto moment : {Moment::recording, Moment::processing, Moment::ready}) {
    SCOPED_TRACE(static_cast<int>(moment));
    // A fresh script for each round, so that no capture or held transcription carries over. It has
    // to be in place before make().
    whisper = std::make_shared<ScriptedTranscriptionProvider>(TranscriptionProviderID::localWhisper, whisperModel());
    make();
    // The callback below writes to this local by reference, so the upload has to end before the
    // round does.
    std::optional<core::TaskResult<LocalTranscriptionResult<std::string>>> upload;
    if (moment == Moment::recording) {
      ASSERT_TRUE(run(service->startRecording()));
    } else {
      // Both other moments start with an upload. Holding it keeps the service in processing, and
      // letting it run takes the service to ready.
      ASSERT_TRUE(service->beginControllerRecording());
      whisper->holdTranscription = moment == Moment::processing;
      core::start(main, service->transcribeControllerAudio(core::Data::fromString("audio"), "wav"),
                  [&](auto result) { upload = std::move(result); });
      // A held upload satisfies the first condition and a finished one the second, so the same
      // wait serves both moments.
      ASSERT_TRUE(main.pumpUntil([&] { return whisper->isHeld() || upload.has_value(); }));
    }
    const std::string during = shownState();

    ASSERT_TRUE(service->startModelDownload("tiny"));
    EXPECT_FALSE(service->startModelDownload("small")) << "one download at a time";
    EXPECT_FALSE(service->startModelDownload("huge")) << "not in the catalogue";
    ASSERT_TRUE(state().modelDownload);
    EXPECT_EQ(state().modelDownload->modelID, "tiny");
    EXPECT_EQ(shownState(), during);
    ASSERT_TRUE(main.pumpUntil([&] { return !service->downloader().isDownloading(); }));
    // The server's 404 has ended the download. Its record stays in the state with the failure,
    // while the dictation's phase, detail and text are untouched.
    ASSERT_TRUE(state().modelDownload && state().modelDownload->failure) << "the failed download is shown";
    EXPECT_EQ(shownState(), during);

    // The failed download left no model, so a file of the right size is put in place by hand. The
    // checks below rely on "tiny" being the catalogue's first entry.
    testing::sparseFile(scratch.home() / ".cache" / "whisper.cpp" / "ggml-tiny.bin",
                        WhisperModelCatalog::entry("tiny")->sizeBytes);
    service->selectModel("tiny");
    EXPECT_TRUE(state().modelCatalog[0].isInstalled);
    ASSERT_TRUE(service->removeModel("tiny"));
    service->refreshReadiness();
    EXPECT_FALSE(state().modelCatalog[0].isInstalled);
    EXPECT_EQ(shownState(), during);

    // The held upload is let go only now, after the refreshes, to show that its transcript still
    // arrives as usual.
    if (moment == Moment::processing) {
      whisper->release();
      ASSERT_TRUE(main.pumpUntil([&] { return upload.has_value(); }));
      EXPECT_EQ(shownState(), "ready | Transcript ready to send | uploaded words");
    }
    // The engine switch, which cancels the recording, shows the readiness.
    service->selectProvider(TranscriptionProviderID::appleSpeech);
    // Only the phase and the detail are compared. The pending text after a switch is left open
    // here.
    EXPECT_EQ(state().phase, TranscriptionPhase::idle);
    EXPECT_EQ(state().detail, "PocketSphinx dictation ready");
    // Stores Whisper as the choice again, so that the next round's make() starts on it.
    service->selectProvider(TranscriptionProviderID::localWhisper);
  }
}

} // namespace
} // namespace vesk::dictation
