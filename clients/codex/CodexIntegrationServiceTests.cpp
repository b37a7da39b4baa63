/*
 * Drives CodexIntegrationService over recording doubles, with task order and time moved by hand. A
 * test calls build(), which wires the fixture's doubles into a new service, usually follows with
 * start() and main.runUntilIdle() to let the startup steps finish, then emits events or fires
 * callbacks and steps the clock with main.advance(). The doubles share one call log, so the order
 * of calls across different channels can be asserted, while published snapshots and recorded
 * events go to vectors of their own. Work the service queues on the executor waits until a test
 * runs it, so an assertion placed before runUntilIdle() sees just what happened synchronously.
 */
#include "clients/codex/CodexIntegrationService.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>

#include "clients/codex/testing/CodexServiceRefreshProbe.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/JsonCoding.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace std::chrono_literals;
using domain::ClientValue;
using domain::CodexServicePhase;

// The service over recording doubles, on a manual executor.
class CodexServiceTest : public ::testing::Test {
protected:
  // Lets every task of the service end: the executor must not be left
  // holding a task's resumption, or its frame would never be freed.
  void TearDown() override {
    // Null when a test has already dropped the service itself, as the dictation test does.
    if (service)
      service->stop();
    // The first run lets cancelled tasks and queued channel stops finish while the service still
    // exists; the second drains whatever its destruction leaves queued.
    main.runUntilIdle();
    service.reset();
    main.runUntilIdle();
  }
  void build() { build(defaults); }
  // May be called repeatedly, as the table tests do for each row. The previous service is wound
  // down in the same order as in TearDown, so none of its tasks runs into the next case. The log,
  // events and published vectors are not cleared here, so a test that builds more than once has to
  // count from a remembered log size.
  void build(platform::UserDefaults &store) {
    if (service) {
      service->stop();
      main.runUntilIdle();
      service.reset();
      main.runUntilIdle();
    }
    CodexServiceHarness harness(main, desktop, store, log);
    // The doubles belong to the fixture, so a test can set failures, answers or delays on them
    // before build() and fire their callbacks afterwards. The harness gets the same log, which is
    // how calls on channels not replaced here, such as desktopIPC, also show up in it.
    harness.dependencies.appServer = appServer;
    harness.dependencies.sidebarAccessibilityReader = sidebar;
    harness.dependencies.threadOpener = std::make_shared<RefusingOpener>();
    harness.dependencies.keyboardShortcuts = shortcuts;
    harness.dependencies.desktopMonitor = monitor;
    harness.dependencies.sessionObserver = sessionObserver;
    harness.dependencies.transcription = transcription;
    // The flag is read at this point, so a test has to set it before build(). The lambda holds its
    // own reference to the vector instead of pointing at the fixture.
    harness.environment.recordEvent =
        recordThroughSharedCenter
            ? CodexIntegrationService::sharedCenterRecorder()
            : [events = events](const CodexIntegrationEvent &event) { events->push_back(event); };
    service = harness.make();
    // Hooked up after make(), so a snapshot published during construction would not be collected;
    // published holds later changes alone.
    service->onSnapshot = [published = published](const domain::CodexStateSnapshot &snapshot) {
      published->push_back(snapshot);
    };
  }
  std::vector<std::string> calls() const { return *log; }
  // Takes a log size remembered earlier and returns a copy of the calls added since. The position
  // stays valid because the fixture only ever appends to the log.
  std::vector<std::string> callsSince(std::size_t from) const {
    return std::vector<std::string>(log->begin() + static_cast<std::ptrdiff_t>(from), log->end());
  }

  bool recordThroughSharedCenter = false;
  // Members are initialised in declaration order: desktop takes main, and the recording doubles
  // take log, so both have to stand above their users.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingAppServer> appServer = std::make_shared<RecordingAppServer>(log);
  std::shared_ptr<RecordingSidebarRows> sidebar = std::make_shared<RecordingSidebarRows>(log);
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>(log);
  std::shared_ptr<RecordingSessionObserver> sessionObserver = std::make_shared<RecordingSessionObserver>(log);
  std::shared_ptr<RecordingShortcuts> shortcuts = std::make_shared<RecordingShortcuts>(log);
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<std::vector<CodexIntegrationEvent>> events = std::make_shared<std::vector<CodexIntegrationEvent>>();
  std::shared_ptr<std::vector<domain::CodexStateSnapshot>> published =
      std::make_shared<std::vector<domain::CodexStateSnapshot>>();
  // Declared last so that it is destroyed first, before the executor and the doubles it was built
  // with.
  std::shared_ptr<CodexIntegrationService> service;
};

