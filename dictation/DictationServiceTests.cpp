#include "dictation/DictationService.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dictation/testing/FakeDictationClients.h"
#include "dictation/testing/FakeLocalTranscriptionService.h"

namespace vesk::dictation {
namespace {

using domain::DictationActionFailure;
using domain::TranscriptionPhase;
using ActionCode = DictationActionFailure;
namespace fakes = testing;

core::Unexpected<TranscriptionEngineError> engineRefusal(LocalTranscriptionFailure failure, std::string detail = {}) {
  return core::Unexpected(TranscriptionEngineError(LocalTranscriptionError(failure, std::move(detail))));
}

struct DictationServiceTest : ::testing::Test {
  DictationServiceTest() { make(); }

  // Everything afresh: the engine (moving its phases), the clients, the
  // service; the engine shows the Mac microphone "Studio Mic".
  void make() {
    log.clear();
    results.clear();
    transcription = std::make_shared<fakes::FakeLocalTranscriptionService>();
    transcription->movesPhases = true;
    auto state = transcription->state();
    state.activeInputDeviceName = "Studio Mic";
    transcription->publish(state);
    codex = std::make_shared<fakes::FakeCodexDictation>(log);
    claude = std::make_shared<fakes::FakeClaudeDictation>(log);
    mac = std::make_shared<fakes::FakeMacDictation>(log);
    cursor = std::make_shared<fakes::FakeCursorDictation>(log);
    adapterTarget = std::make_shared<fakes::FakeAdapterDictationTarget>(log);
    auto notes = fakes::dictationTestAdapter("notes-app", "Notes App");
    auto plain = fakes::dictationTestAdapter("plain", "Plain");
    DictationAdapterLookup lookup = [notes, plain, target = adapterTarget](const domain::ClientID &id)
        -> std::optional<DictationAdapter> {
      if (id.rawValue == "notes-app")
        return DictationAdapter{notes, target, "Notes App"};
      if (id.rawValue == "plain")
        return DictationAdapter{plain, nullptr, "Plain"};
      return std::nullopt;
    };
    service = DictationService::make({main, transcription, codex, claude, mac, cursor, lookup});
    service->onResult = [this](const domain::DictationActionResult &result) { results.push_back(result); };
  }

  // Runs one action to its end; its result as "ok: detail" or
  // "code: detail".
  std::string act(domain::DictationAction action) {
    std::size_t before = results.size();
    service->enqueue(action, core::Uuid::random());
    main.runUntilIdle();
    if (results.size() != before + 1)
      return "(" + std::to_string(results.size() - before) + " results)";
    return shown(results.back());
  }
  static std::string shown(const domain::DictationActionResult &result) {
    std::string head = result.success ? "ok" : std::string(core::enumName(result.failure.value_or(ActionCode::unavailable)));
    return head + ": " + result.detail.value_or("-");
  }
  std::string shownState() const {
    const auto state = transcription->state();
    return std::string(core::enumName(state.phase)) + " | " + state.detail + " | " + state.pendingText.value_or("-");
  }

  core::ManualExecutor main;
  fakes::DictationCallLog log;
  std::shared_ptr<fakes::FakeLocalTranscriptionService> transcription;
  std::shared_ptr<fakes::FakeCodexDictation> codex;
  std::shared_ptr<fakes::FakeClaudeDictation> claude;
  std::shared_ptr<fakes::FakeMacDictation> mac;
  std::shared_ptr<fakes::FakeCursorDictation> cursor;
  std::shared_ptr<fakes::FakeAdapterDictationTarget> adapterTarget;
  std::shared_ptr<DictationService> service;
  std::vector<domain::DictationActionResult> results;
};

domain::DictationAction startFor(std::string client, bool fromController) {
  if (fromController)
    return domain::DictationActionStartFromController{domain::ClientID(std::move(client))};
  return domain::DictationActionStart{domain::ClientID(std::move(client))};
}
domain::DictationAction finishFor(bool fromController) {
  if (fromController)
    return domain::DictationActionFinishFromController{core::Data::fromString("RIFF"), "wav"};
  return domain::DictationActionStop{};
}

TEST_F(DictationServiceTest, ResultsComeInEnqueueOrderBehindALongSuspendedAction) {
  codex->hold.holding = true;
  std::vector<core::Uuid> ids = {core::Uuid::random(), core::Uuid::random(), core::Uuid::random()};
  service->enqueue(domain::DictationActionStart{domain::ClientID::codex()}, ids[0]);
  service->enqueue(domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}, ids[1]);
  service->enqueue(domain::DictationActionCancel{}, ids[2]);
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(log, std::vector<std::string>{"codex.startDictation"});
  EXPECT_TRUE(transcription->calls().empty()) << "nothing behind the suspended start has run";

