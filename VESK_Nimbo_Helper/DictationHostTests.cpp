// Dictation in the server: the host's transcription service on the
// program's engines (the stand-in whisper-cli and a sparse model named by
// the two path settings, the platform engine on PocketSphinx), the
// dictation service over the live Cursor client with Cursor installed on the
// simulated desktop, and a controller on a fake connection going through the
// dispatcher.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VESK_Nimbo_Helper/HostDictationEngines.h"
#include "VESK_Nimbo_Helper/testing/CursorClientInServer.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "automation/PasteSequence.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/cursor/CursorClient.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "clients/mac/MacFocusedTextController.h"
#include "clients/testing/RecordingJoystick.h"
#include "core/EventLoop.h"
#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "dictation/testing/FakeDictationClients.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;
using namespace std::chrono_literals;
namespace engines = dictation::testing;

// Fixture that runs the whole path of a dictation in one process. SetUp() builds the Cursor
// client, the engines and the transcription service first, since the dictation service made inside
// build() needs them, and registers the client last. The tests then act as a controller: dictate()
// and act() send a payload over a fake connection and pump the main executor until the answer is
// there, while keepPace() moves the virtual clock along. Members that others are built from, such
// as scratch and main, are declared before them and so are destroyed after them.
struct DictationInServer : ::testing::Test, testing::InProcessServer {
  void SetUp() override {
    // These two tasks are the two resources the test waits for once the server has started.
    home.writeRegistry(clients::cursor::testing::namedTasks(2));
    cursorClient = clients::makeCursorClient(
        clients::CursorLiveEnvironment{main, worker, desktop, desktop, pastes, [] { return true; }, defaults,
                                       cursor.bundleFolder(), home.home()},
        domain::BuiltInClientManifests::cursor(), joystick)
        .value();

    auto model = scratch / "models" / "ggml-tiny.bin";
    // The file has the exact size the catalogue gives for "tiny", but being sparse it takes up
    // hardly any disk space.
    engines::sparseFile(model, dictation::WhisperModelCatalog::entry("tiny")->sizeBytes);
    defaults.setString("transcription.localWhisper.selectedModelID", "tiny");
    defaults.setString("transcription.localWhisper.executablePath", whisper.executable().string());
    defaults.setString("transcription.localWhisper.modelPath", model.string());
    whisper.follow("transcript", "add a test");
    dictationEngines = makeHostDictationEngines(main, defaults, desktop, &main);
    transcription = makeHostTranscription(main, defaults, dictationEngines, scratch.home());

    // The dictation service must be in the environment before the server exists, yet it needs a
    // way to find the server. The lookup therefore gets a shared holder that stays empty until
    // build() has returned. The holder is weak because the server owns the service, and a strong
    // pointer would let the two keep each other alive.
    auto dictationServer = std::make_shared<std::weak_ptr<HelperServer>>();
    options.adjust = [this, dictationServer](HelperServerEnvironment &environment) {
      environment.dictation = dictation::DictationService::make(
          {main, transcription, std::make_shared<dictation::testing::FakeCodexDictation>(calls),
           std::make_shared<dictation::testing::FakeClaudeDictation>(calls),
           std::make_shared<clients::MacFocusedTextController>(
               clients::workspaceFrontReader(desktop), pastes),
           cursorClient.service, serverDictationLookup(dictationServer)});
    };
    // The adjust function reads transcription and cursorClient through this when it runs, not when
    // it is written, so both must be set before this call.
    build(main);
    *dictationServer = server;
    // Registered before start(), because start() starts the adapters that are in the registry at
    // that time.
    server->registerAdapter(
        clients::ClientRegistration{cursorClient.service, observability::ObservabilityDomain::cursor});
    // The program's Codex client carries the dictation state to the server;
    // here it goes there directly.
    transcription->setOnStateChange([weak = std::weak_ptr<HelperServer>(server)](const auto &state) {
      // Held weakly, so that a state reported after the server is gone is dropped and the
      // transcription service does not keep the server alive.
      if (auto self = weak.lock())
        self->broadcastDictationState(state);
    });
  }