json::Value jsonOf(const std::string &text) { return json::Value::parse(text); }

// Each row seeds a store, builds a service on it and compares what was read back. The recency map
// is accepted whole or not at all: one string among the numbers leaves it empty. A pending draft
// outranks a stored selection.
TEST_F(CodexServiceTest, ConstructionReadsTheStoredSelectionDraftAndRecency) {
  // An empty optional means the key is never written, which is a different case from storing
  // false.
  struct Case {
    const char *name;
    std::optional<std::string> recency; // JSON
    std::optional<bool> draft;
    std::optional<std::string> selected;
    std::map<std::string, double> expectedRecency;
    std::optional<std::string> expectedSelection;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
      {"numbers are kept", R"({"t1":1700000000.5,"t2":3})", false, "t1", {{"t1", 1700000000.5}, {"t2", 3}}, "t1"},
      {"one value that is not a number drops the whole map", R"({"t1":1,"t2":"2"})", std::nullopt, "t2", {}, "t2"},
      {"a map that is not a dictionary", R"([1,2])", std::nullopt, std::nullopt, {}, std::nullopt},
      {"a pending draft means no selection", std::nullopt, true, "t1", {}, std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    platform::MemoryUserDefaults fresh;
    if (entry.recency)
      fresh.setValue(CodexIntegrationService::acknowledgedRecencyKey, jsonOf(*entry.recency));
    if (entry.draft)
      fresh.setBool(CodexIntegrationService::pendingNewTaskDraftKey, *entry.draft);
    if (entry.selected)
      fresh.setString(CodexIntegrationService::selectedThreadKey, *entry.selected);
    // Written for each row, so the check below shows that construction deletes this key whatever
    // else is stored.
    fresh.setString(CodexIntegrationService::removedPendingNewThreadKey, "old");

    build(fresh);
    const auto &made = service;

    EXPECT_EQ(made->acknowledgedRecencyByThread(), entry.expectedRecency);
    EXPECT_EQ(made->snapshot().selectedThreadID, entry.expectedSelection);
    EXPECT_EQ(made->pendingNewTaskDraft(), entry.draft.value_or(false));
    EXPECT_FALSE(fresh.value(CodexIntegrationService::removedPendingNewThreadKey)) << "never survives";
    // Compared with what was stored, not with the expected selection: in the draft row the
    // snapshot selects nothing, yet the store still holds "t1".
    EXPECT_EQ(fresh.string(CodexIntegrationService::selectedThreadKey), entry.selected) << "the stored key stays";
    const auto &status = made->snapshot().service;
    EXPECT_EQ(status, (domain::CodexServiceStatus{CodexServicePhase::starting, std::nullopt, std::nullopt,
                                                  std::nullopt, "Starting"}));
    // Reading the stored state does not count as a publication, so numbering begins at 0.
    EXPECT_EQ(made->snapshot().sequence, 0u);
  }
}

TEST_F(CodexServiceTest, TheSnapshotFollowsTheDictationEngine) {
  auto recording = transcription->state();
  recording.phase = domain::TranscriptionPhase::idle;
  recording.detail = "Local Whisper ready";
  // Published before the service exists, so the service has to read the engine's current state at
  // construction and cannot rely on hearing of a change.
  transcription->publish(recording);
  build();
  EXPECT_EQ(service->snapshot().transcription, recording) << "the engine's state replaces the initial one";

  transcription->setState(domain::TranscriptionPhase::recording, std::nullopt, "Listening");
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ(published->back().transcription.phase, domain::TranscriptionPhase::recording);
  EXPECT_EQ(published->back().sequence, 1u);

  service.reset();
  transcription->setState(domain::TranscriptionPhase::idle, std::nullopt, "gone");
  EXPECT_EQ(published->size(), 1u) << "the callback holds the service weakly";
}

TEST_F(CodexServiceTest, OnlyAVisibleChangePublishesAndTheSequenceStepsOncePerPublication) {
  build();
  // Starts from the current snapshot, so that each publish below differs in the edited fields
  // alone.
  auto candidate = service->snapshot();
  domain::CodexThreadDescriptor slot;
  slot.id = "t1";
  slot.title = "Fix the build";
  slot.updatedAt = core::Date(core::Seconds(100));
  candidate.agentSlots = {slot};
  service->publishSnapshot(candidate);
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ(service->snapshot().sequence, 1u);

  // Neither edit may reach the stored snapshot: it keeps the time 100 and sequence 1, so an
  // ignored candidate is dropped whole and not merged quietly.
  candidate.agentSlots[0].updatedAt = core::Date(core::Seconds(200));
  candidate.sequence = 77;
  service->publishSnapshot(candidate);
  EXPECT_EQ(published->size(), 1u) << "recency and sequence alone are not seen";
  EXPECT_EQ(service->snapshot().sequence, 1u);
  EXPECT_EQ(service->snapshot().agentSlots[0].updatedAt, core::Date(core::Seconds(100)));

  // The candidate still carries sequence 77, but the publication is numbered 2: the service counts
  // from its own last number and disregards the caller's.
  candidate.agentSlots[0].title = "Fix the build again";
  service->publishSnapshot(candidate);
  ASSERT_EQ(published->size(), 2u);
  EXPECT_EQ(published->back().sequence, 2u);

  // Phase and text match the status set at construction, so there is nothing new to show.
  service->setServiceStatus(CodexServicePhase::starting, "Starting");
  EXPECT_EQ(published->size(), 2u) << "an equal status publishes nothing";
}

// The second start() adds nothing: each step appears once in the log. The failing shortcut install
// comes first, and the steps after it still run up to the ready phase.
TEST_F(CodexServiceTest, StartRunsItsStepsOnceAndAFailedKeybindingInstallIsOnlyLogged) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  shortcuts->fails = true;
  build();
  service->start();
  service->start();
  main.runUntilIdle();
  // The order is part of the contract. The event handler is set before appServer.start, so the
  // process cannot report anything before someone listens, and the model list is requested after
  // the account has been read.
  EXPECT_EQ(calls(), (std::vector<std::string>{"shortcuts.install", "monitor.start", "sessionObserver.setCallback",
                                               "sidebar.setOnChange", "desktopAttentionIPC.setHandlers",
                                               "appServer.setOnEvent", "appServer.start",
                                               "appServer.request:account/read", "appServer.request:model/list"}));
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"codex.integration.line153.error"});
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_TRUE(service->isStarted());
}

