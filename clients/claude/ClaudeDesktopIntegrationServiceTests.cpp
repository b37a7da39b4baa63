#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/RecordingClaudeBridge.h"
#include "core/Executor.h"
#include "platform/desktop/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopIntegrationService;
using clients::ClaudeDesktopSessionRecord;
using clients::ClaudeObservedPhase;
using clients::ClaudeVisibleComposerInspection;
using domain::ClaudeSessionDescriptor;
using Service = ClaudeDesktopIntegrationService;
using std::chrono::seconds;

using RecordingStore = clients::claude::testing::RecordingClaudeStore;

class RecordingObserver final : public clients::ClaudeStatusObserving {
public:
  void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }
  bool started() const override { return isStarted; }
  void start() override {
    isStarted = watchingHooks = watchingLog = true;
    calls.push_back("start");
  }
  void stop() override {
    isStarted = watchingHooks = watchingLog = false;
    calls.push_back("stop");
  }
  void reconcile(const std::vector<ClaudeDesktopSessionRecord> &) override { calls.push_back("reconcile"); }
  bool markSessionViewed(const std::string &id, bool notify) override {
    calls.push_back("viewed " + id + (notify ? " notify" : ""));
    if (phases[id] != ClaudeObservedPhase::completedUnread)
      return false;
    phases[id] = ClaudeObservedPhase::idle;
    return true;
  }
  std::map<std::string, ClaudeObservedPhase> observedPhases(const std::vector<ClaudeDesktopSessionRecord> &) const override {
    return phases;
  }
  void ingestHookEvents(bool notify, std::function<void()> done) override {
    calls.push_back(notify ? "hooks notify" : "hooks");
    done();
  }
  void readMainLog(bool notify, std::function<void()> done) override {
    calls.push_back(notify ? "log notify" : "log");
    done();
  }
  bool isWatchingHookEvents() const override { return watchingHooks; }
  bool isWatchingMainLog() const override { return watchingLog; }
  void watchHookEvents() override {
    watchingHooks = true;
    calls.push_back("watch hooks");
  }
  void watchMainLog() override {
    watchingLog = true;
    calls.push_back("watch log");
  }

  std::function<void()> onChange;
  bool isStarted = false;
  bool watchingHooks = false;
  bool watchingLog = false;
  std::map<std::string, ClaudeObservedPhase> phases;
  std::vector<std::string> calls;
};

using RecordingBridge = clients::claude::testing::RecordingClaudeBridge;

ClaudeDesktopSessionRecord sessionRecord(std::string id, std::optional<std::string> title, std::string cwd = "/work/app",
                                  double activity = 1000) {
  ClaudeDesktopSessionRecord made;
  made.sessionId = std::move(id);
  made.title = std::move(title);
  made.cwd = std::move(cwd);
  made.lastActivityAt = core::dateFromSecondsSince1970(activity);
  return made;
}

ClaudeSessionDescriptor sessionDescriptor(std::string id, std::string title) {
  ClaudeSessionDescriptor made;
  made.id = std::move(id);
  made.title = std::move(title);
  return made;
}

std::vector<std::string> orderedIDs(const std::vector<ClaudeSessionDescriptor> &sessions) {
  std::vector<std::string> result;
  for (const auto &session : sessions)
    result.push_back(session.id);
  return result;
}

class ClaudeServiceTest : public ::testing::Test {
protected:
  ClaudeServiceTest() { remake(); }
  // A poll still waiting ends only when its cancelled wait resumes: run
  // that before the executor goes, so no task outlives the test.
  ~ClaudeServiceTest() override {
    if (service)
      service->stop();
    service.reset();
    main.runUntilIdle();
  }

