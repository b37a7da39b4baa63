// The Codex service's action queue: ordering, superseded selections, the
// dictation a selection abandons, and how errors become results.

#include <gtest/gtest.h>

#include <map>

#include "clients/codex/testing/CodexActionTestSupport.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace std::chrono_literals;
using domain::CodexActionFailure;

// A message preview that takes `duration` on the executor's clock and then
// gives `answer`, logging its start and its end.
core::Task<CodexActionOutcome<domain::AgentTaskPreview>>
scriptedPreview(CallLog log, std::string threadID, core::Nanoseconds duration,
                CodexActionOutcome<domain::AgentTaskPreview> answer) {
  // The entry is logged when the body first runs, not when the request is made, so its place in
  // the log shows when the queue let the action begin.
  log->push_back("start:" + threadID);
  // A zero duration never suspends on the clock, so such a preview finishes under `runUntilIdle`
  // alone, without an `advance`.
  if (duration.count() > 0)
    co_await core::delay(duration);
  log->push_back("end:" + threadID);
  co_return answer;
}

// The thread ID fills the first two fields, so an expected message can be written from the ID
// alone: `O1` gives "Latest message from O1".
domain::AgentTaskPreview previewOf(const std::string &threadID) {
  return domain::AgentTaskPreview{threadID, threadID, "Done.", std::nullopt, std::nullopt};
}

// Previews are scripted by thread ID through `durations` and `answers`, while the shared log
// records what ran. Time moves only when a test advances `main`, so overlaps between actions are
// exact rather than a matter of real timing.
class CodexActionQueueTest : public CodexActionTest {
protected:
  // Previews of every thread succeed after the thread's duration unless an
  // answer is scripted for it.
  void scriptPreviews() {
    // Both maps are read at the moment of the call, so a test may install this once and change the
    // script before each request.
    service->messagePreview = [this](std::string threadID, observability::ObservabilityTraceContext trace) {
      traces.push_back(trace);
      // The lookup goes through `count` first, since `operator[]` on its own would add an entry
      // for each thread asked about.
      auto duration = durations.count(threadID) ? durations[threadID] : core::Nanoseconds(0);
      CodexActionOutcome<domain::AgentTaskPreview> answer = previewOf(threadID);
      if (auto scripted = answers.find(threadID); scripted != answers.end())
        answer = scripted->second;
      return scriptedPreview(log, threadID, duration, std::move(answer));
    };
  }
  // Keeps the starts and the results in log order and leaves out the "end:" entries. `rfind` with
  // position 0 can match only at the beginning, which makes it a prefix test.
  std::vector<std::string> milestones() const {
    std::vector<std::string> kept;
    for (const auto &entry : *log)
      if (entry.rfind("start:", 0) == 0 || entry.rfind("result:", 0) == 0)
        kept.push_back(entry);
    return kept;
  }

  std::map<std::string, core::Nanoseconds> durations;
  std::map<std::string, CodexActionOutcome<domain::AgentTaskPreview>> answers;
  // One entry for each preview call, in call order.
  std::vector<observability::ObservabilityTraceContext> traces;
};