  codex->hold.holding = false;
  codex->hold.release();
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::string> shownResults;
  for (std::size_t index = 0; index < results.size(); ++index) {
    EXPECT_EQ(results[index].requestID, ids[index]);
    shownResults.push_back(shown(results[index]));
  }
  EXPECT_EQ(shownResults, (std::vector<std::string>{"ok: Codex startDictation", "ok: PocketSphinx dictation",
                                                    "ok: Dictation cancelled"}));
  EXPECT_EQ(log, (std::vector<std::string>{"codex.startDictation", "codex.cancelDictation"}));
}

// Every client's road, with the Mac's microphone and with the controller's:
// the start, the stop or upload, and the send, with their details and what
// each client was asked.
TEST_F(DictationServiceTest, EachClientsStartFinishAndSend) {
  struct Case {
    std::string client;
    bool fromController;
    std::vector<std::string> shown;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"codex", false, {"ok: Codex startDictation", "ok: Codex stopDictation", "ok: Codex sendPendingDictation"},
       {"codex.startDictation", "codex.stopDictation", "codex.sendPendingDictation"}},
      {"codex", true,
       {"ok: Codex startIPhoneDictation", "ok: Codex finishIPhoneDictation", "ok: Codex sendPendingDictation"},
       {"codex.startIPhoneDictation", "codex.finishIPhoneDictation", "codex.sendPendingDictation"}},
      {"claude", false, {"ok: Listening on Studio Mic", "ok: Transcript ready", "ok: Sent to Claude"},
       {"claude.capture", "claude.insert:transcript", "claude.submit:new"}},
      {"claude", true, {"ok: Listening on This iPhone", "ok: Transcript ready", "ok: Sent to Claude"},
       {"claude.capture", "claude.insert:transcript", "claude.submit:new"}},
      {"mac", false, {"ok: Listening in Notes", "ok: Inserted into Notes", "noPendingTranscript: send: noPendingTranscript"},
       {"mac.capture", "mac.insert:transcript:Notes"}},
      {"mac", true, {"ok: Listening in Notes", "ok: Inserted into Notes", "noPendingTranscript: send: noPendingTranscript"},
       {"mac.capture", "mac.insert:transcript:Notes"}},
      {"cursor", false, {"ok: Listening for Cursor", "ok: Transcript ready", "ok: Sent to Cursor"},
       {"cursor.target", "cursor.prepare:transcript:task-1", "cursor.deliver:task-1:task-1/transcript"}},
      {"cursor", true, {"ok: Listening on This iPhone for Cursor", "ok: Transcript ready", "ok: Sent to Cursor"},
       {"cursor.target", "cursor.prepare:transcript:task-1", "cursor.deliver:task-1:task-1/transcript"}},
      {"notes-app", false, {"ok: Listening for Notes App", "ok: Transcript ready", "ok: Sent to Notes App"},
       {"adapter.capture", "adapter.prepare:transcript:field", "adapter.deliver:transcript:field:prepared:transcript"}},
      {"notes-app", true,
       {"ok: Listening on This iPhone for Notes App", "ok: Transcript ready", "ok: Sent to Notes App"},
       {"adapter.capture", "adapter.prepare:transcript:field", "adapter.deliver:transcript:field:prepared:transcript"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.client + (c.fromController ? " from the controller" : " on the Mac"));
    make();
    std::vector<std::string> shownResults;
    shownResults.push_back(act(startFor(c.client, c.fromController)));
    shownResults.push_back(act(finishFor(c.fromController)));
    if (c.client != "codex" && c.client != "mac") {
      EXPECT_EQ(shownState(), "ready | Transcript ready to send | transcript");
    }
    shownResults.push_back(act(domain::DictationActionSendPending{}));
    EXPECT_EQ(shownResults, c.shown);
    EXPECT_EQ(log, c.calls);
    EXPECT_FALSE(service->hasFrozenTarget());
    if (c.client != "codex") {
      EXPECT_EQ(transcription->state().phase, TranscriptionPhase::idle);
    }
  }
}

TEST_F(DictationServiceTest, AStartWhileRecordingOrProcessingDropsTheDictationInProgress) {
  for (bool fromController : {false, true}) {
    make();
    ASSERT_EQ(act(startFor("cursor", false)), "ok: Listening for Cursor");
    if (fromController) {
      auto state = transcription->state();
      state.phase = TranscriptionPhase::processing;
      transcription->publish(state);
    }
    EXPECT_EQ(act(startFor("mac", fromController)),
              fromController ? "targetChanged: start (controller mic): targetChanged" : "targetChanged: start: targetChanged");
    EXPECT_EQ(shownState(), "idle | Dictation cancelled | -");
    EXPECT_FALSE(service->hasFrozenTarget());
    const auto &calls = transcription->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cancelRecording"), calls.end());
    EXPECT_EQ(log, std::vector<std::string>{"cursor.target"}) << "no new target was captured";
    EXPECT_EQ(act(domain::DictationActionStop{}), "noPendingTranscript: stop: noPendingTranscript");
  }
}

TEST_F(DictationServiceTest, AStartOverAnUnsentTranscriptDropsIt) {
  ASSERT_EQ(act(startFor("cursor", true)), "ok: Listening on This iPhone for Cursor");
  ASSERT_EQ(act(finishFor(true)), "ok: Transcript ready");
  transcription->finishAnswers.push_back(std::string("second words"));
  EXPECT_EQ(act(startFor("claude", false)), "ok: Listening on Studio Mic");
  EXPECT_EQ(shownState(), "recording | Listening on Studio Mic | -");
  EXPECT_EQ(act(domain::DictationActionStop{}), "ok: Transcript ready");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "ok: Sent to Claude");
  EXPECT_EQ(log, (std::vector<std::string>{"cursor.target", "cursor.prepare:transcript:task-1", "claude.capture",
                                           "claude.insert:second words", "claude.submit:new"}))
      << "the first transcript never reached Cursor's send";
}