  void remake() {
    Service::Environment environment(main, desktop, home.path());
    environment.fileQueue = &main;
    service = Service::make(defaults, environment, {store, observer, bridge});
    service->onSnapshot = [this](const domain::ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
  }

  void refresh() {
    service->refresh();
    main.runUntilIdle();
  }

  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory home;
  platform::MemoryUserDefaults defaults;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  std::shared_ptr<Service> service;
  std::vector<domain::ClaudeStateSnapshot> published;
};

TEST_F(ClaudeServiceTest, CreationShowsAnUninspectedDesktopAndTheStoredSelection) {
  defaults.setString("claude.selectedSessionID", "local_b");
  remake();
  EXPECT_EQ(service->snapshot().service.detail, "Claude Desktop has not been inspected");
  EXPECT_EQ(service->snapshot().service.phase, domain::ClaudeServicePhase::unavailable);
  EXPECT_EQ(service->snapshot().selectedSessionID, "local_b");
  EXPECT_EQ(service->snapshot().sequence, 0u);
}

TEST_F(ClaudeServiceTest, StartingTwiceStartsOnceAndStopThenStartRunsTheObserversStartAgain) {
  service->start();
  service->start();
  main.runUntilIdle();
  EXPECT_EQ(std::count(observer->calls.begin(), observer->calls.end(), "start"), 1);
  EXPECT_EQ(store->loads, 1);
  EXPECT_TRUE(service->isPolling());
  ASSERT_TRUE(observer->onChange);

  service->stop();
  EXPECT_FALSE(service->isPolling());
  EXPECT_FALSE(observer->onChange);
  EXPECT_FALSE(observer->isStarted);
  main.advance(seconds(3));
  EXPECT_EQ(store->loads, 1) << "a stopped service does not poll";

  service->start();
  main.runUntilIdle();
  EXPECT_EQ(std::count(observer->calls.begin(), observer->calls.end(), "start"), 2);
  EXPECT_EQ(store->loads, 2);
}

TEST_F(ClaudeServiceTest, ThePollRefreshesEverySecondAndTheObserverAtOnce) {
  service->start();
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 1);
  main.advance(seconds(1));
  EXPECT_EQ(store->loads, 2);
  main.advance(seconds(1));
  EXPECT_EQ(store->loads, 3);
  observer->onChange();
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 4);
}

TEST_F(ClaudeServiceTest, ARefreshReArmsLostWatchersAndReadsWithoutNotification) {
  service->start();
  main.runUntilIdle();
  observer->calls.clear();
  observer->watchingLog = false;
  refresh();
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"reconcile", "hooks", "log", "watch log"}));
}

TEST_F(ClaudeServiceTest, ADroppedServicesPollDoesNothing) {
  service->start();
  main.runUntilIdle();
  std::weak_ptr<Service> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired());
  main.advance(seconds(5));
  EXPECT_EQ(store->loads, 1);
  ASSERT_TRUE(observer->onChange);
  observer->onChange(); // the callback outlives the service and does nothing
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 1);
}

// Records that come a second after they were asked for.
class SlowClaudeRecords final : public clients::ClaudeSessionRecordSource {
public:
  core::Task<std::vector<ClaudeDesktopSessionRecord>> loadSessionRecords() override {
    ++loads;
    co_await core::delay(seconds(1));
    co_return std::vector<ClaudeDesktopSessionRecord>{};
  }
  core::Task<std::optional<clients::ClaudeAssistantTurnSnapshot>> loadLatestAssistantTurn(ClaudeDesktopSessionRecord,
                                                                                          bool) override {
    co_return std::nullopt;
  }
  int loads = 0;
};

// The service's own file queue goes with it: a refresh still reading the
// records then ends without reaching for it.
TEST_F(ClaudeServiceTest, ARefreshWhoseRecordsArriveAfterTheServiceHasGoneEndsThere) {
  auto records = std::make_shared<SlowClaudeRecords>();
  service = Service::make(defaults, Service::Environment(main, desktop, home.path()), {records, observer, bridge});
  service->refresh();
  main.runUntilIdle();
  ASSERT_EQ(records->loads, 1);
  std::weak_ptr<Service> weak = service;
  service.reset();
  ASSERT_TRUE(weak.expired());
  main.advance(seconds(1));
  main.runUntilIdle();
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(ClaudeServiceTest, RefreshesAskedForBeforeAPassReadsAreServedByIt) {
  service->refresh();
  service->refresh();
  service->refresh();
  EXPECT_TRUE(service->isRefreshing());
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 1);
  EXPECT_FALSE(service->isRefreshing());
}