// Two presses are made with the first caught at a different stage each time. Only a first press
// that had already finished keeps its success, and in each case a single slot refresh follows the
// second press.
TEST_F(CodexActionQueueTest, ANewerSlotPressSupersedesTheOneBeforeAndOneRefreshFollowsTheLast) {
  enum class First { notStarted, insideTheDispatcher, finished };
  struct Case {
    const char *name;
    First first;
    bool firstSucceeds;
  };
  const Case cases[] = {
      {"the first has not started", First::notStarted, false},
      {"the first waits on the sidebar shortcut", First::insideTheDispatcher, false},
      {"the first had finished", First::finished, true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    build();
    results->clear();
    publishSlots(2);
    // The clock stands still until both results are checked, so a press that goes through the
    // shortcut is still waiting on this delay when the second one arrives.
    recordingShortcuts->selectDelay = 1s;
    const auto refreshesBefore = service->slotRefreshCount();

    // With the flag false the press does not wait on the shortcut, so the `finished` case
    // completes under `runUntilIdle` in spite of the one-second delay. The other two cases pass
    // true and cannot complete that way.
    auto first = handle(domain::CodexActionActivateVisibleSlot{0, entry.first != First::finished});
    // For `notStarted` the executor is not run at all, which leaves the first press queued when
    // the second is handled.
    if (entry.first != First::notStarted)
      main.runUntilIdle();
    auto second = handle(domain::CodexActionActivateVisibleSlot{1, false});
    main.runUntilIdle();

    auto firstResult = resultFor(first);
    ASSERT_TRUE(firstResult);
    if (entry.firstSucceeds) {
      EXPECT_TRUE(firstResult->success);
      EXPECT_EQ(firstResult->message, "Selected Task 0");
    } else {
      // The same failure and text that any cancelled task gets: being superseded is reported as a
      // timeout, and the result still carries the resulting state.
      EXPECT_FALSE(firstResult->success);
      EXPECT_EQ(firstResult->failure, CodexActionFailure::timeout);
      EXPECT_EQ(firstResult->message, "Superseded by a newer task selection");
      EXPECT_FALSE(firstResult->threadPreview);
      EXPECT_TRUE(firstResult->resultingState);
    }
    auto secondResult = resultFor(second);
    ASSERT_TRUE(secondResult);
    EXPECT_TRUE(secondResult->success);
    EXPECT_EQ(secondResult->message, "Selected Task 1");
    EXPECT_EQ(service->snapshot().selectedThreadID, "t1");
    // The superseded selection must give back its share of the count as well, or the count would
    // stay above zero after both have ended.
    EXPECT_EQ(service->latencySensitiveActionCount(), 0);

    // The refresh is due 150 ms after the last selection: nothing at 149 ms, one at 150 ms. The
    // five further seconds show that the first press left no second refresh behind.
    main.advance(149ms);
    EXPECT_EQ(service->slotRefreshCount(), refreshesBefore);
    main.advance(1ms);
    EXPECT_EQ(service->slotRefreshCount(), refreshesBefore + 1);
    main.advance(5s);
    EXPECT_EQ(service->slotRefreshCount(), refreshesBefore + 1);
  }
}

// Each case queues its arrivals at time zero, then compares the order of starts and results with
// the expected list.
TEST_F(CodexActionQueueTest, OrdinaryActionsRunOneAtATimeAndWaitForTheSelectionQueuedBeforeThem) {
  struct Arrival {
    std::string name; // "S" is a slot press, any other name a preview of that thread
    core::Nanoseconds duration;
  };
  struct Case {
    const char *name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> expected;
  };
  // In the third case O1 runs from 0 to 300 ms and S from 0 to 100 ms, so O2 starts at 100 ms
  // while O1 is still running, ends at 200 ms and reports first. In the fourth, O1 ends at 100 ms
  // but S lasts until 300 ms, so O2 runs from 300 to 400 ms.
  const Case cases[] = {
      {"two ordinary actions",
       {{"O1", 300ms}, {"O2", 100ms}},
       {"start:O1", "result:Latest message from O1", "start:O2", "result:Latest message from O2"}},
      {"an ordinary action after a selection",
       {{"S", 300ms}, {"O1", 100ms}},
       {"start:S", "result:Opened Task 0", "start:O1", "result:Latest message from O1"}},
      {"a selection overlaps the running action; the next waits only for the selection",
       {{"O1", 300ms}, {"S", 100ms}, {"O2", 100ms}},
       {"start:O1", "start:S", "result:Opened Task 0", "start:O2", "result:Latest message from O2",
        "result:Latest message from O1"}},
      {"the next ordinary action waits for a selection that ends last",
       {{"O1", 100ms}, {"S", 300ms}, {"O2", 100ms}},
       {"start:O1", "start:S", "result:Latest message from O1", "result:Opened Task 0", "start:O2",
        "result:Latest message from O2"}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    build();
    log->clear();
    durations.clear();
    scriptPreviews();
    publishSlots(1);
    recordingShortcuts->onSelect = [log = log](int) { log->push_back("start:S"); };
    for (const auto &arrival : entry.arrivals) {
      if (arrival.name == "S") {
        // The delay is one setting for the whole fixture. A case has at most one press, and
        // handling it only queues the work, so the value still belongs to that press when the
        // executor runs.
        recordingShortcuts->selectDelay = arrival.duration;
        handle(domain::CodexActionActivateVisibleSlot{0, true});
      } else {
        durations[arrival.name] = arrival.duration;
        handle(domain::CodexActionRequestThreadPreview{arrival.name});
      }
    }
    main.runUntilIdle();
    // The longest schedule ends at 400 ms, so one second covers every case.
    main.advance(1s);
    EXPECT_EQ(milestones(), entry.expected);
  }
}

// A press resets dictation when there is a pending transcript, a recording or a target, but asks
// the engine to cancel only when it is recording.
TEST_F(CodexActionQueueTest, ASlotPressDropsThePendingDictation) {
  struct Case {
    const char *name;
    domain::TranscriptionPhase phase;
    std::optional<std::string> pendingText;
    bool hasTarget;
    std::optional<std::string> detail; // none: the dictation is left alone
    bool cancelsRecording;
  };
  const Case cases[] = {
      {"a transcript waiting to be sent", domain::TranscriptionPhase::ready, "hello", false, "Local Whisper ready",
       false},
      {"a recording", domain::TranscriptionPhase::recording, std::nullopt, false, "Dictation cancelled", true},
      {"a recording for a target", domain::TranscriptionPhase::recording, std::nullopt, true, "Dictation cancelled",
       true},
      {"a target while the engine is idle", domain::TranscriptionPhase::idle, std::nullopt, true,
       "Local Whisper ready", false},
      {"nothing under way", domain::TranscriptionPhase::idle, std::nullopt, false, std::nullopt, false},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // A new fake for each case starts with an empty call list, so the counts below belong to this
    // case alone.
    transcription = std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
    auto state = domain::TranscriptionStateSnapshot::initial();
    state.phase = entry.phase;
    state.pendingText = entry.pendingText;
    // A marker text that no reset produces; finding it afterwards proves that the state was left
    // alone.
    state.detail = "before";
    transcription->publish(state);
    transcription->setExternalInputSourceName("This iPhone");
    build();
    publishSlots(2);
    if (entry.hasTarget)
      service->setDictationForTesting(CodexMessageTarget(CodexMessageTargetExisting{"t0", "Task 0"}), true);

    // The executor is not run before the checks, so the dictation must be dropped while the press
    // is being handled, not later when the selection runs.
    handle(domain::CodexActionActivateVisibleSlot{1, false});

    const auto &calls = transcription->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancelRecording"), entry.cancelsRecording ? 1 : 0);
    if (entry.detail) {
      EXPECT_EQ(service->snapshot().transcription.phase, domain::TranscriptionPhase::idle);
      EXPECT_EQ(service->snapshot().transcription.pendingText, std::nullopt);
      EXPECT_EQ(service->snapshot().transcription.detail, *entry.detail);
      EXPECT_FALSE(transcription->externalInputSourceName());
      EXPECT_FALSE(service->dictationTarget());
      EXPECT_FALSE(service->hasPastedForegroundTranscript());
    } else {
      // With nothing to abandon the engine must receive no call at all, not merely no
      // cancellation.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(service->snapshot().transcription.detail, "before");
    }
    // Lets the queued selection finish before the next case builds its own service.
    main.runUntilIdle();
  }
}

TEST_F(CodexActionQueueTest, ASlotPressClosesTheComposerNavigationAndHoldsOffThePendingRefresh) {
  publishSlots(1);
  auto candidate = service->snapshot();
  candidate.composerNavigation = domain::AgentComposerNavigationSnapshot{"permissions", "Permissions", true, 3, {}, {}};
  service->publishSnapshot(candidate);
  // Differs from the value expected after the press, so the check below can tell a reset from a
  // target that was never touched.
  composer->navigationTarget = "permissions";
  recordingShortcuts->selectDelay = 1s;
  // Asked for before the press and not yet run, so the count taken next does not include it.
  service->requestRefresh();
  const auto refreshesBefore = service->slotRefreshCount();

  handle(domain::CodexActionActivateVisibleSlot{0, true});

  // Before the selection has even started.
  EXPECT_FALSE(service->snapshot().composerNavigation);
  // The closed navigation must also have reached the subscribers, not just the service's own
  // snapshot.
  EXPECT_FALSE(published->back().composerNavigation);
  EXPECT_EQ(composer->navigationTarget, "reasoning");
  EXPECT_EQ(service->latencySensitiveActionCount(), 1);

  // The refresh asked for before the press does not run while it lasts,
  // and one follows it.
  main.runUntilIdle();
  main.advance(1s);
  EXPECT_EQ(service->slotRefreshCount(), refreshesBefore);
  EXPECT_EQ(service->latencySensitiveActionCount(), 0);
  // The earlier request and the refresh due after the selection merge: 150 ms after the selection
  // ends the count has risen by one, not two.
  main.advance(150ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshesBefore + 1);
}

// Every error takes the same road, as the scripted answer of a preview, so the differences in the
// results come from the error's kind alone.
TEST_F(CodexActionQueueTest, EachKindOfErrorBecomesItsFailureMessageAndDiagnostic) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  struct Case {
    const char *name;
    CodexActionThrown thrown;
    CodexActionFailure failure;
    std::string message;
    std::optional<std::string> diagnostic;
  };
  const Case cases[] = {
      {"a cancellation", core::TaskError(core::TaskFailure::cancelled), CodexActionFailure::timeout,
       "Superseded by a newer task selection", std::nullopt},
      {"a failure with its own message",
       domain::CodexActionMessageError{CodexActionFailure::shortcutVerificationFailed,
                                       "Open Codex with the composer visible before pressing Send"},
       CodexActionFailure::shortcutVerificationFailed, "Open Codex with the composer visible before pressing Send",
       "codex.integration.line310.error"},
      {"a bare failure", CodexActionFailure::threadUnavailable, CodexActionFailure::threadUnavailable,
       "The selected task is unavailable", "codex.integration.line321.error"},
      {"a dictation-engine error", dictation::LocalTranscriptionError(dictation::LocalTranscriptionFailure::alreadyRecording),
       CodexActionFailure::transcriptionUnavailable, "Dictation is already recording",
       "codex.integration.line332.error"},
      {"a dictation-engine error with its own text",
       dictation::LocalTranscriptionError(dictation::LocalTranscriptionFailure::processFailed, "whisper-cli crashed"),
       CodexActionFailure::transcriptionUnavailable, "whisper-cli crashed", "codex.integration.line332.error"},
      {"another error", CodexActionOtherError{"The socket closed"}, CodexActionFailure::internalFailure,
       "The socket closed", "codex.integration.line343.error"},
      {"a task that failed", core::TaskError(core::TaskFailure::failed, "bad state"),
       CodexActionFailure::internalFailure, core::TaskError(core::TaskFailure::failed, "bad state").message(),
       "codex.integration.line343.error"},
  };
  scriptPreviews();
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // Replaces the previous case's answer; a plain `insert` would keep the first one, and each
    // later case would test the cancellation again.
    answers.insert_or_assign("x", core::Unexpected<CodexActionThrown>(entry.thrown));
    const auto codesBefore = diagnostics.codes().size();

    auto request = handle(domain::CodexActionRequestThreadPreview{"x"});
    main.runUntilIdle();

    auto result = resultFor(request);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->failure, entry.failure);
    EXPECT_EQ(result->message, entry.message);
    EXPECT_FALSE(result->threadPreview);
    EXPECT_EQ(result->resultingState, service->snapshot());
    auto codes = diagnostics.codes();
    // Codes pile up over the cases, so only those added since `codesBefore` are compared. A
    // cancellation expects an empty list and fails if it reports anything.
    std::vector<std::string> added(codes.begin() + static_cast<std::ptrdiff_t>(codesBefore), codes.end());
    EXPECT_EQ(added, entry.diagnostic ? std::vector<std::string>{*entry.diagnostic} : std::vector<std::string>{});
  }
}

