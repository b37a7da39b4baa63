// The dictation actions: the engine settings' answers, the controller's
// recording with its allow-listed audio types, and the dictation service's
// entry, which runs in the queue's order and hands errors back unchanged.

#include <gtest/gtest.h>

#include "clients/codex/testing/CodexDictationTestSupport.h"

namespace {

using namespace vesk::clients;
using namespace std::chrono_literals;
using vesk::clients::codex::testing::CodexDictationFixture;
using vesk::dictation::CodexDictationError;
using vesk::dictation::LocalTranscriptionError;
using vesk::dictation::LocalTranscriptionFailure;
using vesk::domain::CodexActionFailure;
using vesk::domain::TranscriptionPhase;
namespace domain = vesk::domain;

// Runs dictation actions against a fake engine and composer and compares the answers, the engine's
// recorded calls and the composer's text. Most checks go through run(), which yields an action
// result; the later ones start performDictationAction() on the fixture's executor and receive an
// Expected holding the message or the error. Failures are scripted by pushing answers onto the
// engine's queues before the action that meets them. The engine's call list is shared state that
// grows through a test, so checks on one action first note its length. Where queue order matters,
// runUntilIdle() leaves a delayed action waiting and settle() lets it finish.
struct DictationActions : CodexDictationFixture {
  DictationActions() {
    auto state = engine->state();
    // Two models are enough for the cases: "small" is the one downloaded and "base" the one
    // removed. Their display names, not their ids, have to appear in the messages. An id outside
    // this list, such as "huge", counts as unknown.
    state.modelCatalog = {domain::TranscriptionModelDescriptor{"base", "Whisper Base", "ggml-base.bin", 1, true},
                          domain::TranscriptionModelDescriptor{"small", "Whisper Small", "ggml-small.bin", 2, false}};
    engine->publish(state);
  }
  // Copies the tail of the call list, so with 3 calls noted before and 5 now it gives the last
  // two. The index must come from an earlier calls().size() of the same engine, and the result is
  // empty when nothing was asked since.
  std::vector<std::string> engineCallsSince(std::size_t from) const {
    return {engine->calls().begin() + static_cast<std::ptrdiff_t>(from), engine->calls().end()};
  }
  // Matches by prefix because a call is recorded with its arguments after a colon:
  // "transcribeControllerAudio" finds "transcribeControllerAudio:wav:4". It looks through the
  // whole list, not just the latest action's calls.
  bool engineWasAsked(std::string_view prefix) const {
    for (const auto &call : engine->calls())
      if (call.starts_with(prefix))
        return true;
    return false;
  }
};

// The parts of an action result that a table row fixes. A successful row leaves failure empty,
// which also checks that success carries no failure code.
struct Expected {
  bool success;
  std::string message;
  std::optional<CodexActionFailure> failure;
};

// Uses EXPECT rather than ASSERT, so one wrong row shows all its differences and the table goes on
// to the next.
void expectResult(const domain::CodexActionResult &result, const Expected &expected) {
  EXPECT_EQ(result.success, expected.success);
  EXPECT_EQ(result.message, expected.message);
  EXPECT_EQ(result.failure, expected.failure);
}

// Checks the answer together with the exact calls behind it. Selecting an unknown model still goes
// to the engine and echoes the raw id, while downloading or removing one is refused before the
// engine is asked.
TEST(CodexDictationActions, EngineSettingsAnswerWithTheirNamesAndRefuseWhatDidNothing) {
  const std::string unavailable(domain::defaultMessage(CodexActionFailure::transcriptionUnavailable));
  const std::string busy = std::string("Dictation is already recording");
  // A null script means the engine needs no preparation. The calls are compared as a whole list,
  // so an extra call, a missing one or a changed order fails the row.
  struct Case {
    const char *name;
    domain::CodexAction action;
    std::function<void(DictationActions &)> script;
    Expected expected;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a microphone", domain::CodexActionSelectTranscriptionInput{"mic-2"}, nullptr,
       {true, "Microphone: mic-2", std::nullopt}, {"selectInputDevice:mic-2"}},
      {"an unavailable microphone", domain::CodexActionSelectTranscriptionInput{"gone"},
       [](DictationActions &f) {
         // The engine's own word "unplugged" is not expected in the answer: an unavailable input
         // gets the failure's default message. The call is still listed, since the refusal comes
         // from the engine.
         f.engine->inputDeviceAnswers.push_back(
             vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::inputUnavailable, "unplugged")));
       },
       {false, unavailable, CodexActionFailure::transcriptionUnavailable}, {"selectInputDevice:gone"}},
      {"a busy engine", domain::CodexActionSelectTranscriptionInput{"mic-2"},
       [](DictationActions &f) {
         // Same failure code as the unavailable microphone but a different message, because a busy
         // engine is told apart from a missing input.
         f.engine->inputDeviceAnswers.push_back(
             vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::alreadyRecording)));
       },
       {false, busy, CodexActionFailure::transcriptionUnavailable}, {"selectInputDevice:mic-2"}},
      {"Apple's engine", domain::CodexActionSelectTranscriptionEngine{domain::TranscriptionProviderID::appleSpeech},
       nullptr, {true, "Engine: PocketSphinx", std::nullopt}, {"selectProvider:appleSpeech"}},
      {"Whisper", domain::CodexActionSelectTranscriptionEngine{domain::TranscriptionProviderID::localWhisper}, nullptr,
       {true, "Engine: Local Whisper", std::nullopt}, {"selectProvider:localWhisper"}},
      {"a known model", domain::CodexActionSelectTranscriptionModel{"small"}, nullptr,
       {true, "Model: Whisper Small", std::nullopt}, {"selectModel:small"}},
      {"an unknown model", domain::CodexActionSelectTranscriptionModel{"huge"}, nullptr,
       {true, "Model: huge", std::nullopt}, {"selectModel:huge"}},
      {"a download", domain::CodexActionDownloadTranscriptionModel{"small"}, nullptr,
       {true, "Downloading Whisper Small", std::nullopt}, {"startModelDownload:small", "refreshReadiness"}},
      {"a download of an unknown model", domain::CodexActionDownloadTranscriptionModel{"huge"}, nullptr,
       {false, unavailable, CodexActionFailure::transcriptionUnavailable}, {}},
      {"a download while another runs", domain::CodexActionDownloadTranscriptionModel{"small"},
       [](DictationActions &f) {
         auto state = f.engine->state();
         // A download without an error text counts as running, at 0.4 here, and blocks a second
         // one even for another model. No engine call may follow.
         state.modelDownload = domain::TranscriptionModelDownload{"base", 0.4, std::nullopt};
         f.engine->publish(state);
       },
       {false, unavailable, CodexActionFailure::transcriptionUnavailable}, {}},
      {"a download after one failed", domain::CodexActionDownloadTranscriptionModel{"small"},
       [](DictationActions &f) {
         auto state = f.engine->state();
         // The error text marks this download as over, so the same model can be started again.
         // Without that distinction one failed download would block later ones.
         state.modelDownload = domain::TranscriptionModelDownload{"small", 0.4, std::string("offline")};
         f.engine->publish(state);
       },
       {true, "Downloading Whisper Small", std::nullopt}, {"startModelDownload:small", "refreshReadiness"}},
      {"a removal", domain::CodexActionRemoveTranscriptionModel{"base"}, nullptr,
       {true, "Removed Whisper Base", std::nullopt}, {"removeModel:base", "refreshReadiness"}},
      {"a removal of an unknown model", domain::CodexActionRemoveTranscriptionModel{"huge"}, nullptr,
       {false, unavailable, CodexActionFailure::transcriptionUnavailable}, {}},
      {"a removal that fails", domain::CodexActionRemoveTranscriptionModel{"base"},
       [](DictationActions &f) {
         // The file error's text stays out of the message. The expected calls end at removeModel,
         // since readiness is refreshed after a removal that worked.
         f.engine->removeAnswers.push_back(vesk::core::Unexpected(
             vesk::platform::FileError(vesk::platform::FileFailure::ioFailure, "Permission denied", EACCES)));
       },
       {false, unavailable, CodexActionFailure::transcriptionUnavailable}, {"removeModel:base"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps scripted answers and published states from leaking into the
    // next one.
    DictationActions fixture;
    if (c.script)
      c.script(fixture);
    // Taken after the script has run, so anything the preparation makes the engine record is not
    // counted as the action's doing.
    auto before = fixture.engine->calls().size();
    expectResult(fixture.run(c.action), c.expected);
    EXPECT_EQ(fixture.engineCallsSince(before), c.calls);
  }
}

