// The dictation hand-off: a transcript reaches the visible composer only
// while the thread it was dictated for is still the one in front, and only
// a send of that thread consumes it.

#include <gtest/gtest.h>

#include "clients/codex/testing/CodexDictationTestSupport.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace {

using namespace vesk::clients;
using vesk::clients::codex::testing::CodexDictationFixture;
using vesk::dictation::LocalTranscriptionError;
using vesk::dictation::LocalTranscriptionFailure;
using vesk::domain::CodexActionFailure;
using vesk::domain::TranscriptionPhase;
using Keys = std::vector<std::pair<std::uint16_t, bool>>;

// Follows a transcript from the start of a dictation to its paste and its send, and checks when
// the hand-off survives, is cancelled or is used up. The start records a target and a navigation
// generation; the stop compares them with the current ones before it pastes; the send or a
// reported submission needs the pasted transcript and a matching target. The engine's phase is set
// by hand between these steps, because the service's answers depend on it. Refusals are checked by
// their side effects too: key presses, composer text and what the service still remembers.
struct HandOff : CodexDictationFixture {
  HandOff() {
    // Something of the user's must be on the pasteboard before a paste borrows it. The items are
    // read back from the desktop, so the later comparison covers them as the pasteboard itself
    // returns them.
    desktop.setString("the user's clip", vesk::platform::plainTextPasteboardType);
    userItems = desktop.pasteboardItems();
  }

