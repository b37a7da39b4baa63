// The Codex service's change signals (the sidebar, the state folder, the
// session observer and the four conversation handlers) and the message
// preview read from the session observer.

#include <gtest/gtest.h>

#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/CodexSessionLifecycleObserver.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::CodexActionFailure;
using domain::CodexThreadPhase;

// Keeps the conversation handlers the service installs.
class CapturingIPC final : public CodexDesktopIPCConnection {
public:
  // The handlers are just stored, so no conversation signal arrives until a test calls one of them
  // by hand.
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers installed) override {
    handlers = std::move(installed);
    co_return;
  }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string>) override {
    co_return ChatGPTIPCResult<void>{};
  }
  core::Task<void> disconnect(ChatGPTIPCError) override { co_return; }
  ChatGPTIPCClient::Handlers handlers;
};

// Answers the latest assistant turn as scripted, by thread.
class ScriptedObserver final : public CodexSessionObserving {
public:
  using Turn = CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>;
  void setCallback(Callback installed) override { callback = std::move(installed); }
  // The requested thread IDs are ignored. A report reaches the service when a test invokes the
  // callback, for whatever thread it names.
  void observe(std::vector<std::string>) override {}
  void stopAll() override {}
  core::Task<Turn> latestAssistantTurn(std::string threadID) override {
    // The read is recorded before the lookup, so a thread without a scripted turn still shows up
    // in reads. Such a thread gets a successful result holding no turn, which is different from a
    // scripted error.
    reads.push_back(threadID);
    auto found = turns.find(threadID);
    co_return found == turns.end() ? Turn(std::optional<CodexAssistantTurnSnapshot>()) : found->second;
  }
  Callback callback;
  std::map<std::string, Turn> turns;
  std::vector<std::string> reads;
};

// Runs the service on a hand-driven executor with scripted collaborators, so that each test
// decides when queued work runs and when time passes. What the service announces is collected in
// published and results.
class CodexServiceSignalsTest : public ::testing::Test {
protected:
  CodexServiceSignalsTest() {
    CodexServiceHarness harness(main, desktop, defaults, log);
    // The replacements have to be in place before make, which builds the service from these
    // dependencies. The fixture keeps its own pointers to them, so a test can trigger and inspect
    // the same objects the service uses.
    harness.dependencies.desktopAttentionIPC = attention;
    harness.dependencies.sidebarAccessibilityReader = sidebar;
    harness.dependencies.desktopMonitor = monitor;
    harness.dependencies.sessionObserver = observer;
    harness.dependencies.transcription = transcription;
    service = harness.make();
    service->onSnapshot = [this](const domain::CodexStateSnapshot &snapshot) { published.push_back(snapshot); };
    service->onActionResult = [this](const domain::CodexActionResult &result) { results.push_back(result); };
  }
  ~CodexServiceSignalsTest() override {
    // The executor is drained after the stop and again after the release, so work queued by either
    // one runs while the members still exist. The release cannot be left to member destruction:
    // published and results are declared after the service and would be destroyed before it, while
    // its callbacks still point at them.
    service->stop();
    main.runUntilIdle();
    service.reset();
    main.runUntilIdle();
  }

  // Slots "t0", "t1", "t2", with "t0" selected.
  void publishSlots() {
    // Starting from the current snapshot keeps its other fields as they are; the slots and the
    // selection are what gets replaced.
    auto candidate = service->snapshot();
    candidate.agentSlots.clear();
    for (int index = 0; index < 3; ++index) {
      domain::CodexThreadDescriptor slot;
      slot.id = "t" + std::to_string(index);
      slot.title = "Task " + std::to_string(index);
      slot.phase = CodexThreadPhase::idle;
      candidate.agentSlots.push_back(slot);
    }
    candidate.selectedThreadID = "t0";
    service->publishSnapshot(std::move(candidate));
  }
  // Delivers one report as the session observer would and lets the service finish with it. The
  // start happens on the first call alone, so slots are published again by later calls only if the
  // test does so itself. The flag says whether this is the first report for the thread.
  void observe(const std::string &threadID, CodexObservedPhase phase, bool first) {
    if (!observer->callback) {
      // The callback comes with the start; its road's first refresh must
      // not replace the slots the test publishes.
      service->start();
      main.runUntilIdle();
      publishSlots();
    }
    observer->callback(threadID, phase, first);
    main.runUntilIdle();
  }
  // An unknown thread also reads as idle, so an expectation of idle would not prove that the slot
  // exists. The tests here compare with other phases.
  CodexThreadPhase phaseOf(const std::string &threadID) const {
    for (const auto &slot : service->snapshot().agentSlots)
      if (slot.id == threadID)
        return slot.phase;
    return CodexThreadPhase::idle;
  }
  domain::CodexActionResult preview(const std::string &threadID) {
    // Results pile up over a test, so a fresh ID picks out the answer to this request. If none
    // arrived once the executor is idle, the test is marked as failed and an empty result is
    // returned.
    auto requestID = core::Uuid::random();
    service->handle(domain::CodexActionRequestThreadPreview{threadID}, requestID);
    main.runUntilIdle();
    for (const auto &result : results)
      if (result.requestID == requestID)
        return result;
    ADD_FAILURE() << "no result";
    return {};
  }