// The extension comes from the controller, so it is held to a list before the engine sees it.
// "wav123" shows that a matching start is not enough, and "WAV" that case is folded to "wav".
TEST(CodexDictationActions, TheControllersRecordingPastesOnlyAllowedAudioTypes) {
  struct Case {
    const char *extension;
    // Empty when the type must be refused; otherwise the spelling the engine has to receive.
    std::optional<std::string> reachesEngineAs;
  };
  for (const auto &c : std::vector<Case>{{"exe", std::nullopt},
                                         {"../x", std::nullopt},
                                         {"wav123", std::nullopt},
                                         {"", std::nullopt},
                                         {"WAV", "wav"},
                                         {"m4a", "m4a"},
                                         {"caf", "caf"}}) {
    SCOPED_TRACE(c.extension);
    DictationActions fixture;
    // A dictation needs a target, so a slot is selected before the start. ASSERT leaves the test
    // here, as later checks would mean nothing without one.
    ASSERT_TRUE(fixture.select(0).success);
    auto started = fixture.run(domain::CodexActionStartIPhoneDictation{});
    EXPECT_EQ(started.message, "Listening on This iPhone");
    // "RIFF" is four bytes, which is where the ":4" at the end of the expected engine call comes
    // from.
    auto finished = fixture.run(domain::CodexActionFinishIPhoneDictation{vesk::core::Data::fromString("RIFF"),
                                                                           c.extension});
    // The refusal must come before transcription: the engine is not asked and the composer stays
    // empty.
    if (!c.reachesEngineAs) {
      EXPECT_EQ(finished.failure, CodexActionFailure::transcriptionUnavailable);
      EXPECT_FALSE(fixture.engineWasAsked("transcribeControllerAudio"));
      EXPECT_TRUE(fixture.composer.text().empty());
      continue;
    }
    EXPECT_EQ(finished.message, "Transcript ready in the visible Codex composer");
    EXPECT_TRUE(fixture.engineWasAsked("transcribeControllerAudio:" + *c.reachesEngineAs + ":4"));
    EXPECT_EQ(fixture.composer.text(), "transcript");
  }
}