  vesk::domain::CodexActionResult start() { return run(vesk::domain::CodexActionStartDictation{}); }
  vesk::domain::CodexActionResult stop() { return run(vesk::domain::CodexActionStopDictation{}); }
  vesk::domain::CodexActionResult send() { return run(vesk::domain::CodexActionSendPendingDictation{}); }
  // Changes just the phase and keeps the rest of the engine's state, so a test can put the service
  // in front of "ready" or "recording" without playing out a real recording.
  void engineIn(TranscriptionPhase phase) {
    auto state = engine->state();
    state.phase = phase;
    engine->publish(state);
  }
  // Compares the whole call, so a call recorded with an argument is not found by its bare name.
  bool engineWasAsked(const std::string &call) const {
    const auto &calls = engine->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // The pasteboard as it was before the dictation; a paste has to leave it equal to this.
  std::vector<vesk::platform::PasteboardItem> userItems;
  // A cancelled dictation leaves no target, no generation, an idle engine and an empty composer. A
  // leftover in the first two could let a later stop or send act on the old dictation.
  void expectCancelled() {
    EXPECT_FALSE(service->dictationTarget());
    EXPECT_FALSE(service->dictationNavigationGeneration());
    EXPECT_EQ(engine->state().phase, TranscriptionPhase::idle);
    EXPECT_TRUE(composer.text().empty());
  }
};

// The title belongs to the target and follows a rename, so targets with the same id but different
// titles are unequal. The moved-target check at stop relies on this.
TEST(CodexDictationHandOff, TheMessageTargetIsTheDraftElseTheSelectedSlotWithItsTitle) {
  HandOff fixture;
  EXPECT_EQ(fixture.service->currentMessageTarget(), std::nullopt);
  ASSERT_TRUE(fixture.select(2).success);
  EXPECT_EQ(fixture.service->currentMessageTarget(), CodexMessageTarget(CodexMessageTargetExisting{"t2", "Task 2"}));
  fixture.renameSlot(2, "Renamed");
  EXPECT_EQ(fixture.service->currentMessageTarget(), CodexMessageTarget(CodexMessageTargetExisting{"t2", "Renamed"}));
  EXPECT_NE(fixture.service->currentMessageTarget(), CodexMessageTarget(CodexMessageTargetExisting{"t2", "Task 2"}));

  // The draft wins while the old selection is still in the snapshot.
  auto candidate = fixture.service->snapshot();
  // The snapshot was copied before the draft was opened. Publishing it afterwards with "t2"
  // selected puts the stale selection beside the draft, which is the state where the two could be
  // confused.
  ASSERT_TRUE(fixture.run(vesk::domain::CodexActionOpenNewTask{}).success);
  candidate.selectedThreadID = "t2";
  fixture.service->publishSnapshot(candidate);
  EXPECT_EQ(fixture.service->currentMessageTarget(), CodexMessageTarget(CodexMessageTargetNewDraft{}));
}

// The full path for an existing thread, with the transcript scripted so the same words can be
// followed from the engine to the composer and on to the sent text.
TEST(CodexDictationHandOff, StartStopAndSendPasteIntoTheComposerAndPostReturn) {
  HandOff fixture;
  ASSERT_TRUE(fixture.select(1).success);
  // These ids come back at the end as the second half of the pending acceptance, so the send
  // carries along which threads were already known.
  fixture.service->setKnownThreadIDsForTesting({"t0", "t1", "t2"});
  auto started = fixture.start();
  ASSERT_TRUE(started.success) << started.message;
  EXPECT_EQ(started.message, "Listening on selected microphone");
  EXPECT_EQ(fixture.service->dictationTarget(), CodexMessageTarget(CodexMessageTargetExisting{"t1", "Task 1"}));

  // Queued before the stop, since the stop is what asks the engine for the finished text.
  fixture.engine->finishAnswers.push_back(std::string("Run the tests"));
  auto stopped = fixture.stop();
  ASSERT_TRUE(stopped.success) << stopped.message;
  EXPECT_EQ(stopped.message, "Transcript ready in the visible Codex composer");
  EXPECT_EQ(fixture.composer.text(), "Run the tests");
  // The transcript travels by way of the pasteboard, and the user's own clip has to be back
  // afterwards.
  EXPECT_EQ(fixture.desktop.pasteboardItems(), fixture.userItems);
  EXPECT_TRUE(fixture.service->hasPastedForegroundTranscript());
  // The paste is stamped with the current navigation generation. A later send can tell by it
  // whether a slot was pressed in between.
  EXPECT_EQ(fixture.service->pastedTranscriptGeneration(), fixture.service->navigationGeneration());

  // The send is tried with the engine in the ready phase, where a transcript is waiting.
  fixture.engineIn(TranscriptionPhase::ready);
  auto sent = fixture.send();
  ASSERT_TRUE(sent.success) << sent.message;
  EXPECT_EQ(sent.message, "Send requested in the visible Codex composer");
  // The first pair is the paste made by the stop and the second the key press of the send. A
  // second paste at send would show up here as a third pair.
  EXPECT_EQ(fixture.keyDowns(), (Keys{{9, true}, {36, false}}));
  EXPECT_EQ(fixture.composer.sent(), (std::vector<vesk::clients::chatgpt::testing::FakeComposerSend>{{"Run the tests", false}}));
  auto acceptance = fixture.service->pendingForegroundSubmissionAcceptance();
  ASSERT_TRUE(acceptance);
  EXPECT_EQ(acceptance->first, CodexMessageTarget(CodexMessageTargetExisting{"t1", "Task 1"}));
  EXPECT_EQ(acceptance->second, (std::set<std::string>{"t0", "t1", "t2"}));
}

// A submission reported for some thread may clear the dictation if it belongs to "t0", the thread
// dictated for. The wrong reports come first, to show that they leave everything in place.
TEST(CodexDictationHandOff, ASubmissionConsumesTheTranscriptOnlyForItsOwnThread) {
  HandOff fixture;
  ASSERT_TRUE(fixture.select(0).success);
  ASSERT_TRUE(fixture.start().success);
  ASSERT_TRUE(fixture.stop().success);
  // Set so that the consumption has a source name to clear.
  fixture.engine->setExternalInputSourceName("This iPhone");

  // Idle: no transcript waits, whatever the thread.
  EXPECT_FALSE(fixture.service->consumeComposerSubmission("t0"));
  fixture.engineIn(TranscriptionPhase::ready);
  // Another thread's id and no id at all are both mismatches for an existing thread. Target and
  // ready phase must survive them, or the right submission could no longer be matched.
  EXPECT_FALSE(fixture.service->consumeComposerSubmission("t1"));
  EXPECT_FALSE(fixture.service->consumeComposerSubmission(std::nullopt));
  EXPECT_TRUE(fixture.service->dictationTarget());
  EXPECT_EQ(fixture.engine->state().phase, TranscriptionPhase::ready);

  // The match resets both sides: the engine goes back to idle with its usual detail, and the
  // service forgets target, paste and generation.
  EXPECT_TRUE(fixture.service->consumeComposerSubmission("t0"));
  EXPECT_EQ(fixture.engine->state().phase, TranscriptionPhase::idle);
  EXPECT_EQ(fixture.engine->state().detail, "Local Whisper ready");
  EXPECT_EQ(fixture.engine->state().pendingText, std::nullopt);
  EXPECT_EQ(fixture.engine->externalInputSourceName(), std::nullopt);
  EXPECT_FALSE(fixture.service->dictationTarget());
  EXPECT_FALSE(fixture.service->hasPastedForegroundTranscript());
  EXPECT_FALSE(fixture.service->pastedTranscriptGeneration());
  // Consumed once.
  fixture.engineIn(TranscriptionPhase::ready);
  EXPECT_FALSE(fixture.service->consumeComposerSubmission("t0"));
}

// A draft has no thread id yet, so the missing id is its match and "t0" is a mismatch, the reverse
// of the rule for an existing thread.
TEST(CodexDictationHandOff, ADraftIsConsumedOnlyByASubmissionWithoutAThread) {
  HandOff fixture;
  ASSERT_TRUE(fixture.run(vesk::domain::CodexActionOpenNewTask{}).success);
  ASSERT_TRUE(fixture.start().success);
  // Not pasted yet.
  fixture.engineIn(TranscriptionPhase::ready);
  EXPECT_FALSE(fixture.service->consumeComposerSubmission(std::nullopt));
  // Back to recording, so that the stop has a dictation to finish and paste after the early ready
  // phase above.
  fixture.engineIn(TranscriptionPhase::recording);
  ASSERT_TRUE(fixture.stop().success);
  fixture.engineIn(TranscriptionPhase::ready);
  EXPECT_FALSE(fixture.service->consumeComposerSubmission("t0"));
  EXPECT_TRUE(fixture.service->consumeComposerSubmission(std::nullopt));
  EXPECT_EQ(fixture.engine->state().phase, TranscriptionPhase::idle);
}

// The refusals run in sequence on one fixture, so each also shows that the one before left no
// target behind.
TEST(CodexDictationHandOff, StartRefusesWithoutATargetOrInTheBackgroundAndAFailedStartClearsTheTarget) {
  HandOff fixture;
  EXPECT_EQ(fixture.start().failure, CodexActionFailure::threadUnavailable);

  ASSERT_TRUE(fixture.select(1).success);
  // The selected slot is a valid target here; what is missing is Codex in front. The engine must
  // not be asked, so no recording begins that could not be pasted.
  fixture.putOtherApplicationInFront();
  auto background = fixture.start();
  EXPECT_EQ(background.failure, CodexActionFailure::shortcutVerificationFailed);
  EXPECT_EQ(background.message, "Open Codex with the target composer visible before starting dictation");
  EXPECT_FALSE(fixture.engineWasAsked("startRecording"));
  EXPECT_FALSE(fixture.service->dictationTarget());

  fixture.frontmostOverride.reset();
  // A denied permission has its own failure code, while a busy engine is reported as unavailable
  // transcription with its own message.
  fixture.engine->startAnswers.push_back(vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::permissionDenied)));
  auto denied = fixture.start();
  EXPECT_EQ(denied.failure, CodexActionFailure::microphonePermissionDenied);
  EXPECT_FALSE(fixture.service->dictationTarget());
  // The generation is recorded along with the target, so a failed start has to clear both.
  EXPECT_FALSE(fixture.service->dictationNavigationGeneration());

  fixture.engine->startAnswers.push_back(vesk::core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::alreadyRecording)));
  auto busy = fixture.start();
  EXPECT_EQ(busy.failure, CodexActionFailure::transcriptionUnavailable);
  EXPECT_EQ(busy.message, std::string("Dictation is already recording"));
  EXPECT_FALSE(fixture.service->dictationTarget());

  // A service's error that the engine passed through is any other error.
  fixture.engine->startAnswers.push_back(
      vesk::core::Unexpected(vesk::dictation::TranscriptionServiceError{"The command timed out"}));
  auto timedOut = fixture.start();
  EXPECT_EQ(timedOut.failure, CodexActionFailure::internalFailure);
  EXPECT_EQ(timedOut.message, "The command timed out");
  EXPECT_FALSE(fixture.service->dictationTarget());

  // The scripted refusals are used up by now, so this start succeeds. With a device name in the
  // engine's state the message uses it in place of "selected microphone".
  auto named = fixture.engine->state();
  named.activeInputDeviceName = "USB Microphone";
  fixture.engine->publish(named);
  EXPECT_EQ(fixture.start().message, "Listening on USB Microphone");
}