// Stopping has two stages. stop() itself ends polling, the monitor and the session observer at
// once; the remaining channels are closed by tasks that need the executor to run.
TEST_F(CodexServiceTest, StopCancelsTheTasksThenStopsTheChannelsInOrder) {
  build();
  service->start();
  main.runUntilIdle();
  ASSERT_TRUE(service->isPolling());
  std::size_t before = log->size();

  service->stop();
  EXPECT_FALSE(service->isStarted());
  EXPECT_FALSE(service->isPolling());
  EXPECT_EQ(callsSince(before), (std::vector<std::string>{"monitor.stop", "sessionObserver.stopAll"}))
      << "the rest is left to tasks: stop never waits";
  EXPECT_FALSE(service->channelsClosed());
  int told = 0;
  // A callback registered while the channels are still closing is held until they are closed. One
  // registered later runs inside the call, which is why told reaches 2 below without another run
  // of the executor.
  service->whenChannelsClosed([&] { ++told; });
  EXPECT_EQ(told, 0);
  main.runUntilIdle();
  EXPECT_TRUE(service->channelsClosed()) << "a quitting host waits for this";
  EXPECT_EQ(told, 1) << "and is told of it";
  service->whenChannelsClosed([&] { ++told; });
  EXPECT_EQ(told, 2) << "at once once they are";
  EXPECT_EQ(callsSince(before),
            (std::vector<std::string>{"monitor.stop", "sessionObserver.stopAll", "sidebar.clearOnChange",
                                      "appServer.stop", "desktopIPC.disconnect:connectionClosed",
                                      "desktopAttentionIPC.disconnect:connectionClosed"}));

  auto refreshes = service->slotRefreshCount();
  // At one poll every 4 s, a poll left alive would have added 15 refreshes in this time.
  main.advance(60s);
  EXPECT_EQ(service->slotRefreshCount(), refreshes) << "no poll or refresh of the stopped run";
  EXPECT_EQ(main.pendingTimers(), 0u);

  // The double can still emit after the stop, which stands for a process whose end is reported
  // late.
  appServer->emit(CodexAppServerEventTerminated{"exit 1"});
  main.runUntilIdle();
  EXPECT_FALSE(service->hasPendingRestart()) << "a stopped service ignores its process's end";
  EXPECT_NE(service->snapshot().service.phase, CodexServicePhase::failed);
}