// Two ways for a dictation to end without a transcript. In both the target must be gone, or a
// later step could still act on it.
TEST(CodexDictationActions, ARefusedControllerRecordingAndACancelEndTheDictation) {
  DictationActions fixture;
  ASSERT_TRUE(fixture.select(0).success);
  // This queue answers the controller's recording. The ordinary start further down goes through
  // startRecording, so it is not refused by this answer.
  fixture.engine->controllerRecordingAnswers.push_back(
      vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::alreadyRecording)));
  auto refused = fixture.run(domain::CodexActionStartIPhoneDictation{});
  EXPECT_EQ(refused.failure, CodexActionFailure::transcriptionUnavailable);
  EXPECT_EQ(refused.message, std::string("Dictation is already recording"));
  EXPECT_FALSE(fixture.service->dictationTarget());
  EXPECT_EQ(fixture.engine->state().detail, "Local Whisper ready");
  // A refused start has begun no recording, so there is nothing for the engine to cancel.
  EXPECT_FALSE(fixture.engineWasAsked("cancelRecording"));

  ASSERT_TRUE(fixture.run(domain::CodexActionStartDictation{}).success);
  auto before = fixture.engine->calls().size();
  auto cancelled = fixture.run(domain::CodexActionCancelDictation{});
  EXPECT_EQ(cancelled.message, "Dictation cancelled");
  // The order is part of the check: the recording is cancelled first, then the external source
  // name is cleared, then the state is set.
  EXPECT_EQ(fixture.engineCallsSince(before),
            (std::vector<std::string>{"cancelRecording", "clearExternalInputSourceName", "setState"}));
  EXPECT_FALSE(fixture.service->dictationTarget());
}