// Starts that fail, and actions with no dictation to act on, leave no
// target behind.
TEST_F(DictationServiceTest, RefusedStartsAndActionsWithoutADictationLeaveNoTarget) {
  struct Case {
    std::string name;
    std::function<void(DictationServiceTest &)> script;
    domain::DictationAction action;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"stop", {}, domain::DictationActionStop{}, "noPendingTranscript: stop: noPendingTranscript"},
      {"upload", {}, finishFor(true), "noPendingTranscript: finish (controller mic): noPendingTranscript"},
      {"send", {}, domain::DictationActionSendPending{}, "noPendingTranscript: send: noPendingTranscript"},
      {"unknown client", {}, startFor("nobody", false), "clientUnsupported: start: clientUnsupported"},
      {"client without dictation", {}, startFor("plain", true), "internalFailure: start (controller mic): unsupportedAction"},
      {"claude capture",
       [](auto &t) { t.claude->captureAnswers.push_back(core::fail(ActionCode::composerUnavailable)); },
       startFor("claude", false), "composerUnavailable: start: composerUnavailable"},
      {"mac capture", [](auto &t) { t.mac->captureAnswers.push_back(core::fail(ActionCode::unavailable)); },
       startFor("mac", false), "unavailable: start: unavailable"},
      {"cursor target",
       [](auto &t) {
         t.cursor->targetAnswers.push_back(core::Unexpected(
             CursorDictationError(domain::CursorIntegrationError{domain::ClientActionFailure::unavailable, ""})));
       },
       startFor("cursor", true), "unavailable: start (controller mic): Cursor integration failed"},
      {"adapter capture",
       [](auto &t) {
         t.adapterTarget->captureAnswers.push_back(core::fail(domain::ClientActionFailure::timeout, "no answer"));
       },
       startFor("notes-app", false), "internalFailure: start: The action did not finish in time: no answer"},
      {"recording start",
       [](auto &t) { t.transcription->startAnswers.push_back(engineRefusal(LocalTranscriptionFailure::runtimeMissing)); },
       startFor("cursor", false), "unavailable: start: Local whisper.cpp is not installed"},
      {"controller recording",
       [](auto &t) {
         t.transcription->controllerRecordingAnswers.push_back(
             engineRefusal(LocalTranscriptionFailure::alreadyRecording));
       },
       startFor("notes-app", true), "internalFailure: start (controller mic): Dictation is already recording"},
      {"codex start",
       [](auto &t) { t.codex->answers.push_back(core::Unexpected(CodexDictationError(domain::CodexActionFailure::transcriptionUnavailable))); },
       startFor("codex", false), "unavailable: start: codex transcriptionUnavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make();
    if (c.script)
      c.script(*this);
    EXPECT_EQ(act(c.action), c.shown);
    EXPECT_FALSE(service->hasFrozenTarget());
    EXPECT_EQ(act(domain::DictationActionStop{}), "noPendingTranscript: stop: noPendingTranscript");
  }
}