// Needs no service: each error goes through `thrownFrom` and then `reportOf`. The numbers are
// those in the diagnostic codes, so 321 stands for `codex.integration.line321.error`.
TEST(CodexActionErrors, AChannelsErrorReadsAsTheControllersText) {
  struct Case {
    const char *name;
    CodexActionThrown thrown;
    CodexActionFailureReport expected;
  };
  // A detail changes the kind of error: without one the refusal is a bare failure (321), with one
  // it becomes a failure with its own message (310), the detail following the failure's text after
  // a colon.
  const Case cases[] = {
      {"a refused link", thrownFrom(domain::CodexActionError(CodexActionFailure::threadUnavailable)),
       {CodexActionFailure::threadUnavailable, "The selected task is unavailable", 321}},
      {"a refusal with a detail", thrownFrom(domain::CodexActionError(CodexActionFailure::chatGPTMissing, "no handler")),
       {CodexActionFailure::chatGPTMissing, "ChatGPT could not be opened: no handler", 310}},
      {"a cancelled wait", thrownFrom(core::TaskError(core::TaskFailure::cancelled)),
       {CodexActionFailure::timeout, "Superseded by a newer task selection", 0}},
      {"an abandoned wait", thrownFrom(core::TaskError(core::TaskFailure::abandoned)),
       {CodexActionFailure::internalFailure, core::TaskError(core::TaskFailure::abandoned).message(), 343}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(reportOf(entry.thrown), entry.expected);
  }
}

// A success, a failure and a selection are queued together, so a preview attached to the wrong
// result would show up in one of the other two.
TEST_F(CodexActionQueueTest, APreviewGoesWithItsOwnSuccessOnlyAndIsNeverLeftBehind) {
  scriptPreviews();
  publishSlots(1);
  answers.insert_or_assign("broken", core::Unexpected<CodexActionThrown>(CodexActionFailure::messagePreviewUnavailable));

  auto shown = handle(domain::CodexActionRequestThreadPreview{"t0"});
  auto failed = handle(domain::CodexActionRequestThreadPreview{"broken"});
  auto selected = handle(domain::CodexActionActivateVisibleSlot{0, false});
  main.runUntilIdle();

  // Each result is dereferenced below, so the test has to stop here if one is absent.
  ASSERT_TRUE(resultFor(shown) && resultFor(failed) && resultFor(selected));
  EXPECT_TRUE(resultFor(shown)->success);
  EXPECT_EQ(resultFor(shown)->message, "Latest message from t0");
  EXPECT_EQ(resultFor(shown)->threadPreview, previewOf("t0"));
  EXPECT_EQ(resultFor(failed)->message, "The latest assistant message is unavailable");
  EXPECT_FALSE(resultFor(failed)->threadPreview);
  EXPECT_FALSE(resultFor(selected)->threadPreview);
  // The previews held for results must be used up once all three actions have reported.
  EXPECT_TRUE(service->resultPreviews().empty());
}

TEST_F(CodexActionQueueTest, WorkInsideAnActionCarriesTheRequestAsItsTrace) {
  scriptPreviews();
  auto request = handle(domain::CodexActionRequestThreadPreview{"t0"});
  main.runUntilIdle();

  // Guards the indexing below, and shows that one request asks for its preview once.
  ASSERT_EQ(traces.size(), 1u);
  // The trace ID is the value `handle` returned, which ties the work inside the action to its
  // request.
  EXPECT_EQ(traces[0].traceID, request);
  ASSERT_TRUE(traces[0].clientID);
  EXPECT_EQ(traces[0].clientID->rawValue(), "codex");
  EXPECT_FALSE(traces[0].interactionID);
  EXPECT_FALSE(traces[0].connectionID);
  EXPECT_FALSE(traces[0].controlID);
}

TEST_F(CodexActionQueueTest, AStoppedServiceReportsTheQueuedSelectionAsSuperseded) {
  publishSlots(1);
  recordingShortcuts->selectDelay = 1s;
  auto pressed = handle(domain::CodexActionActivateVisibleSlot{0, true});
  // Brings the selection as far as the shortcut, where the one-second delay holds it.
  main.runUntilIdle();
  service->stop();
  // The clock has not moved, so the result can come only from the stop, not from the shortcut
  // completing.
  main.runUntilIdle();

  ASSERT_TRUE(resultFor(pressed));
  EXPECT_EQ(resultFor(pressed)->message, "Superseded by a newer task selection");
  EXPECT_EQ(service->latencySensitiveActionCount(), 0);
  // Stopping must report the press exactly once.
  EXPECT_EQ(results->size(), 1u);
}

} // namespace