// The dictation service's entry, run on the fixture's executor.
struct DictationEntry : DictationActions {
  // The outer optional is empty if the action has not ended by the time the executor is idle.
  // Inside it sit the task's own outcome and then the message or error. The callback writes to a
  // local here, so the action has to end within this call; one that waits in the queue is started
  // by the test itself.
  std::optional<vesk::core::TaskResult<vesk::core::Expected<std::string, CodexDictationError>>> perform(
      domain::CodexAction action) {
    std::optional<vesk::core::TaskResult<vesk::core::Expected<std::string, CodexDictationError>>> ended;
    vesk::core::start(main, service->performDictationAction(std::move(action), vesk::core::Uuid::random()),
                      [&ended, this](auto result) {
                        order.push_back("dictation ended");
                        ended = std::move(result);
                      });
    main.runUntilIdle();
    return ended;
  }
  std::vector<std::string> order;
};

// Holds the queue for one second. It notes its end before it returns or fails, so both outcomes
// leave the same mark in the order. The list is passed as a pointer and has to outlive the
// coroutine.
vesk::core::Task<CodexActionOutcome<domain::AgentTaskPreview>> slowPreview(std::vector<std::string> *order,
                                                                         bool fails) {
  co_await vesk::core::delay(1s);
  order->push_back("preview ended");
  if (fails)
    co_return vesk::core::Unexpected<CodexActionThrown>(CodexActionFailure::messagePreviewUnavailable);
  co_return domain::AgentTaskPreview{"t0", "Task 0", "Done.", std::nullopt, std::nullopt};
}

// Submitting the composer is a valid action elsewhere but not at this entry. The answer has to
// come while the slow preview is still pending, which proves that it was not queued.
TEST(CodexDictationActions, TheEntryRefusesOtherActionsWithoutQueueingThem) {
  DictationEntry fixture;
  fixture.service->messagePreview = [&fixture](std::string, vesk::observability::ObservabilityTraceContext) {
    return slowPreview(&fixture.order, false);
  };
  fixture.service->handle(domain::CodexActionRequestThreadPreview{"t0"}, vesk::core::Uuid::random());
  // Lets the preview begin and reach its delay, so the queue is occupied when the refused action
  // arrives.
  fixture.main.runUntilIdle();
  // Refused at once, not after the slow action before it.
  auto refused = fixture.perform(domain::CodexActionSubmitComposer{});
  // Two layers are checked before the error is read: that the call ended, and that its task
  // finished with a value.
  ASSERT_TRUE(refused && *refused);
  ASSERT_FALSE(**refused);
  EXPECT_EQ((**refused).error(), CodexDictationError(CodexActionFailure::internalFailure));
  EXPECT_EQ(fixture.order, std::vector<std::string>{"dictation ended"});
  fixture.settle();
  EXPECT_TRUE(fixture.keyDowns().empty());
  // The one result is the preview's; the refusal goes back to the caller and is not reported as an
  // action result.
  EXPECT_EQ(fixture.results.size(), 1u);
}