// The executor does not run between stop() and start(), so the old run's closing tasks are still
// queued when the new run begins. The new startup must wait for them, or the late closing would
// take down the channels just started.
TEST_F(CodexServiceTest, StartRightAfterStopInOneTurnStartsAfresh) {
  build();
  service->start();
  main.runUntilIdle();
  // Long enough for the first refresh at 0.15 s, and well before the poll at 4 s, so the old run
  // still has a poll ahead of it when it is stopped.
  main.advance(1s);
  auto refreshes = service->slotRefreshCount();
  std::size_t before = log->size();

  service->stop();
  service->start();
  EXPECT_TRUE(service->isStarted());
  main.runUntilIdle();
  auto after = callsSince(before);
  auto stopAt = std::find(after.begin(), after.end(), "appServer.stop");
  auto startAt = std::find(after.begin(), after.end(), "appServer.start");
  ASSERT_NE(stopAt, after.end());
  ASSERT_NE(startAt, after.end());
  EXPECT_LT(stopAt, startAt) << "the old run's channels stop before the new one starts them";
  EXPECT_EQ(std::count(after.begin(), after.end(), "appServer.start"), 1);
  // Closing the old run clears this handler. Had that happened after the new run set its own, it
  // would be null here.
  EXPECT_EQ(sidebar->onChange_ != nullptr, true) << "the new run's handler is the one left";
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);

  // One refresh 0.15 s after the new start, then one poll every 4 s: the
  // stopped run's timers never fire.
  main.advance(150ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshes + 1);
  // The old run started 1 s earlier, so its poll would fall due 3 s into the new run and make this
  // count one higher.
  main.advance(4s);
  EXPECT_EQ(service->slotRefreshCount(), refreshes + 2);
}

TEST_F(CodexServiceTest, AFloodOfRuntimeEventsWaitsOnTheMainExecutorAsOneBatch) {
  build();
  service->start();
  main.runUntilIdle();
  main.advance(150ms);
  auto refreshes = service->slotRefreshCount();
  // Counted beforehand, since startup may already have added such calls.
  auto stopsBefore = std::count(log->begin(), log->end(), "sidebar.stopObserving");

  // As the client hands them over from its queue, with the main executor
  // busy elsewhere: a hundred thousand changes of three threads.
  std::thread client([&] {
    for (int index = 0; index < 100'000; ++index)
      appServer->emit(CodexAppServerEventNotification{
          "thread/status/changed",
          ClientValue::object({{"threadId", ClientValue::string("t" + std::to_string(index % 3))},
                               {"turnId", ClientValue::string("u" + std::to_string(index))}})});
    appServer->emit(CodexAppServerEventNotification{"turn/completed",
                                                    ClientValue::object({{"threadId", ClientValue::string("t1")}})});
    appServer->emit(CodexAppServerEventNotification{"thread/started", ClientValue::object({})});
  });
  client.join();
  EXPECT_LT(main.runUntilIdle(), 10u) << "one batch, not a task per event";
  // The last turn of each thread wins. The final indexes 99997, 99998 and 99999 leave remainders
  // 1, 2 and 0 when divided by 3, so they belong to t1, t2 and t0. The later turn/completed for t1
  // carries no turn id and so leaves u99997 in place, but marks the thread unread.
  EXPECT_EQ(service->latestTurnIDsByThread(),
            (std::map<std::string, std::string>{{"t0", "u99999"}, {"t1", "u99997"}, {"t2", "u99998"}}));
  EXPECT_TRUE(service->helperUnreadThreadIDs().contains("t1"));
  // The one thread/started event invalidates the sidebar, which shows up as a single stopObserving
  // call.
  EXPECT_EQ(std::count(log->begin(), log->end(), "sidebar.stopObserving"), stopsBefore + 1);
  main.advance(150ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshes + 1) << "one delayed refresh";

  // A batch that ends with the process's end fails the service after the
  // changes before it.
  appServer->emit(CodexAppServerEventNotification{"turn/started",
                                                  ClientValue::object({{"threadId", ClientValue::string("t2")},
                                                                       {"turn", ClientValue::object({{"id", ClientValue::string("u7")}})}})});
  // Both events wait in the same batch. The turn has to be applied first, so that u7 is not lost
  // when the service fails.
  appServer->emit(CodexAppServerEventTerminated{"exit 2"});
  main.runUntilIdle();
  EXPECT_EQ(service->latestTurnIDsByThread().at("t2"), "u7");
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::failed);
  EXPECT_EQ(service->snapshot().service.detail, "exit 2");
  EXPECT_TRUE(service->hasPendingRestart());
}