  // Declaration order matters: the desktop is built on the executor, and the sidebar and monitor
  // doubles take the log, so both must exist first. Being declared first, the executor is also
  // destroyed last.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<CapturingIPC> attention = std::make_shared<CapturingIPC>();
  std::shared_ptr<RecordingSidebarRows> sidebar = std::make_shared<RecordingSidebarRows>(log);
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>(log);
  std::shared_ptr<ScriptedObserver> observer = std::make_shared<ScriptedObserver>();
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<CodexIntegrationService> service;
  std::vector<domain::CodexStateSnapshot> published;
  std::vector<domain::CodexActionResult> results;
};

TEST_F(CodexServiceSignalsTest, ABurstOfChangesGivesOneRefresh) {
  service->start();
  main.runUntilIdle();
  // An empty callback would throw when called below, so the test ends here if the start left one
  // out.
  ASSERT_TRUE(sidebar->onChange_ && monitor->onChange_ && observer->callback);
  // The start may already have refreshed the slots, so the count is compared with this value and
  // not with zero.
  const auto before = service->slotRefreshCount();
  sidebar->onChange_();
  main.advance(50ms);
  monitor->onChange_();
  main.advance(50ms);
  // This last change comes at 100 ms, after those at 0 and 50 ms. At 200 ms nothing may have run
  // yet, although 200 ms have passed since the first change; at 250 ms, 150 ms after the last, one
  // refresh must have. That also shows that the three sources share a single wait.
  observer->callback("t1", CodexObservedPhase::active("turn-1"), true);
  main.advance(100ms);
  EXPECT_EQ(service->slotRefreshCount(), before) << "the last change restarts the wait";
  main.advance(50ms);
  EXPECT_EQ(service->slotRefreshCount(), before + 1);
}

TEST_F(CodexServiceSignalsTest, TheConversationHandlersAreInstalledAtStart) {
  service->start();
  main.runUntilIdle();
  EXPECT_TRUE(attention->handlers.conversationState && attention->handlers.conversationServiceTier &&
              attention->handlers.conversationPermission && attention->handlers.conversationCollaborationMode);
  publishSlots();
  // From the client's own thread they reach the service on the main one.
  attention->handlers.conversationState("t1", ChatGPTThreadAttention::waitingForApproval);
  // The handler has returned but the executor has not run, so the map must still be untouched. An
  // entry here would mean that the service state was changed directly on the caller's thread.
  EXPECT_FALSE(service->desktopAttentionByThreadID().contains("t1"));
  main.runUntilIdle();
  EXPECT_EQ(phaseOf("t1"), CodexThreadPhase::waitingForApproval);
  // Reporting none removes the thread's entry instead of storing none as a value, which is what
  // the contains check below relies on.
  attention->handlers.conversationState("t1", ChatGPTThreadAttention::none);
  main.runUntilIdle();
  EXPECT_FALSE(service->desktopAttentionByThreadID().contains("t1"));
  // Without a signal of its own the thread waits for the next refresh's
  // status.
  EXPECT_EQ(phaseOf("t1"), CodexThreadPhase::notLoaded);
}