// The dictation must wait for the action before it, whether that one succeeds or fails, and an
// action queued later must wait for the dictation.
TEST(CodexDictationActions, TheEntryRunsBehindTheQueueAndHandsErrorsBackUnchanged) {
  for (bool predecessorFails : {false, true}) {
    SCOPED_TRACE(predecessorFails ? "behind a failing action" : "behind a slow action");
    DictationEntry fixture;
    ASSERT_TRUE(fixture.select(1).success);
    fixture.service->messagePreview = [&fixture, predecessorFails](std::string,
                                                                   vesk::observability::ObservabilityTraceContext) {
      return slowPreview(&fixture.order, predecessorFails);
    };
    fixture.service->handle(domain::CodexActionRequestThreadPreview{"t1"}, vesk::core::Uuid::random());
    // Scripted with its own detail, so the check below can tell the engine's original error from
    // one rebuilt out of the failure code.
    fixture.engine->startAnswers.push_back(
        vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::alreadyRecording, "still transcribing")));
    // Kept in the test because the callback fires during the later settle(), and it captures this
    // variable by reference.
    std::optional<vesk::core::TaskResult<vesk::core::Expected<std::string, CodexDictationError>>> ended;
    vesk::core::start(fixture.main,
                      fixture.service->performDictationAction(domain::CodexActionStartDictation{},
                                                              vesk::core::Uuid::random()),
                      [&](auto result) {
                        fixture.order.push_back("dictation ended");
                        ended = std::move(result);
                      });
    fixture.main.runUntilIdle();
    // An ordinary action queued once it has begun waits for it in turn.
    fixture.service->handle(domain::CodexActionSelectTranscriptionModel{"base"}, vesk::core::Uuid::random());
    fixture.main.runUntilIdle();
    // The preview is still in its delay, so the start may not have reached the engine yet.
    EXPECT_FALSE(fixture.engineWasAsked("startRecording"));
    EXPECT_FALSE(ended);

    fixture.settle();
    ASSERT_TRUE(ended && *ended);
    ASSERT_FALSE(**ended);
    EXPECT_EQ((**ended).error(), CodexDictationError(LocalTranscriptionError(LocalTranscriptionFailure::alreadyRecording,
                                                                             "still transcribing")));
    EXPECT_EQ(fixture.order, (std::vector<std::string>{"preview ended", "dictation ended"}));
    // Both searches run over the same call list, so comparing the iterators compares the order of
    // the calls. The start comes first even though it fails.
    auto startAt = std::find(fixture.engine->calls().begin(), fixture.engine->calls().end(), "startRecording");
    auto modelAt = std::find(fixture.engine->calls().begin(), fixture.engine->calls().end(), "selectModel:base");
    EXPECT_LT(startAt, modelAt);
    // No action result for the dictation: only the two queued actions report.
    EXPECT_EQ(fixture.results.size(), 3u); // the slot press, the preview, the model
  }
}

TEST(CodexDictationActions, TheEntryGivesTheActionsMessage) {
  DictationEntry fixture;
  ASSERT_TRUE(fixture.select(1).success);
  auto started = fixture.perform(domain::CodexActionStartDictation{});
  fixture.settle();
  (void)started;
  // The stop is started here rather than through perform(), so its result stays in scope until
  // settle() has run it to the end.
  std::optional<vesk::core::TaskResult<vesk::core::Expected<std::string, CodexDictationError>>> ended;
  vesk::core::start(fixture.main,
                    fixture.service->performDictationAction(domain::CodexActionStopDictation{},
                                                            vesk::core::Uuid::random()),
                    [&](auto result) { ended = std::move(result); });
  fixture.settle();
  ASSERT_TRUE(ended && *ended && **ended);
  // Three steps lead to the text: the optional, the task's result and the Expected. It is the same
  // sentence the ordinary finish action reports.
  EXPECT_EQ(***ended, "Transcript ready in the visible Codex composer");
  EXPECT_EQ(fixture.composer.text(), "transcript");
}

} // namespace