TEST_F(DictationServiceTest, AFailedMacInsertionEndsTheDictation) {
  mac->insertAnswers.push_back(core::fail(ActionCode::insertionUnverified));
  ASSERT_EQ(act(startFor("mac", false)), "ok: Listening in Notes");
  EXPECT_EQ(act(domain::DictationActionStop{}), "insertionUnverified: stop: insertionUnverified");
  EXPECT_FALSE(service->hasFrozenTarget());
  EXPECT_EQ(shownState(), "idle | Transcript ready to send | -");

  // Another application came to the front: the transcript is dropped and
  // the dictation cancelled.
  mac->insertAnswers.push_back(core::fail(ActionCode::targetChanged));
  ASSERT_EQ(act(startFor("mac", true)), "ok: Listening in Notes");
  EXPECT_EQ(act(finishFor(true)), "targetChanged: finish (controller mic): targetChanged");
  EXPECT_FALSE(service->hasFrozenTarget());
  EXPECT_EQ(shownState(), "idle | Dictation cancelled | -");
}

// Words the window did not read in time are left on the clipboard by the
// Mac's controller: the dictation keeps them as its pending text, says so
// once, and "send" pastes them again into the same target. Read late, they
// were pasted: nothing is left to send. A cancel or a new start gives them
// up; words unread again stay.
TEST_F(DictationServiceTest, MacWordsTheWindowDidNotReadWaitToBeSentAgain) {
  std::vector<std::string> notices;
  auto watch = [&] {
    notices.clear();
    service->onNotice = [&](const std::string &line) { notices.push_back(line); };
  };
  const std::string unreadLine =
      "Notes did not read the dictated text within 3 s; it is left on the clipboard and kept to send again";
  auto leaveUnread = [&] {
    mac->insertAnswers.push_back(core::fail(ActionCode::insertionUnverified));
    mac->holdsWords = true;
  };
  watch();
  leaveUnread();
  ASSERT_EQ(act(startFor("mac", true)), "ok: Listening in Notes");
  EXPECT_EQ(act(finishFor(true)), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_TRUE(service->hasFrozenTarget());
  EXPECT_EQ(transcription->state().phase, domain::TranscriptionPhase::ready);
  EXPECT_EQ(transcription->state().pendingText, "transcript");
  EXPECT_EQ(notices, std::vector<std::string>{unreadLine});
  // Unread again: still kept, said again.
  leaveUnread();
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "insertionUnverified: send: insertionUnverified");
  EXPECT_EQ(transcription->state().pendingText, "transcript");
  EXPECT_EQ(notices, (std::vector<std::string>{unreadLine, unreadLine}));
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "ok: Inserted into Notes");
  EXPECT_FALSE(service->hasFrozenTarget());
  EXPECT_EQ(transcription->state().phase, domain::TranscriptionPhase::idle);
  EXPECT_EQ(transcription->state().pendingText, std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"mac.capture", "mac.insert:transcript:Notes", "mac.insert:transcript:Notes",
                                           "mac.insert:transcript:Notes"}));

  // Read late: that was the paste.
  make();
  watch();
  leaveUnread();
  ASSERT_EQ(act(startFor("mac", false)), "ok: Listening in Notes");
  EXPECT_EQ(act(domain::DictationActionStop{}), "insertionUnverified: stop: insertionUnverified");
  mac->readLate();
  EXPECT_FALSE(service->hasFrozenTarget());
  EXPECT_EQ(transcription->state().phase, domain::TranscriptionPhase::idle);
  EXPECT_EQ(notices, (std::vector<std::string>{unreadLine, "Notes read the dictated text after all; nothing is kept to send"}));
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "noPendingTranscript: send: noPendingTranscript");

  // Given up by a cancel, and by a new start.
  for (const auto &giveUp : {domain::DictationAction(domain::DictationActionCancel{}), startFor("codex", false)}) {
    make();
    leaveUnread();
    ASSERT_EQ(act(startFor("mac", false)), "ok: Listening in Notes");
    ASSERT_EQ(act(domain::DictationActionStop{}), "insertionUnverified: stop: insertionUnverified");
    act(giveUp);
    EXPECT_EQ(std::count(log.begin(), log.end(), "mac.drop"), 1) << ::testing::PrintToString(log);
    EXPECT_FALSE(mac->holdsWords);
  }

  // A Mac text inserted leaves nothing to send, as before.
  make();
  ASSERT_EQ(act(startFor("mac", false)), "ok: Listening in Notes");
  ASSERT_EQ(act(domain::DictationActionStop{}), "ok: Inserted into Notes");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "noPendingTranscript: send: noPendingTranscript");
}