TEST_F(CodexServiceSignalsTest, AnActiveTurnConfirmsOnlyTheSubmissionItAnswers) {
  // A draft is confirmed by a thread outside the acceptance's set: "new" passes, while "t1" is
  // already in it. A message to an existing thread needs that same thread and a report that is not
  // its first, so "t1" fails with first set and passes without it, and "t2" fails on the thread.
  struct Case {
    const char *name;
    CodexMessageTarget target;
    std::string thread;
    bool first;
    bool accepted;
  };
  const Case cases[] = {
      {"draft, unknown thread", CodexMessageTargetNewDraft{}, "new", true, true},
      {"draft, known thread", CodexMessageTargetNewDraft{}, "t1", false, false},
      {"existing, first report", CodexMessageTargetExisting{"t1", "Task 1"}, "t1", true, false},
      {"existing, later report", CodexMessageTargetExisting{"t1", "Task 1"}, "t1", false, true},
      {"existing, another thread", CodexMessageTargetExisting{"t1", "Task 1"}, "t2", false, false},
  };
  for (const auto &c : cases) {
    // Each round publishes the slots anew, because observe does so only when it has to start the
    // service.
    publishSlots();
    // The acceptance's own set decides, not the threads the service knows.
    service->setPendingSubmissionForTesting(c.target, {"t0", "t1", "t2"});
    observe(c.thread, CodexObservedPhase::active("turn"), c.first);
    EXPECT_EQ(service->hasPendingSubmission(), !c.accepted) << c.name;
    // Rows that expect no confirmation leave their submission pending, so every round ends with a
    // cancel before the next one sets its own.
    service->cancelDictation(false);
  }
  // A waiting report does not confirm anything.
  service->setPendingSubmissionForTesting(CodexMessageTargetNewDraft{}, {});
  // The set of known threads is empty, so "other" is not turned down for being known.
  observe("other", CodexObservedPhase::waitingForInput("turn", "call"), false);
  EXPECT_TRUE(service->hasPendingSubmission());
}

TEST_F(CodexServiceSignalsTest, AConfirmedDraftSelectsTheNewThread) {
  publishSlots();
  ASSERT_TRUE(service->beginNewTask());
  // The stored flag is checked as set first; otherwise finding it cleared at the end would prove
  // nothing.
  ASSERT_TRUE(defaults.boolean(CodexIntegrationService::pendingNewTaskDraftKey));
  // Transcription is put in a busy state so that its return to idle after the confirmation can be
  // seen.
  transcription->setState(domain::TranscriptionPhase::processing, "hello", "Transcribing");
  service->setPendingSubmissionForTesting(CodexMessageTargetNewDraft{}, {"t0", "t1", "t2"});
  observe("fresh", CodexObservedPhase::active("turn-9"), true);

  // The selection and the end of the draft must each show both in the service and in the user
  // defaults, since the two are separate copies that could drift apart.
  EXPECT_EQ(service->snapshot().selectedThreadID, "fresh");
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "fresh");
  EXPECT_FALSE(service->pendingNewTaskDraft());
  EXPECT_FALSE(defaults.boolean(CodexIntegrationService::pendingNewTaskDraftKey));
  EXPECT_EQ(transcription->state().detail, "Local Whisper ready");
  EXPECT_EQ(transcription->state().phase, domain::TranscriptionPhase::idle);
  EXPECT_EQ(service->latestTurnIDsByThread().at("fresh"), "turn-9");
}

TEST_F(CodexServiceSignalsTest, OnlyALaterCompletionMarksAThreadUnread) {
  publishSlots();
  // A completion given as the first report is still recorded as the observed phase, but does not
  // make the thread unread. The same phase as a later report does, and the slot's own phase then
  // becomes completedUnread.
  observe("t1", CodexObservedPhase::completed("turn-1"), true);
  EXPECT_FALSE(service->helperUnreadThreadIDs().contains("t1"));
  EXPECT_EQ(service->observedPhasesByThreadID().at("t1").kind, CodexObservedPhaseKind::completed);
  observe("t2", CodexObservedPhase::completed("turn-2"), false);
  EXPECT_TRUE(service->helperUnreadThreadIDs().contains("t2"));
  EXPECT_EQ(phaseOf("t2"), CodexThreadPhase::completedUnread);
}