// Three moves that make the remembered target stale. Each must end in a cancelled dictation with
// no key pressed, so that the words cannot land in the wrong composer.
TEST(CodexDictationHandOff, AMovedTargetBeforeThePasteCancelsTheDictation) {
  struct Case {
    const char *name;
    std::function<void(HandOff &)> move;
  };
  for (const auto &c : std::vector<Case>{
           {"the title changed", [](HandOff &f) { f.renameSlot(1, "Task 1 (renamed)"); }},
           {"another slot and back",
            [](HandOff &f) {
              f.select(2);
              f.select(1);
            }},
           {"a new task", [](HandOff &f) { f.run(vesk::domain::CodexActionOpenNewTask{}); }},
       }) {
    SCOPED_TRACE(c.name);
    HandOff fixture;
    ASSERT_TRUE(fixture.select(1).success);
    ASSERT_TRUE(fixture.start().success);
    // The recording phase is set before the move, so the stop meets a dictation that is under way.
    fixture.engineIn(TranscriptionPhase::recording);
    c.move(fixture);
    auto stopped = fixture.stop();
    EXPECT_EQ(stopped.failure, CodexActionFailure::threadUnavailable);
    fixture.expectCancelled();
    EXPECT_TRUE(fixture.keyDowns().empty());
  }
}