// The bound covers the turn map and the completed set together, and a completion with a turn id
// can take a place in both. It keeps a batch from growing without limit while the main executor is
// busy.
TEST(CodexAppServerEventBatch, ABatchNamesAtMostItsBoundOfThreads) {
  CodexAppServerEventBatch batch;
  for (std::size_t index = 0; index < CodexAppServerEventBatch::maximumThreads + 10; ++index)
    batch.add(CodexAppServerEventNotification{
        "turn/completed", ClientValue::object({{"threadId", ClientValue::string("t" + std::to_string(index))},
                                               {"turnId", ClientValue::string("u")}})});
  EXPECT_EQ(batch.latestTurnIDsByThread.size() + batch.completedThreadIDs.size(),
            CodexAppServerEventBatch::maximumThreads);
  // The refresh is wanted even though not all the threads could be named.
  EXPECT_TRUE(batch.refreshWanted);
  // A thread it already names is still followed.
  batch.add(CodexAppServerEventNotification{
      "turn/started", ClientValue::object({{"threadId", ClientValue::string("t0")}, {"turnId", ClientValue::string("v")}})});
  EXPECT_EQ(batch.latestTurnIDsByThread.at("t0"), "v");
}

// The sidebar, the monitor and the session observer share one delay, and each signal starts its
// 150 ms anew. The third comes 100 ms after the first, so the refresh falls 250 ms after the first
// signal. The whole test ends long before the first poll at 4 s, which therefore cannot disturb
// the count.
TEST_F(CodexServiceTest, ChangeSignalsOfTheDesktopRequestOneDelayedRefresh) {
  build();
  service->start();
  main.runUntilIdle();
  main.advance(150ms);
  auto refreshes = service->slotRefreshCount();

  sidebar->onChange_();
  main.advance(50ms);
  monitor->onChange_();
  main.runUntilIdle();
  main.advance(50ms);
  // The last argument says whether the turn was already complete when following began. With false
  // the thread becomes unread; with true, as for t2 below, it does not.
  sessionObserver->callback_("t1", CodexObservedPhase::completed("u1"), false);
  main.runUntilIdle();
  main.advance(149ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshes);
  main.advance(1ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshes + 1);
  EXPECT_EQ(service->latestTurnIDsByThread().at("t1"), "u1");
  EXPECT_TRUE(service->helperUnreadThreadIDs().count("t1"));

  sessionObserver->callback_("t2", CodexObservedPhase::completed("u2"), true);
  main.runUntilIdle();
  EXPECT_FALSE(service->helperUnreadThreadIDs().count("t2")) << "already complete when following began";
}