TEST_F(CodexServiceSignalsTest, TierAndPermissionReportsPublishOnlyForTheSelectedThread) {
  publishSlots();
  // Snapshots published during the setup are dropped, so the counts below cover the reports alone.
  published.clear();
  service->handleServiceTier("t1", "fast");
  service->handlePermission("t1", "full");
  // Values for a thread that is not selected are still remembered by thread, even though no
  // snapshot goes out.
  EXPECT_EQ(service->serviceTierByThreadID().at("t1"), "fast");
  EXPECT_EQ(service->permissionIDByThreadID().at("t1"), "full");
  EXPECT_TRUE(published.empty());

  // Unlike the refresh, a reported profile is not checked against the
  // catalogue.
  service->handleServiceTier("t0", "fast");
  service->handlePermission("t0", "not-in-catalogue");
  EXPECT_EQ(service->snapshot().selectedServiceTierID, "fast");
  EXPECT_EQ(service->snapshot().selectedPermissionID, "not-in-catalogue");
  // One snapshot for the tier and one for the permission: each change is published by itself.
  EXPECT_EQ(published.size(), 2u);
  service->handleServiceTier("t0", "fast");
  EXPECT_EQ(published.size(), 2u) << "an unchanged value publishes nothing";
  // A missing tier erases the remembered entry and clears the selected value; it does not leave
  // "fast" standing.
  service->handleServiceTier("t0", std::nullopt);
  EXPECT_FALSE(service->serviceTierByThreadID().contains("t0"));
  EXPECT_EQ(service->snapshot().selectedServiceTierID, std::nullopt);
}

TEST_F(CodexServiceSignalsTest, TheFirstKnownCollaborationModeWins) {
  // An unknown mode leaves no entry, so it does not count as the first. "plan" is then stored, and
  // the later "default" does not replace it.
  service->handleCollaborationMode("t1", std::nullopt);
  EXPECT_FALSE(service->collaborationModeByThreadID().contains("t1"));
  service->handleCollaborationMode("t1", "plan");
  service->handleCollaborationMode("t1", "default");
  EXPECT_EQ(service->collaborationModeByThreadID().at("t1"), "plan");
}

// ---- The message preview.

TEST_F(CodexServiceSignalsTest, APreviewShowsTheLatestTurnOrWorking) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  // The service is never started in this test; a preview needs only the published slots and the
  // observer.
  publishSlots();
  const auto started = core::dateFromSecondsSince1970(1'700'000'000.0);
  const auto completed = core::dateFromSecondsSince1970(1'700'000'060.0);
  // This turn has a start but neither text nor completion, so the preview must fall back to the
  // working text and keep the start date. The next one has all three.
  observer->turns.insert_or_assign("t0", ScriptedObserver::Turn(std::optional<CodexAssistantTurnSnapshot>(CodexAssistantTurnSnapshot{std::nullopt, started, std::nullopt})));
  observer->turns.insert_or_assign("t1", ScriptedObserver::Turn(std::optional<CodexAssistantTurnSnapshot>(CodexAssistantTurnSnapshot{"Done.", started, completed})));

  auto running = preview("t0");
  ASSERT_TRUE(running.success) << running.message;
  EXPECT_EQ(running.message, "Latest message from Task 0");
  ASSERT_TRUE(running.threadPreview);
  EXPECT_EQ(*running.threadPreview, (domain::AgentTaskPreview{"t0", "Task 0", "Working\u2026", started, std::nullopt}));
  EXPECT_EQ(std::string("Working\u2026").size(), 10u) << "seven letters and one three-byte character";

  auto done = preview("t1");
  EXPECT_EQ(*done.threadPreview, (domain::AgentTaskPreview{"t1", "Task 1", "Done.", started, completed}));

  // No turn is scripted for "t2", so the observer succeeds with nothing. That counts as working
  // without dates, not as a failure.
  auto noLog = preview("t2");
  EXPECT_EQ(*noLog.threadPreview, (domain::AgentTaskPreview{"t2", "Task 2", "Working\u2026", std::nullopt, std::nullopt}));
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(CodexServiceSignalsTest, APreviewFailsForAThreadOutsideTheSlotsOrAnUnreadableLog) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  publishSlots();
  auto unknown = preview("elsewhere");
  EXPECT_EQ(unknown.failure, CodexActionFailure::threadUnavailable);
  EXPECT_FALSE(unknown.threadPreview);
  // An empty list shows that the slots are consulted before the observer is asked.
  EXPECT_TRUE(observer->reads.empty()) << "no log is read for it";

  observer->turns.insert_or_assign("t1", ScriptedObserver::Turn(core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::readFailed, 5))));
  // The thread has a slot this time, so the failure comes from the read and carries a different
  // reason from the unknown thread's. It must also leave a diagnostic, which is searched for among
  // whatever else was reported.
  auto broken = preview("t1");
  EXPECT_EQ(broken.failure, CodexActionFailure::messagePreviewUnavailable);
  EXPECT_FALSE(broken.threadPreview);
  auto codes = diagnostics.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), "codex.integration.line1650.error"), codes.end());
}