TEST_F(DictationServiceTest, SendingFinishesARecordingFirstAndKeepsTheTargetForBlankText) {
  ASSERT_EQ(act(startFor("cursor", false)), "ok: Listening for Cursor");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "ok: Sent to Cursor");
  EXPECT_EQ(log, (std::vector<std::string>{"cursor.target", "cursor.deliver:task-1:none"}));
  EXPECT_EQ(transcription->calls()[1], "finishRecording");

  make();
  transcription->controllerAudioAnswers.push_back(std::string(" \n\t "));
  ASSERT_EQ(act(startFor("notes-app", true)), "ok: Listening on This iPhone for Notes App");
  ASSERT_EQ(act(finishFor(true)), "ok: Transcript ready");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "noPendingTranscript: send: noPendingTranscript");
  EXPECT_TRUE(service->hasFrozenTarget());

  // A failed delivery keeps the target and its preparation for the next try.
  make();
  cursor->deliverAnswers.push_back(core::Unexpected(CursorDictationError(ActionCode::targetChanged)));
  ASSERT_EQ(act(startFor("cursor", true)), "ok: Listening on This iPhone for Cursor");
  ASSERT_EQ(act(finishFor(true)), "ok: Transcript ready");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "targetChanged: send: targetChanged");
  EXPECT_FALSE(service->hasFrozenTarget()) << "a dictation failure of its own kind cancels";
  make();
  cursor->deliverAnswers.push_back(core::Unexpected(
      CursorDictationError(domain::CursorIntegrationError{domain::ClientActionFailure::targetNotFound, "Gone"})));
  ASSERT_EQ(act(startFor("cursor", true)), "ok: Listening on This iPhone for Cursor");
  ASSERT_EQ(act(finishFor(true)), "ok: Transcript ready");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "composerUnavailable: send: Gone");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "ok: Sent to Cursor");
  EXPECT_EQ(log.back(), "cursor.deliver:task-1:task-1/transcript");
}