// The service is built but not started, so no poll runs and the count starts at 0. The final 10 s
// would otherwise include polls at 4 s and 8 s.
TEST_F(CodexServiceTest, ThreeRequestsFiftyMillisecondsApartGiveOneRefreshAfterTheThird) {
  build();
  service->requestRefresh();
  main.advance(50ms);
  service->requestRefresh();
  main.advance(50ms);
  service->requestRefresh();
  main.advance(149ms);
  EXPECT_EQ(service->slotRefreshCount(), 0u);
  main.advance(1ms);
  EXPECT_EQ(service->slotRefreshCount(), 1u);
  main.advance(10s);
  EXPECT_EQ(service->slotRefreshCount(), 1u);
}

TEST_F(CodexServiceTest, ThePollRunsEveryFourSecondsAndEverySecondWhileASlotIsActive) {
  build();
  service->start();
  main.runUntilIdle();
  main.advance(150ms); // the first refresh
  ASSERT_EQ(service->slotRefreshCount(), 1u);
  // With the 150 ms before it this makes exactly 4 s since the start, so the poll's clock runs
  // from the start and not from the first refresh.
  main.advance(3850ms);
  EXPECT_EQ(service->slotRefreshCount(), 2u) << "4 s after the start";

  // From here the thread list shows t1, and its session log says it runs.
  for (int page = 0; page < 8; ++page)
    appServer->requestAnswers["thread/list"].push_back(jsonValue(R"({"data":[{"id":"t1"}]})"));
  CodexObservedPhase running;
  running.kind = CodexObservedPhaseKind::active;
  // Set through the probe and not through the observer's callback, because that callback would ask
  // for a refresh of its own and upset the counts.
  CodexServiceRefreshProbe::observedPhases(*service)["t1"] = running;
  // The poll at 8 s is the first to see the active slot, so the 1 s interval begins after it,
  // giving refreshes at 9 s and 10 s.
  main.advance(4s);
  EXPECT_EQ(service->slotRefreshCount(), 3u) << "the sleep under way keeps its length";
  main.advance(1s);
  EXPECT_EQ(service->slotRefreshCount(), 4u);
  main.advance(1s);
  EXPECT_EQ(service->slotRefreshCount(), 5u);

  ASSERT_EQ(service->snapshot().agentSlots.size(), 1u);
  EXPECT_EQ(service->snapshot().agentSlots[0].phase, domain::CodexThreadPhase::active);
  // Removed at 10 s, with a 1 s sleep already under way. The refresh at 11 s finds no active slot
  // and goes back to the 4 s interval, so the next one is due at 15 s.
  CodexServiceRefreshProbe::observedPhases(*service).erase("t1");
  main.advance(1s);
  EXPECT_EQ(service->slotRefreshCount(), 6u);
  main.advance(3s);
  EXPECT_EQ(service->slotRefreshCount(), 6u);
  main.advance(1s);
  EXPECT_EQ(service->slotRefreshCount(), 7u);
}