  void TearDown() override {
    // The server belongs to a base class, which is destroyed after this fixture's own members, so
    // it is stopped here while main, worker and the client still exist. The last run of the
    // executor lets work already posted finish before those members go.
    testing::stopServerAndCursorClient(server, cursorClient, main, worker);
    transcription.reset();
    main.runUntilIdle();
  }

  // What the server answered the hello stays on the connection.
  std::shared_ptr<testing::FakeConnection> authorisedController(const std::string &id) {
    return InProcessServer::authorisedController(id, true);
  }

  // Whether a program this test process started (the converter, a
  // recogniser, whisper's stand-in) still runs.
  static bool aProgramRuns() {
    // With the error code given, a folder that cannot be opened yields an iterator already at its
    // end, and the answer is then false.
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      // Linux lists a child under the thread that started it, so the files of all threads have to
      // be read, not just the main thread's.
      const auto listed = testing::readProcFile(task.path() / "children");
      if (!listed)
        continue; // the thread ended meanwhile
      std::istringstream children(*listed);
      // Field 3 of the stat line is the process state. "Z" marks a program that has ended but has
      // not been waited for yet, which does not count as running; a pid whose fields cannot be
      // read is passed over too.
      for (pid_t pid = 0; children >> pid;)
        if (auto fields = testing::processStatFields(pid); fields && testing::statField(*fields, 3) != "Z")
          return true;
    }
    return false;
  }

  // Moves the virtual clock on by the real time gone since it last moved,
  // for Cursor's fixed waits, except while a program runs: the converter
  // and the recognisers are real programs under the command runner's time
  // limit on this clock, which a loaded machine must not reach for them
  // (PocketSphinx alone took more than 30 s beside a load of 70 on 8 cores).
  void keepPace() {
    const auto now = std::chrono::steady_clock::now();
    if (!aProgramRuns())
      main.advance(std::chrono::duration_cast<core::Nanoseconds>(now - paced));
    // Set even when the clock stood still, so the time a program took is dropped and not made up
    // later. If the polls come at 0 s, 3 s and 3.1 s and a program is seen running only at 3 s,
    // the clock moves by 0.1 s in all.
    paced = now;
  }

  // Sends a dictation action and waits for its answer, moving the virtual
  // clock on as real time goes; the answer as "ok: detail" or
  // "code: detail".
  std::string dictate(const std::shared_ptr<testing::FakeConnection> &wire, domain::DictationAction action,
                      std::chrono::milliseconds bound = vesk::testing::eventBound) {
    auto requestID = send(wire, Payload::DictationAction{std::move(action)});
    const domain::DictationActionResult *result = nullptr;
    if (!main.pumpUntil(
            [&] {
              // The pacing sits inside the condition because the waiting happens there: without it
              // the virtual clock would stand still and Cursor's fixed waits would not end.
              keepPace();
              return (result = answerTo<Payload::DictationActionResult>(
                          *wire, requestID)) != nullptr;
            },
            bound))
      return "(no answer)";
    // A failure is named by its enum value and a missing detail shows as "-", so one string
    // comparison in a test covers the outcome, the code and the sentence.
    std::string head = result->success ? "ok" : std::string(core::enumName(*result->failure));
    return head + ": " + result->detail.value_or("-");
  }
  // Presses one of Cursor's behaviours and waits as dictate() does, but with the default bound. A
  // failure reads "failed: " and the detail, without its code.
  std::string act(const std::shared_ptr<testing::FakeConnection> &wire, std::string behavior) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::cursor();
    action.behaviorID = std::move(behavior);
    action.interaction.type = domain::ClientInteractionType::press;
    auto requestID = send(wire, Payload::ClientAction{action});
    const domain::ClientActionResult *result = nullptr;
    if (!main.pumpUntil([&] {
          keepPace();
          return (result = answerTo<Payload::ClientActionResult>(*wire, requestID)) != nullptr;
        }))
      return "(no answer)";
    return (result->success ? "ok: " : "failed: ") + result->detail.value_or("-");
  }
  // Goes through everything sent and keeps the last match, or null when no state was sent. The
  // pointer leads into the connection's own list, so the test fetches it anew after further
  // actions instead of keeping it.
  static const domain::TranscriptionStateSnapshot *lastDictationState(const testing::FakeConnection &wire) {
    const domain::TranscriptionStateSnapshot *last = nullptr;
    for (const auto &message : wire.sent)
      if (auto *state = message.payload.get<Payload::DictationState>())
        last = &state->body;
    return last;
  }
  core::Data audio(const std::string &name) { return core::Data::fromString(automation::testing::readWholeFile(scratch / name)); }

  engines::EngineScratch scratch;
  vesk::automation::testing::PumpedExecutor main;
  core::SerialQueue worker{"dictation host test"};
  platform::SimulatedDesktop desktop{main};
  clients::cursor::testing::CursorHome home{scratch / "cursor-home"};
  clients::cursor::testing::FakeCursor cursor{desktop, scratch / "Cursor.app"};
  automation::PasteSequence pastes{main, desktop, desktop};
  clients::testing::RecordingJoystick joystick;
  engines::WhisperStandIn whisper{scratch / "whisper"};
  dictation::testing::DictationCallLog calls;
  HostDictationEngines dictationEngines;
  std::shared_ptr<dictation::EngineTranscriptionService> transcription;
  clients::CursorClient cursorClient;
  // Starts when the fixture is made, so the first keepPace() also counts the real time SetUp()
  // took.
  std::chrono::steady_clock::time_point paced = std::chrono::steady_clock::now();
};