TEST(ClaudeServiceOrder, SidebarRowsOrderTheSessionsWhenTheyNameEveryRowWithinTheLimit) {
  struct Case {
    const char *story;
    std::vector<ClaudeSessionDescriptor> sessions;
    std::optional<std::vector<std::string>> rows;
    std::vector<std::string> expected;
  };
  std::vector<ClaudeSessionDescriptor> ten;
  std::vector<std::string> tenRows;
  for (int index = 0; index < 10; ++index) {
    ten.push_back(sessionDescriptor("s" + std::to_string(index), "Task " + std::to_string(index)));
    if (index < 6)
      tenRows.insert(tenRows.begin(), "Task " + std::to_string(index));
  }
  tenRows.push_back("Nobody");
  const std::vector<Case> cases{
      {"C, A, B",
       {sessionDescriptor("a", "Fix it"), sessionDescriptor("b", "fix it"), sessionDescriptor("c", "Other")},
       std::vector<std::string>{"Other", "  FIX   IT ", "Fix it"},
       {"c", "a", "b"}},
      {"four sessions and three rows",
       {sessionDescriptor("a", "A"), sessionDescriptor("b", "B"), sessionDescriptor("c", "C"), sessionDescriptor("d", "D")},
       std::vector<std::string>{"D", "C", "B"},
       {"a", "b", "c", "d"}},
      {"an unmatched row within the limit",
       {sessionDescriptor("a", "A"), sessionDescriptor("b", "B")},
       std::vector<std::string>{"B", "Z"},
       {"a", "b"}},
      {"no rows", {sessionDescriptor("a", "A"), sessionDescriptor("b", "B")}, std::nullopt, {"a", "b"}},
      {"an empty sidebar", {sessionDescriptor("a", "A"), sessionDescriptor("b", "B")}, std::vector<std::string>{}, {"a", "b"}},
      {"a seventh unmatched row beyond the limit",
       ten,
       tenRows,
       {"s5", "s4", "s3", "s2", "s1", "s0", "s6", "s7", "s8", "s9"}},
  };
  for (const auto &testCase : cases)
    EXPECT_EQ(orderedIDs(Service::orderSessions(testCase.sessions, testCase.rows)), testCase.expected) << testCase.story;
}

TEST(ClaudeServiceDescriptors, TitlesFallBackToTheFolderThenToClaudeTask) {
  struct Case {
    std::optional<std::string> title;
    std::string cwd;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"  Fix the build \n", "/work/app", "Fix the build"},
      {"   ", "/Users/me/project/", "project"},
      {std::nullopt, "/Users/me/project", "project"},
      {"", "/", "Claude task"},
      {std::nullopt, "", "Claude task"},
  };
  for (const auto &testCase : cases)
    EXPECT_EQ(Service::makeSessionDescriptor(sessionRecord("local_1", testCase.title, testCase.cwd), {}).title,
              testCase.expected)
        << testCase.cwd;

  ClaudeDesktopSessionRecord full = sessionRecord("local_1", "T", "/w", 1'700'000'000.5);
  full.cliSessionId = "cli";
  full.bridgeSessionIds = std::vector<std::string>{"b1", "b2"};
  full.completedTurns = 4;
  const auto made = Service::makeSessionDescriptor(full, {{"local_1", ClaudeObservedPhase::waitingForApproval}});
  EXPECT_EQ(made.bridgeSessionID, "b2");
  EXPECT_EQ(made.cliSessionID, "cli");
  EXPECT_EQ(made.completedTurns, 4);
  EXPECT_EQ(made.updatedAt, core::dateFromSecondsSince1970(1'700'000'000.5));
  EXPECT_EQ(made.phase, domain::ClaudeSessionPhase::waitingForApproval);
  EXPECT_EQ(Service::makeSessionDescriptor(sessionRecord("x", "T"), {}).phase, domain::ClaudeSessionPhase::idle);
}

TEST(ClaudeServiceSelection, TheVisibleComposerDecidesElseThePreviousOrTheFirst) {
  const std::vector<ClaudeSessionDescriptor> sessions{sessionDescriptor("a", "A"), sessionDescriptor("b", "B")};
  using Target = std::optional<ClaudeComposerTarget>;
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::newTask()), sessions), std::nullopt);
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::session("b")), sessions), "b");
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::session("z")), sessions), std::nullopt);
  EXPECT_EQ(Service::resolveSelectedSessionID("b", std::nullopt, sessions), "b");
  EXPECT_EQ(Service::resolveSelectedSessionID("gone", std::nullopt, sessions), "a");
  EXPECT_EQ(Service::resolveSelectedSessionID("a", std::nullopt, {}), std::nullopt);
}