// Unlike a moved target, this obstacle can pass. The dictation is kept, so the user can return to
// Codex and stop again without losing the words.
TEST(CodexDictationHandOff, AnotherApplicationInFrontAtStopKeepsTheHandOff) {
  HandOff fixture;
  vesk::clients::testing::ScopedDiagnostics diagnostics(fixture.main);
  ASSERT_TRUE(fixture.select(1).success);
  ASSERT_TRUE(fixture.start().success);
  // Remembered to show that the refused stop neither clears nor renews the generation.
  auto generation = fixture.service->dictationNavigationGeneration();
  fixture.putOtherApplicationInFront();
  auto stopped = fixture.stop();
  EXPECT_EQ(stopped.failure, CodexActionFailure::shortcutVerificationFailed);
  EXPECT_EQ(fixture.service->dictationTarget(), CodexMessageTarget(CodexMessageTargetExisting{"t1", "Task 1"}));
  EXPECT_EQ(fixture.service->dictationNavigationGeneration(), generation);
  EXPECT_FALSE(fixture.service->hasPastedForegroundTranscript());
  EXPECT_TRUE(fixture.keyDowns().empty());
  // Diagnostics are read after settling, so that reports still in the executor's queue are
  // included.
  fixture.settle();
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"codex.integration.line321.error"});

  // A paste that cannot reach the composer (the pasteboard refuses the
  // text) is the same refusal, and keeps the hand-off too.
  fixture.frontmostOverride.reset();
  // Codex is in front again, so the stop gets past that check and fails at the paste itself.
  fixture.desktop.failStringWrites(true);
  EXPECT_EQ(fixture.stop().failure, CodexActionFailure::shortcutVerificationFailed);
  EXPECT_TRUE(fixture.service->dictationTarget());
  fixture.settle();
  // The list adds up over both stops: one code from the first, then two from the second, where the
  // pasteboard's own error comes before the refusal it leads to.
  EXPECT_EQ(diagnostics.codes(),
            (std::vector<std::string>{"codex.integration.line321.error", "codex.integration.line1378.error",
                                      "codex.integration.line321.error"}));
  // With the pasteboard working, the same hand-off succeeds without a new start, which proves that
  // both refusals kept it whole.
  fixture.desktop.failStringWrites(false);
  EXPECT_TRUE(fixture.stop().success);
}