// ---- The preview through the real session observer, whose read runs on
// its own queue while the main executor goes on.

namespace preview_through_logs {

// Puts the real lifecycle observer behind the interface the service expects, reading from a given
// folder on a serial queue of its own.
class SessionObserver final : public CodexSessionObserving {
public:
  explicit SessionObserver(std::filesystem::path sessions)
      : observer_(std::make_unique<core::SerialQueue>(CodexSessionLifecycleObserver::queueLabel), std::move(sessions)) {}
  void setCallback(Callback callback) override { observer_.setCallback(std::move(callback)); }
  void observe(std::vector<std::string> threadIDs) override { observer_.observe(std::move(threadIDs)); }
  void stopAll() override {}
  core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
  latestAssistantTurn(std::string threadID) override {
    // The inner task is handed back as it is, with the thread ID moved into it, so this adapter
    // adds no coroutine of its own.
    return observer_.latestAssistantTurn(std::move(threadID));
  }

private:
  CodexSessionLifecycleObserver observer_;
};

class CodexServiceLogPreviewTest : public ::testing::Test {
protected:
  CodexServiceLogPreviewTest() {
    CodexServiceHarness harness(main, desktop, defaults, log);
    harness.dependencies.sessionObserver = std::make_shared<SessionObserver>(sessions.path());
    service = harness.make();
    service->onActionResult = [this](const domain::CodexActionResult &result) { results.push_back(result); };
    auto candidate = service->snapshot();
    for (const char *id : {"T1", "T2"}) {
      domain::CodexThreadDescriptor slot;
      slot.id = id;
      slot.title = std::string("Task ") + id;
      candidate.agentSlots.push_back(slot);
    }
    service->publishSnapshot(std::move(candidate));
  }
  ~CodexServiceLogPreviewTest() override {
    // The service was never started, so it is released without a stop; work still queued then runs
    // before the members go.
    service.reset();
    main.runUntilIdle();
  }

  domain::CodexActionResult preview(const std::string &threadID) {
    auto requestID = core::Uuid::random();
    service->handle(domain::CodexActionRequestThreadPreview{threadID}, requestID);
    // The read finishes on another queue, so draining the main executor once could return too
    // early. Pumping goes on until the newest result carries this request's ID. If that never
    // happens the expectation fails, and the caller gets the last result or an empty one.
    EXPECT_TRUE(main.pumpUntil([&] { return !results.empty() && results.back().requestID == requestID; }));
    return results.empty() ? domain::CodexActionResult{} : results.back();
  }

  // Declared first so that the folder outlives the service and the observer reading from it.
  vesk::testing::TemporaryDirectory sessions;
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<CodexIntegrationService> service;
  std::vector<domain::CodexActionResult> results;
};

TEST_F(CodexServiceLogPreviewTest, ARunningTurnShowsWorkingWithItsStartAndNoLogShowsNoDates) {
  // The thread's ID ends the file name, and the log holds a start with no completion, so the turn
  // counts as running. "T2" gets no file at all.
  writeText(sessions.path() / "2025" / "rollout-2025-03-04T05-06-07-T1.jsonl",
            joinedLines({taskStarted("turn1", "2025-03-04T05:06:07.000Z")}));
  auto running = preview("T1");
  ASSERT_TRUE(running.success) << running.message;
  ASSERT_TRUE(running.threadPreview);
  EXPECT_EQ(running.threadPreview->latestAssistantMessage, "Working\u2026");
  EXPECT_TRUE(running.threadPreview->turnStartedAt);
  EXPECT_FALSE(running.threadPreview->turnCompletedAt);

  auto noLog = preview("T2");
  ASSERT_TRUE(noLog.threadPreview);
  EXPECT_EQ(*noLog.threadPreview, (domain::AgentTaskPreview{"T2", "Task T2", "Working\u2026", std::nullopt, std::nullopt}));
}

} // namespace preview_through_logs

} // namespace