TEST_F(ClaudeServiceTest, TheMappingRevisionMovesOnlyWithTheOrderOfIds) {
  store->records = {sessionRecord("a", "A"), sessionRecord("b", "B")};
  refresh();
  EXPECT_EQ(service->snapshot().mappingRevision, 1u);
  EXPECT_EQ(published.size(), 1u);

  store->records[0].title = "A renamed";
  observer->phases["b"] = ClaudeObservedPhase::active;
  refresh();
  EXPECT_EQ(service->snapshot().mappingRevision, 1u);
  EXPECT_EQ(published.size(), 2u);

  bridge->rows = std::vector<std::string>{"B", "A renamed"};
  refresh();
  EXPECT_EQ(orderedIDs(service->snapshot().sessions), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(service->snapshot().mappingRevision, 2u);
  EXPECT_EQ(service->snapshot().sequence, 3u);
}

TEST_F(ClaudeServiceTest, ActivityTimesAlonePublishNothing) {
  store->records = {sessionRecord("a", "A", "/w", 100)};
  refresh();
  ASSERT_EQ(published.size(), 1u);
  store->records[0].lastActivityAt = core::dateFromSecondsSince1970(200);
  refresh();
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(service->snapshot().sequence, 1u);
  EXPECT_EQ(service->snapshot().sessions[0].updatedAt, core::dateFromSecondsSince1970(100));
}

TEST_F(ClaudeServiceTest, TheSelectionIsStoredButANewTaskDoesNotClearIt) {
  store->records = {sessionRecord("a", "A"), sessionRecord("b", "B")};
  refresh();
  EXPECT_EQ(service->snapshot().selectedSessionID, "a");
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "a");

  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("b"), std::nullopt};
  refresh();
  EXPECT_EQ(service->snapshot().selectedSessionID, "b");
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "b");

  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::newTask(), std::nullopt};
  refresh();
  EXPECT_EQ(service->snapshot().selectedSessionID, std::nullopt);
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "b");
}

TEST_F(ClaudeServiceTest, TheShownCompletedTaskIsPublishedIdle) {
  store->records = {sessionRecord("a", "A"), sessionRecord("b", "B")};
  observer->phases["b"] = ClaudeObservedPhase::completedUnread;
  refresh();
  EXPECT_EQ(service->snapshot().sessions[1].phase, domain::ClaudeSessionPhase::completedUnread);
  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("b"), std::nullopt};
  refresh();
  EXPECT_EQ(service->snapshot().sessions[1].phase, domain::ClaudeSessionPhase::idle);
  EXPECT_NE(std::find(observer->calls.begin(), observer->calls.end(), "viewed b"), observer->calls.end());
}

TEST_F(ClaudeServiceTest, TheComposerStateGivesTheSelectionsAndElseTheSelectedRecord) {
  auto first = sessionRecord("a", "A");
  first.model = "claude-gamma";
  first.effort = "low";
  first.permissionMode = "plan";
  store->records = {first};
  refresh();
  EXPECT_EQ(service->snapshot().selectedModelID, "claude-gamma");
  EXPECT_EQ(service->snapshot().selectedReasoningEffort, "low");
  EXPECT_EQ(service->snapshot().selectedPermissionID, "plan");
  EXPECT_EQ(service->snapshot().service.detail, "Claude Desktop is not installed");

  clients::ClaudeDesktopComposerState composer;
  composer.modelTitle = "Alpha 2.5";
  composer.effortTitle = "High";
  composer.permissionTitle = "Accept edits";
  composer.isFastModeEnabled = true;
  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("a"), composer};
  refresh();
  EXPECT_EQ(service->snapshot().selectedModelID, "claude-alpha-2-5");
  EXPECT_EQ(service->snapshot().selectedReasoningEffort, "high");
  EXPECT_EQ(service->snapshot().selectedPermissionID, "acceptEdits");
  EXPECT_TRUE(service->snapshot().isFastModeEnabled);

  // No inspection keeps the fast-mode flag.
  bridge->inspection.reset();
  refresh();
  EXPECT_TRUE(service->snapshot().isFastModeEnabled);
}

} // namespace