// One run in four parts: a Whisper dictation pasted and sent, a recording refused for its file
// type, the same speech through the platform engine, and a silent recording. A skip leaves the
// test at that point, so where PocketSphinx cannot be used the last two parts and the check for
// leftover files do not run.
TEST_F(DictationInServer, AControllerDictationIntoCursorsNewTaskIsTranscribedPastedAndSent) {
  VESK_REQUIRE_TOOLS(engines::espeak, engines::sox);
  engines::speak(scratch / "speech.wav");
  // One second of silence made from no input: 16 kHz, mono, 16 bits, so 16,000 samples.
  ASSERT_TRUE(engines::commandOutput(std::string(engines::sox) + " -n -r 16000 -c 1 -b 16 " +
                                     engines::quoted(scratch / "silence.wav") + " trim 0 1"));
  server->start();
  ASSERT_TRUE(main.pumpUntil([&] { return cursorClient.service->state().resources.size() == 2; }));
  auto wire = authorisedController("A");
  // No dictation action has been sent yet, so this state must have come with the connection's
  // authorisation.
  ASSERT_TRUE(lastDictationState(*wire));
  EXPECT_EQ(lastDictationState(*wire)->detail, "Local Whisper ready");

  ASSERT_EQ(act(wire, "newTask"), "ok: Opened a new Cursor task");
  // Forgets what opening the task typed, so that the keys counted below come from the dictation.
  cursor.clearKeys();
  EXPECT_EQ(dictate(wire, domain::DictationActionStartFromController{domain::ClientID::cursor()}),
            "ok: Listening on This iPhone for Cursor");
  // Given the longer bound because the answer comes only after the converter and the recogniser
  // have run.
  EXPECT_EQ(dictate(wire, domain::DictationActionFinishFromController{audio("speech.wav"), "wav"},
                    engines::transcriptionAnswerBound),
            "ok: Transcript ready");
  const auto *ready = lastDictationState(*wire);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->phase, domain::TranscriptionPhase::ready);
  EXPECT_EQ(ready->pendingText, "add a test");
  EXPECT_EQ(engines::measure(whisper.inputCopy()).sampleRate, 16'000) << "whisper got the converted upload";
  EXPECT_EQ(dictate(wire, domain::DictationActionSendPending{}), "ok: Sent to Cursor");
  ASSERT_TRUE(cursor.processIdentifier());
  const auto pid = *cursor.processIdentifier();
  const auto keys = cursor.keys();
  // Must hold before the next comparison: the size is unsigned, so with a single key size() - 2
  // would wrap round to a huge index.
  ASSERT_GE(keys.size(), 2u);
  // Only the last two keys are compared, so others posted earlier do not matter. The pid shows
  // that they went to Cursor's own process.
  EXPECT_EQ(keys[keys.size() - 2], (clients::cursor::testing::PostedKey{
                                       9, clients::CursorAgentsShortcutController::commandFlag, pid}))
      << "Command-V";
  EXPECT_EQ(keys.back(), (clients::cursor::testing::PostedKey{36, 0, pid})) << "then Return";
  EXPECT_EQ(lastDictationState(*wire)->phase, domain::TranscriptionPhase::idle);

  EXPECT_EQ(dictate(wire, domain::DictationActionStartFromController{domain::ClientID::cursor()}),
            "ok: Listening on This iPhone for Cursor");
  // The audio is the same as before and only the file type differs, so the refusal can come from
  // nothing else.
  EXPECT_EQ(dictate(wire, domain::DictationActionFinishFromController{audio("speech.wav"), "../x"}),
            "internalFailure: finish (controller mic): The iPhone recording could not be read");

  // The platform engine on PocketSphinx.
  if (!std::filesystem::exists("/usr/bin/pocketsphinx_continuous") || !dictation::PocketSphinxInstallation{}.hasModel())
    GTEST_SKIP() << "pocketsphinx and pocketsphinx-en-us are not installed (scripts/setup installs them)";
  if (!platform::isEnglishLocale(dictationEngines.platformSpeech->locale()))
    GTEST_SKIP() << "the platform recogniser has no model for " << dictationEngines.platformSpeech->locale();
  // The provider is still called appleSpeech on the wire, while the engine behind it here gives
  // its name as PocketSphinx.
  EXPECT_EQ(dictate(wire, domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}),
            "ok: PocketSphinx dictation");
  EXPECT_EQ(dictate(wire, domain::DictationActionStartFromController{domain::ClientID::cursor()}),
            "ok: Listening on This iPhone for Cursor");
  EXPECT_EQ(dictate(wire, domain::DictationActionFinishFromController{audio("speech.wav"), "wav"},
                    engines::transcriptionAnswerBound),
            "ok: Transcript ready");
  const auto *heard = lastDictationState(*wire);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->provider, domain::TranscriptionProviderID::appleSpeech);
  EXPECT_EQ(heard->phase, domain::TranscriptionPhase::ready);
  EXPECT_FALSE(heard->pendingText.value_or("").empty());
  // The last transcript was never sent and is still pending; a new dictation may start all the
  // same.
  EXPECT_EQ(dictate(wire, domain::DictationActionStartFromController{domain::ClientID::cursor()}),
            "ok: Listening on This iPhone for Cursor");
  // Silence ends in a failure with a code, not in a ready state with empty text.
  EXPECT_EQ(dictate(wire, domain::DictationActionFinishFromController{audio("silence.wav"), "wav"},
                    engines::transcriptionAnswerBound),
            "noPendingTranscript: finish (controller mic): Whisper did not detect speech");
  // Four recordings were finished by now, two transcribed, one refused and one silent, and none
  // may leave a file behind.
  EXPECT_EQ(scratch.temporaryFiles(), std::vector<std::string>{});
}

} // namespace
} // namespace vesk::host