// Three effects are checked separately. A turn is kept for any method whose params hold a text
// thread id and a text turn id; unread marks come from turn/completed; refreshes and sidebar
// invalidation depend on the method.
TEST_F(CodexServiceTest, NotificationsKeepTurnsAndUnreadThreadsAndAskForRefreshes) {
  build();
  struct Case {
    const char *name;
    std::string method;
    const char *params;
    std::map<std::string, std::string> turns;
    std::set<std::string> unread;
    bool refresh;
    bool invalidatesSidebar;
  };
  const std::vector<Case> cases = {
      {"an item notification keeps its turn, no refresh", "item/completed", R"({"threadId":"t1","turnId":"u1"})",
       {{"t1", "u1"}}, {}, false, false},
      {"turn/completed with a turn object", "turn/completed", R"({"threadId":"t1","turn":{"id":"u9"}})",
       {{"t1", "u9"}}, {"t1"}, true, false},
      {"a numeric turn id gives way to turnId", "turn/completed", R"({"threadId":"t2","turn":{"id":7},"turnId":"u8"})",
       {{"t2", "u8"}}, {"t2"}, true, false},
      {"turn/completed without any turn id still marks unread", "turn/completed", R"({"threadId":"t3"})", {}, {"t3"},
       true, false},
      {"a numeric thread id changes no map", "turn/started", R"({"threadId":5,"turnId":"u5"})", {}, {}, true, false},
      {"error with params null", "error", "null", {}, {}, true, false},
      {"thread/started invalidates the sidebar", "thread/started", R"({"threadId":"t4"})", {}, {}, true, true},
      {"thread/archived too", "thread/archived", R"({})", {}, {}, true, true},
      {"a prefix alone is not a method", "threads/x", R"({"threadId":"t5","turnId":"u5"})", {{"t5", "u5"}}, {},
       false, false},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // A new service for each row, because turns and unread threads pile up within one. It is not
    // started, so a refresh counted here can come from the notification alone.
    build();
    // Taken after build(), so calls made while the previous row's service was wound down are left
    // out.
    std::size_t before = log->size();
    // Handed over directly, because the app server's event handler is installed by start(), which
    // this test does not call.
    service->handleAppServerEvent(CodexAppServerEventNotification{entry.method, jsonValue(entry.params)});
    main.runUntilIdle();
    EXPECT_EQ(service->latestTurnIDsByThread(), entry.turns);
    EXPECT_EQ(service->helperUnreadThreadIDs(), entry.unread);
    main.advance(150ms);
    EXPECT_EQ(service->slotRefreshCount(), entry.refresh ? 1u : 0u);
    auto after = callsSince(before);
    EXPECT_EQ(std::count(after.begin(), after.end(), "sidebar.stopObserving"), entry.invalidatesSidebar ? 1 : 0);
  }

  build();
  // Ten turns of one thread in a row: the map keeps the last, u9.
  for (int index = 0; index < 10; ++index)
    service->handleAppServerEvent(CodexAppServerEventNotification{
        "item/started", jsonValue(R"({"threadId":"t1","turnId":"u)" + std::to_string(index) + R"("})")});
  service->handleAppServerEvent(CodexAppServerEventRequest{ClientValue::number(1), "turn/approve", ClientValue()});
  main.advance(1s);
  EXPECT_EQ(service->latestTurnIDsByThread().at("t1"), "u9");
  EXPECT_EQ(service->slotRefreshCount(), 0u) << "neither item notifications nor server requests refresh";
}

// The first termination schedules a restart and counts it as attempt 1. A second one before that
// restart replaces the detail text, but neither schedules another nor raises the count, which
// would lengthen the next wait.
TEST_F(CodexServiceTest, ATerminationWhileARestartIsPendingOnlySetsTheStatus) {
  build();
  service->start();
  main.runUntilIdle();
  appServer->emit(CodexAppServerEventTerminated{"boom"});
  main.runUntilIdle();
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::failed);
  EXPECT_EQ(service->snapshot().service.detail, "boom");
  EXPECT_EQ(service->snapshot().service.runtimePath, "/Applications/ChatGPT.app/Contents/Resources/codex")
      << "the status keeps path, version and account";
  EXPECT_EQ(service->restartAttempt(), 1);

  appServer->emit(CodexAppServerEventTerminated{"exit 9"});
  main.runUntilIdle();
  EXPECT_EQ(service->snapshot().service.detail, "exit 9");
  EXPECT_EQ(service->restartAttempt(), 1) << "one restart is pending";

  std::size_t before = log->size();
  // No time has passed since either termination, so this is the full first wait of 2 s.
  main.advance(2s);
  auto after = callsSince(before);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], "appServer.stop") << "a restart always stops the old process first";
  EXPECT_EQ(after[1], "shortcuts.install");
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_EQ(service->restartAttempt(), 1) << "the back-off starts over only once the runtime has stayed ready";
}