// A send relies on a paste made in the current navigation generation. The blocks take that away,
// leave it out, and finally provide it.
TEST(CodexDictationHandOff, SendRefusesAfterASlotPressAndDuringARecordingNeedsAnEarlierPaste) {
  {
    SCOPED_TRACE("a slot press after the paste");
    HandOff fixture;
    ASSERT_TRUE(fixture.select(1).success);
    ASSERT_TRUE(fixture.start().success);
    ASSERT_TRUE(fixture.stop().success);
    // Pressing the same slot still counts as navigation, so the earlier paste is no longer
    // accepted though the thread is unchanged.
    fixture.select(1);
    auto refused = fixture.send();
    EXPECT_EQ(refused.failure, CodexActionFailure::shortcutVerificationFailed);
    EXPECT_EQ(refused.message, "Return to the task where dictation started and try Send again");
    // The one key press is the paste from the stop; the refused send adds none.
    EXPECT_EQ(fixture.keyDowns(), (Keys{{9, true}}));
  }
  {
    SCOPED_TRACE("recording, nothing pasted before");
    HandOff fixture;
    ASSERT_TRUE(fixture.select(1).success);
    ASSERT_TRUE(fixture.start().success);
    fixture.engineIn(TranscriptionPhase::recording);
    EXPECT_EQ(fixture.send().failure, CodexActionFailure::shortcutVerificationFailed);
    // The send does end the recording, but with no earlier paste it refuses, leaving the composer
    // empty and no key pressed.
    EXPECT_TRUE(fixture.engineWasAsked("finishRecording"));
    EXPECT_TRUE(fixture.keyDowns().empty());
    EXPECT_TRUE(fixture.composer.text().empty());
  }
  {
    SCOPED_TRACE("recording again after a paste in the same generation");
    HandOff fixture;
    ASSERT_TRUE(fixture.select(1).success);
    ASSERT_TRUE(fixture.start().success);
    // No slot is pressed after this paste, so it still belongs to the current generation when the
    // send comes during the next recording.
    fixture.engine->finishAnswers.push_back(std::string("first"));
    ASSERT_TRUE(fixture.stop().success);
    fixture.engineIn(TranscriptionPhase::recording);
    fixture.engine->finishAnswers.push_back(std::string("second"));
    auto sent = fixture.send();
    ASSERT_TRUE(sent.success) << sent.message;
    // What goes out is "first", the text already in the composer from the earlier paste, in a
    // single send.
    EXPECT_EQ(fixture.composer.sent(), (std::vector<vesk::clients::chatgpt::testing::FakeComposerSend>{{"first", false}}));
  }
}

} // namespace