TEST_F(DictationServiceTest, CancelSucceedsWithNothingAndKeepsACodexTargetCodexWouldNotCancel) {
  EXPECT_EQ(act(domain::DictationActionCancel{}), "ok: Dictation cancelled");
  EXPECT_EQ(shownState(), "idle | Dictation cancelled | -");

  ASSERT_EQ(act(startFor("codex", false)), "ok: Codex startDictation");
  codex->answers.push_back(core::Unexpected(
      CodexDictationError(domain::CodexActionMessageError{domain::CodexActionFailure::timeout, "Codex is slow"})));
  EXPECT_EQ(act(domain::DictationActionCancel{}), "internalFailure: cancel: codex timeout");
  EXPECT_TRUE(service->hasFrozenTarget());
  EXPECT_EQ(act(domain::DictationActionCancel{}), "ok: Dictation cancelled");
  EXPECT_FALSE(service->hasFrozenTarget());
  // Codex cancels its own recording: the shared engine is not touched.
  EXPECT_EQ(std::count(transcription->calls().begin(), transcription->calls().end(), "cancelRecording"), 1);
}

TEST_F(DictationServiceTest, FailuresMapToCodesAndDetailsByKind) {
  using C = domain::CodexActionFailure;
  using L = LocalTranscriptionFailure;
  using A = domain::ClientActionFailure;
  struct Case {
    DictationError error;
    ActionCode failure;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {domain::DictationActionError(ActionCode::targetChanged), ActionCode::targetChanged, "targetChanged"},
      {domain::DictationActionError(ActionCode::secureField, "not shown"), ActionCode::secureField, "secureField"},
      {C::threadUnavailable, ActionCode::targetChanged, "codex threadUnavailable"},
      {C::chatGPTMissing, ActionCode::internalFailure, "codex chatGPTMissing"},
      {C::accessibilityDenied, ActionCode::accessibilityDenied, "codex accessibilityDenied"},
      {C::staleAgentMapping, ActionCode::targetChanged, "codex staleAgentMapping"},
      {C::shortcutVerificationFailed, ActionCode::composerUnavailable, "codex shortcutVerificationFailed"},
      {C::appServerFailure, ActionCode::internalFailure, "codex appServerFailure"},
      {C::transcriptionUnavailable, ActionCode::unavailable, "codex transcriptionUnavailable"},
      {C::microphonePermissionDenied, ActionCode::microphoneDenied, "codex microphonePermissionDenied"},
      {C::noPendingTranscript, ActionCode::noPendingTranscript, "codex noPendingTranscript"},
      {C::composerNavigationUnavailable, ActionCode::composerUnavailable, "codex composerNavigationUnavailable"},
      {C::timeout, ActionCode::internalFailure, "codex timeout"},
      {domain::CodexActionMessageError{C::microphonePermissionDenied, "Allow the microphone"},
       ActionCode::microphoneDenied, "codex microphonePermissionDenied"},
      {LocalTranscriptionError(L::runtimeMissing), ActionCode::unavailable, "Local whisper.cpp is not installed"},
      {LocalTranscriptionError(L::modelMissing), ActionCode::unavailable, "The local Whisper model is not installed"},
      {LocalTranscriptionError(L::permissionDenied), ActionCode::microphoneDenied,
       "Allow VESK Nimbo Host to use the microphone"},
      {LocalTranscriptionError(L::emptyTranscript), ActionCode::noPendingTranscript, "Whisper did not detect speech"},
      {LocalTranscriptionError(L::recordingTooShort), ActionCode::internalFailure, "Hold the Mic key a little longer"},
      {LocalTranscriptionError(L::processFailed, "whisper crashed"), ActionCode::internalFailure, "whisper crashed"},
      {LocalTranscriptionError(L::inputUnavailable, "USB Mic"), ActionCode::internalFailure,
       "The selected microphone is unavailable: USB Mic"},
      {domain::CursorIntegrationError{A::unavailable, "Cursor is not installed"}, ActionCode::unavailable,
       "Cursor is not installed"},
      {domain::CursorIntegrationError{A::permissionDenied, "No trust"}, ActionCode::accessibilityDenied, "No trust"},
      {domain::CursorIntegrationError{A::authenticationRequired, "Sign in"}, ActionCode::unavailable, "Sign in"},
      {domain::CursorIntegrationError{A::incompatibleVersion, "Too new"}, ActionCode::unavailable, "Too new"},
      {domain::CursorIntegrationError{A::targetNotFound, "No task"}, ActionCode::composerUnavailable, "No task"},
      {domain::CursorIntegrationError{A::controllerBusy, "Busy"}, ActionCode::controllerBusy, "Busy"},
      {domain::CursorIntegrationError{A::timeout, ""}, ActionCode::internalFailure, "Cursor integration failed"},
      {domain::ClientActionError(A::unsupportedAction), ActionCode::internalFailure, "unsupportedAction"},
      {domain::ClientActionError(A::timeout, "no answer"), ActionCode::internalFailure,
       "The action did not finish in time: no answer"},
      {DictationOtherError{"The command timed out"}, ActionCode::internalFailure, "The command timed out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(dictationFailureReport("send", c.error), (DictationFailureReport{c.failure, "send: " + c.detail}));
  }
}

// A composer submitted through a client action takes the transcript in
// hand only when it is the frozen one and the transcript is ready.
TEST_F(DictationServiceTest, AComposerSubmissionTakesOnlyTheReadyTranscriptOfItsTarget) {
  struct Case {
    std::string name;
    std::string client;
    bool finished;
    std::function<void(DictationServiceTest &)> script;
    domain::ClientID reportedClient;
    std::optional<std::string> reportedTarget;
    bool taken;
  };
  auto sessionS1 = [](DictationServiceTest &t) {
    t.claude->captureAnswers.push_back(ClaudeDictationTarget{ClaudeComposerTarget::session("s1"), "Task", 4});
    t.claude->selectedSession = "s1";
  };
  const std::vector<Case> cases = {
      {"nothing frozen", "", false, {}, domain::ClientID::cursor(), "task-1", false},
      {"mac", "mac", false, {}, domain::ClientID::mac(), std::nullopt, false},
      {"claude new task", "claude", true, {}, domain::ClientID::claude(), std::nullopt, true},
      {"claude new task, a session reported", "claude", true, {}, domain::ClientID::claude(), "s1", false},
      {"claude new task, still recording", "claude", false, {}, domain::ClientID::claude(), std::nullopt, false},
      {"claude new task, another client", "claude", true, {}, domain::ClientID::cursor(), std::nullopt, false},
      {"claude session", "claude", true, sessionS1, domain::ClientID::claude(), "s1", true},
      {"claude session no longer selected", "claude", true,
       [&](DictationServiceTest &t) {
         sessionS1(t);
         t.claude->selectedSession = "s2";
       },
       domain::ClientID::claude(), "s1", false},
      {"cursor", "cursor", true, {}, domain::ClientID::cursor(), "task-1", true},
      {"cursor without a target id", "cursor", true, {}, domain::ClientID::cursor(), std::nullopt, false},
      {"cursor, another task", "cursor", true, {}, domain::ClientID::cursor(), "task-2", false},
      {"adapter, any target", "notes-app", true, {}, domain::ClientID("notes-app"), "whatever", true},
      {"adapter, another client", "notes-app", true, {}, domain::ClientID::cursor(), "task-1", false},
      {"codex answers yes", "codex", false, [](auto &t) { t.codex->consumes = true; }, domain::ClientID::codex(),
       "t1", true},
      {"codex answers no", "codex", true, {}, domain::ClientID::codex(), "t1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make();
    if (c.script)
      c.script(*this);
    if (!c.client.empty()) {
      ASSERT_TRUE(act(startFor(c.client, true)).starts_with("ok: "));
    }
    if (c.finished) {
      ASSERT_TRUE(act(finishFor(true)).starts_with("ok: "));
    }
    const auto before = transcription->state();
    EXPECT_EQ(service->takeComposerSubmission(c.reportedClient, c.reportedTarget), c.taken);
    EXPECT_EQ(service->hasFrozenTarget(), !c.client.empty() && !c.taken);
    if (c.taken && c.client != "codex") {
      EXPECT_EQ(shownState(), "idle | Transcript ready to send | -");
    } else {
      EXPECT_EQ(transcription->state(), before);
    }
  }
}

TEST_F(DictationServiceTest, ASubmissionWhileASendIsSuspendedEndsTheDictationUnderIt) {
  ASSERT_EQ(act(startFor("cursor", true)), "ok: Listening on This iPhone for Cursor");
  ASSERT_EQ(act(finishFor(true)), "ok: Transcript ready");
  cursor->hold.holding = true;
  service->enqueue(domain::DictationActionSendPending{}, core::Uuid::random());
  main.runUntilIdle();
  ASSERT_TRUE(cursor->hold.isWaiting());
  EXPECT_TRUE(service->takeComposerSubmission(domain::ClientID::cursor(), "task-1"));
  EXPECT_FALSE(service->hasFrozenTarget());
  cursor->hold.release();
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(shown(results.back()), "ok: Sent to Cursor");
  EXPECT_FALSE(service->hasFrozenTarget());
  EXPECT_EQ(shownState(), "idle | Transcript ready to send | -");
  EXPECT_EQ(act(domain::DictationActionSendPending{}), "noPendingTranscript: send: noPendingTranscript");
}

TEST_F(DictationServiceTest, ActionsRunWithoutAResultHandlerAndReportNothingOnceTheServiceIsGone) {
  service->onResult = nullptr;
  service->enqueue(startFor("cursor", false), core::Uuid::random());
  main.runUntilIdle();
  EXPECT_TRUE(service->hasFrozenTarget()) << "the action ran";
  EXPECT_EQ(transcription->state().phase, TranscriptionPhase::recording);

  make();
  service->enqueue(startFor("cursor", false), core::Uuid::random());
  service.reset();
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log.empty()) << "nothing ran";
}

// The settings actions; a model action that does nothing is no success.
TEST_F(DictationServiceTest, SettingsActionsAndModelActionsThatDoNothingFail) {
  struct Case {
    domain::DictationAction action;
    std::function<void(fakes::FakeLocalTranscriptionService &)> script;
    std::string shown;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {domain::DictationActionSelectInput{"mic-2"}, {}, "ok: Microphone mic-2", {"selectInputDevice:mic-2"}},
      {domain::DictationActionSelectInput{"mic-9"},
       [](auto &t) { t.inputDeviceAnswers.push_back(engineRefusal(LocalTranscriptionFailure::inputUnavailable, "mic-9")); },
       "internalFailure: select microphone: The selected microphone is unavailable: mic-9",
       {"selectInputDevice:mic-9"}},
      {domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}, {}, "ok: PocketSphinx dictation",
       {"selectProvider:appleSpeech"}},
      {domain::DictationActionSelectEngine{domain::TranscriptionProviderID::localWhisper}, {}, "ok: Local Whisper",
       {"selectProvider:localWhisper"}},
      {domain::DictationActionSelectModel{"small"}, {}, "ok: Small", {"selectModel:small"}},
      {domain::DictationActionSelectModel{"huge"}, {}, "ok: huge", {"selectModel:huge"}},
      {domain::DictationActionDownloadModel{"tiny"}, {}, "ok: Downloading Tiny",
       {"startModelDownload:tiny", "refreshReadiness"}},
      {domain::DictationActionDownloadModel{"huge"}, {}, "unavailable: download model: unavailable", {}},
      {domain::DictationActionDownloadModel{"tiny"}, [](auto &t) { t.downloadAnswers.push_back(false); },
       "unavailable: download model: unavailable", {"startModelDownload:tiny"}},
      {domain::DictationActionRemoveModel{"base"}, {}, "ok: Removed Base", {"removeModel:base", "refreshReadiness"}},
      {domain::DictationActionRemoveModel{"huge"}, {}, "unavailable: remove model: unavailable", {}},
      {domain::DictationActionRemoveModel{"base"},
       [](auto &t) { t.removeAnswers.push_back(core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, "busy"))); },
       "internalFailure: remove model: " + platform::FileError(platform::FileFailure::ioFailure, "busy").message(),
       {"removeModel:base"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    make();
    if (c.script)
      c.script(*transcription);
    EXPECT_EQ(act(c.action), c.shown);
    auto calls = transcription->calls();
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(log.empty());
  }
}

} // namespace
} // namespace vesk::dictation