// The wait is 2 s doubled per attempt and capped: 2, 4, 8, 16, then 30 where doubling would give
// 32. Reaching ready is not enough to reset it, or a runtime that dies right after its handshake
// would be restarted every 2 s for good.
TEST_F(CodexServiceTest, TheBackOffStartsOverOnlyForARuntimeThatStayedReadyAMinute) {
  build();
  service->start();
  main.runUntilIdle();
  ASSERT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  // Each runtime dies 0.2 s after its handshake: the waits keep doubling.
  const core::Nanoseconds waits[] = {2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t attempt = 0; attempt < std::size(waits); ++attempt) {
    SCOPED_TRACE(attempt);
    main.advance(200ms);
    appServer->emit(CodexAppServerEventTerminated{"died after ready"});
    main.runUntilIdle();
    EXPECT_EQ(service->restartAttempt(), static_cast<std::int64_t>(attempt + 1));
    // One millisecond short of the wait the service must still be failed; the next millisecond
    // brings it back, which pins the length of each wait exactly.
    main.advance(waits[attempt] - 1ms);
    EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::failed) << "not restarted early";
    main.advance(1ms);
    EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  }
  // Just short of a minute is still a runtime that died young.
  main.advance(59s);
  appServer->emit(CodexAppServerEventTerminated{"died within the minute"});
  main.runUntilIdle();
  // Six attempts came from the loop, and 59 s of readiness did not clear them, so this is the
  // seventh and waits the capped 30 s.
  EXPECT_EQ(service->restartAttempt(), 7);
  main.advance(30s);
  ASSERT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  // One that stayed ready for the minute is restarted after 2 s again.
  main.advance(60s);
  appServer->emit(CodexAppServerEventTerminated{"died after a long run"});
  main.runUntilIdle();
  EXPECT_EQ(service->restartAttempt(), 1);
  main.advance(2s);
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
}

TEST_F(CodexServiceTest, TheRoadRecordsItsEventsWithDurations) {
  build();
  // The model list fails while the account is read normally. The service still becomes ready with
  // an empty catalog, and the failure is recorded as a warning.
  appServer->requestAnswers["model/list"].push_back(
      core::Unexpected(CodexAppServerError(CodexAppServerFailure::timeout)));
  service->start();
  main.runUntilIdle();
  ASSERT_EQ(events->size(), 2u);
  // The durations are 0 because the manual clock does not move while runUntilIdle() works through
  // the startup.
  EXPECT_EQ((*events)[0], (CodexIntegrationEvent{observability::ObservabilityEventName::clientStateChanged,
                                                 observability::ObservabilitySeverity::info,
                                                 observability::ObservabilityOutcome::succeeded, "startup.ready", 0}));
  EXPECT_EQ((*events)[1],
            (CodexIntegrationEvent{observability::ObservabilityEventName::techniqueCompleted,
                                   observability::ObservabilitySeverity::warning,
                                   observability::ObservabilityOutcome::failed, "startup.modelCatalog.unavailable", 0}));
  EXPECT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_TRUE(service->snapshot().modelCatalog.empty());
}

TEST_F(CodexServiceTest, TheRoadsEventsReachTheSharedCenterWithTheirDurations) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  // Has to come before build(), which picks the recorder.
  recordThroughSharedCenter = true;
  build();
  appServer->requestDelays["account/read"] = 1200ms;
  appServer->requestDelays["model/list"] = 345ms;
  service->start();
  main.runUntilIdle();
  // Two steps, because model/list is requested only after account/read has been answered. Its
  // duration is then 345 ms, counted from its own request, and not 1545 ms from the start.
  main.advance(1200ms);
  main.advance(345ms);
  auto recorded = diagnostics.events();
  ASSERT_EQ(recorded.size(), 2u);
  const std::pair<std::string, std::int64_t> expected[] = {{"startup.ready", 1200}, {"startup.modelCatalog.ready", 345}};
  for (std::size_t index = 0; index < 2; ++index) {
    const auto &event = recorded[index];
    // The code is set for successes too, in spite of the field's name, and tells the two events
    // apart.
    EXPECT_EQ(event.failureCode->rawValue(), expected[index].first);
    EXPECT_EQ(event.durationMilliseconds, expected[index].second);
    EXPECT_EQ(event.domain, observability::ObservabilityDomain::codex);
    EXPECT_EQ(event.severity, observability::ObservabilitySeverity::info);
    EXPECT_EQ(event.stage, observability::ObservabilityStage::client);
    EXPECT_EQ(event.outcome, observability::ObservabilityOutcome::succeeded);
    EXPECT_EQ(event.technique, observability::ObservabilityTechnique::processObservation);
    EXPECT_FALSE(event.trace);
  }
  EXPECT_EQ(recorded[0].name, observability::ObservabilityEventName::clientStateChanged);
  EXPECT_EQ(recorded[1].name, observability::ObservabilityEventName::techniqueCompleted);
}

} // namespace
