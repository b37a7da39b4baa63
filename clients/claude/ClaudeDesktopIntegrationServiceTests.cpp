/*
 * Runs the Claude service on a hand-driven executor, so that a test decides when queued work runs
 * and when a second passes. The first tests use doubles for the records, the observer and the
 * bridge; they set plain fields, ask for a refresh, and read the snapshot, the publications and
 * the logged calls. The table tests call the service's static functions directly, with no service
 * made. The last group puts the service on a real session store and status observer over temporary
 * files, with the bridge still a double, and checks what a poll costs and when a change shows. In
 * both settings a cancelled poll has to run out on the executor before the executor is destroyed.
 */
#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeServiceOnFake.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/RecordingClaudeBridge.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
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

// An observer with no files behind it: a test writes the phases and watcher flags directly, and
// the calls that matter are logged in order as short strings. It answers inline, so a refresh
// never waits for it.
class RecordingObserver final : public clients::ClaudeStatusObserving {
public:
  void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }
  bool started() const override { return isStarted; }
  void start() override {
    // Both watchers come up with the start, so a later "watch" entry in the log means that a
    // refresh found one of them lost.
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
    // Only a completed, unread task changes when viewed. The return value says whether anything
    // changed, so viewing the same task again gives false.
    if (phases[id] != ClaudeObservedPhase::completedUnread)
      return false;
    phases[id] = ClaudeObservedPhase::idle;
    return true;
  }
  std::map<std::string, ClaudeObservedPhase> observedPhases(const std::vector<ClaudeDesktopSessionRecord> &) const override {
    ++phaseReads;
    return phases;
  }
  // Moves whenever the test changed `phases`.
  std::uint64_t revision() const override {
    // Tests assign to the phases directly, so a change is found by comparing with the copy taken
    // at the last call. Two changes between two calls count as one move, and a change undone
    // before the next call counts as none.
    if (phases != phasesAtRevision) {
      phasesAtRevision = phases;
      ++revisions;
    }
    return revisions;
  }
  // A state set here stays until a test or a viewing changes it; none has an age.
  bool mayDropAgedStates() const override { return false; }
  void ingestHookEvents(bool notify, std::function<void()> done) override {
    // The flag goes into the logged text, so a test can tell a quiet intake from one that was
    // asked to report changes.
    calls.push_back(notify ? "hooks notify" : "hooks");
    // Called before returning, so the refresh goes on without another turn of a queue.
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

  // Kept as the service handed it over, so a test can fire it in the observer's place. The
  // service's stop leaves it empty; merely releasing the service leaves it set.
  std::function<void()> onChange;
  bool isStarted = false;
  bool watchingHooks = false;
  bool watchingLog = false;
  std::map<std::string, ClaudeObservedPhase> phases;
  mutable std::map<std::string, ClaudeObservedPhase> phasesAtRevision;
  mutable std::uint64_t revisions = 0;
  mutable int phaseReads = 0;
  std::vector<std::string> calls;
};

using RecordingBridge = clients::claude::testing::RecordingClaudeBridge;

// The activity is in seconds since 1970, and records made with the default share one time, so
// nothing but their place in the list orders them.
ClaudeDesktopSessionRecord sessionRecord(std::string id, std::optional<std::string> title, std::string cwd = "/work/app",
                                  double activity = 1000) {
  ClaudeDesktopSessionRecord made;
  made.sessionId = std::move(id);
  made.title = std::move(title);
  made.cwd = std::move(cwd);
  made.lastActivityAt = core::dateFromSecondsSince1970(activity);
  return made;
}

// Leaves phase, times and folder at their defaults: the ordering and selection tables tell
// sessions apart by id and title alone.
ClaudeSessionDescriptor sessionDescriptor(std::string id, std::string title) {
  ClaudeSessionDescriptor made;
  made.id = std::move(id);
  made.title = std::move(title);
  return made;
}

// Comparing the whole list of ids also catches a session that was dropped or listed twice, not
// just one in the wrong place.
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
    // Empty when a test has released the service itself.
    if (service)
      service->stop();
    service.reset();
    main.runUntilIdle();
  }

  // Makes a new service over the same settings, records, observer and bridge. What a test puts in
  // the settings beforehand is therefore what the new service finds at its creation.
  void remake() {
    Service::Environment environment(main, desktop, home.path());
    // File work shares the hand-driven executor, so running that one executor until idle carries a
    // refresh through to its end.
    environment.fileQueue = &main;
    service = Service::make(defaults, environment, {store, observer, bridge});
    // Set after creation, so the snapshot a service starts with is not counted among the published
    // ones.
    service->onSnapshot = [this](const domain::ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
  }

  void refresh() {
    service->refresh();
    // Runs what is ready without moving the clock, so a waiting poll does not add a refresh of its
    // own.
    main.runUntilIdle();
  }

  // Declared first and so destroyed last: the desktop and the service both run on it.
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
  // The fixture has already made a service over empty settings, so the value is stored first and
  // the service made again.
  defaults.setString("claude.selectedSessionID", "local_b");
  remake();
  EXPECT_EQ(service->snapshot().service.detail, "Claude Desktop has not been inspected");
  EXPECT_EQ(service->snapshot().service.phase, domain::ClaudeServicePhase::unavailable);
  EXPECT_EQ(service->snapshot().selectedSessionID, "local_b");
  // The starting snapshot was never published; the first publication takes the sequence to 1.
  EXPECT_EQ(service->snapshot().sequence, 0u);
}

TEST_F(ClaudeServiceTest, StartingTwiceStartsOnceAndStopThenStartRunsTheObserversStartAgain) {
  service->start();
  service->start();
  main.runUntilIdle();
  EXPECT_EQ(std::count(observer->calls.begin(), observer->calls.end(), "start"), 1);
  // One load for two starts: the second neither refreshes nor begins another poll.
  EXPECT_EQ(store->loads, 1);
  EXPECT_TRUE(service->isPolling());
  ASSERT_TRUE(observer->onChange);

  service->stop();
  EXPECT_FALSE(service->isPolling());
  EXPECT_FALSE(observer->onChange);
  EXPECT_FALSE(observer->isStarted);
  // Three seconds would bring three more loads if the poll were still running.
  main.advance(seconds(3));
  EXPECT_EQ(store->loads, 1) << "a stopped service does not poll";

  service->start();
  main.runUntilIdle();
  EXPECT_EQ(std::count(observer->calls.begin(), observer->calls.end(), "start"), 2);
  // A restart refreshes at once: the clock has not moved since it, yet the count goes from 1 to 2.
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
  // The fourth load comes without advancing the clock, so it is the observer's report that caused
  // it and not the poll.
  observer->onChange();
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 4);
}

TEST_F(ClaudeServiceTest, ARefreshReArmsLostWatchersAndReadsWithoutNotification) {
  service->start();
  main.runUntilIdle();
  // Forgets the entries of the start, so that the log holds this refresh alone.
  observer->calls.clear();
  // Only the log's watcher is lost. The hook watcher still stands, so no "watch hooks" entry is
  // expected, and the log is read before it is watched again.
  observer->watchingLog = false;
  refresh();
  // The records and the observer's states are as they were: nothing to
  // reconcile.
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"hooks", "log", "watch log"}));
}

TEST_F(ClaudeServiceTest, ADroppedServicesPollDoesNothing) {
  service->start();
  main.runUntilIdle();
  std::weak_ptr<Service> weak = service;
  service.reset();
  // The waiting poll must hold no owning reference; if it did, a released service would live on
  // and keep polling.
  EXPECT_TRUE(weak.expired());
  // Five seconds would be five polls, yet the load count stays at the one made by the start.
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
  core::Task<clients::ClaudeSessionListing> loadSessionRecords() override {
    // Counted before the wait, so a test can see that a refresh is in the middle of its read.
    ++loads;
    co_await core::delay(seconds(1));
    // An empty listing, not a null one: the refresh gets a valid answer with no sessions in it.
    co_return std::make_shared<const std::vector<ClaudeDesktopSessionRecord>>();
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
  // Replaces the fixture's service with one that reads from the slow source, so the service can be
  // released while its refresh is suspended.
  auto records = std::make_shared<SlowClaudeRecords>();
  Service::Environment environment(main, desktop, home.path());
  environment.ownFileQueue = std::make_shared<core::SerialQueue>(Service::fileQueueLabel);
  // The environment is moved in so that this test does not hold on to the file queue, which is
  // meant to go together with the service.
  service = Service::make(defaults, std::move(environment), {records, observer, bridge});
  service->refresh();
  main.runUntilIdle();
  ASSERT_EQ(records->loads, 1);
  std::weak_ptr<Service> weak = service;
  service.reset();
  // The suspended refresh does not keep the service alive either.
  ASSERT_TRUE(weak.expired());
  main.advance(seconds(1));
  main.runUntilIdle();
  // Once the late records have arrived, the refresh ends without arming another wait.
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(ClaudeServiceTest, RefreshesAskedForBeforeAPassReadsAreServedByIt) {
  // A request only schedules a pass. All three are made before the executor runs, so the pass that
  // follows has not read anything yet and can answer each of them.
  service->refresh();
  service->refresh();
  service->refresh();
  EXPECT_TRUE(service->isRefreshing());
  main.runUntilIdle();
  EXPECT_EQ(store->loads, 1);
  EXPECT_FALSE(service->isRefreshing());
}

// The cases fit a limit of six rows, or of as many rows as there are sessions when those are
// fewer. Each row within the limit has to name a session not yet taken; otherwise the records'
// order stays. Sessions that no row names follow in their old order.
TEST(ClaudeServiceOrder, SidebarRowsOrderTheSessionsWhenTheyNameEveryRowWithinTheLimit) {
  struct Case {
    const char *story;
    std::vector<ClaudeSessionDescriptor> sessions;
    // No value stands for a sidebar that gave no rows to read, an empty list for one without rows.
    // Both leave the order alone.
    std::optional<std::vector<std::string>> rows;
    std::vector<std::string> expected;
  };
  std::vector<ClaudeSessionDescriptor> ten;
  std::vector<std::string> tenRows;
  for (int index = 0; index < 10; ++index) {
    ten.push_back(sessionDescriptor("s" + std::to_string(index), "Task " + std::to_string(index)));
    // Inserting at the front turns the first six around, giving Task 5 down to Task 0.
    if (index < 6)
      tenRows.insert(tenRows.begin(), "Task " + std::to_string(index));
  }
  // The seventh row matches nothing, but it lies past the limit and so does not undo the order: s5
  // to s0 come first, then s6 to s9.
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
  // Titles match without regard to case or extra spaces, and sessions with equal titles are taken
  // in record order: in the first case "  FIX   IT " takes a, and "Fix it" then gets b.
  for (const auto &testCase : cases)
    EXPECT_EQ(orderedIDs(Service::orderSessions(testCase.sessions, testCase.rows)), testCase.expected) << testCase.story;
}

TEST(ClaudeServiceDescriptors, TitlesFallBackToTheFolderThenToClaudeTask) {
  struct Case {
    std::optional<std::string> title;
    std::string cwd;
    std::string expected;
  };
  // A title is trimmed first, and one that is empty afterwards counts as missing. The folder's
  // last part comes next, with a trailing slash ignored; "/" and an empty folder have no last
  // part, so the fixed name is used.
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

  // The half second shows that the activity time reaches the descriptor without being rounded.
  ClaudeDesktopSessionRecord full = sessionRecord("local_1", "T", "/w", 1'700'000'000.5);
  full.cliSessionId = "cli";
  full.bridgeSessionIds = std::vector<std::string>{"b1", "b2"};
  full.completedTurns = 4;
  const auto made = Service::makeSessionDescriptor(full, {{"local_1", ClaudeObservedPhase::waitingForApproval}});
  // With several bridge ids, the last one in the list is used.
  EXPECT_EQ(made.bridgeSessionID, "b2");
  EXPECT_EQ(made.cliSessionID, "cli");
  EXPECT_EQ(made.completedTurns, 4);
  EXPECT_EQ(made.updatedAt, core::dateFromSecondsSince1970(1'700'000'000.5));
  EXPECT_EQ(made.phase, domain::ClaudeSessionPhase::waitingForApproval);
  // A session for which the observer has no phase counts as idle.
  EXPECT_EQ(Service::makeSessionDescriptor(sessionRecord("x", "T"), {}).phase, domain::ClaudeSessionPhase::idle);
}

// What the composer shows outranks the earlier selection, even when that leaves nothing selected.
// The earlier selection and the first session serve only when there was no inspection.
TEST(ClaudeServiceSelection, TheVisibleComposerDecidesElseThePreviousOrTheFirst) {
  const std::vector<ClaudeSessionDescriptor> sessions{sessionDescriptor("a", "A"), sessionDescriptor("b", "B")};
  using Target = std::optional<ClaudeComposerTarget>;
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::newTask()), sessions), std::nullopt);
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::session("b")), sessions), "b");
  // A shown session that is not listed gives no selection, although "a" is listed and was selected
  // before.
  EXPECT_EQ(Service::resolveSelectedSessionID("a", Target(ClaudeComposerTarget::session("z")), sessions), std::nullopt);
  EXPECT_EQ(Service::resolveSelectedSessionID("b", std::nullopt, sessions), "b");
  EXPECT_EQ(Service::resolveSelectedSessionID("gone", std::nullopt, sessions), "a");
  // With nothing listed there is no first session to fall back on, so the old id is not kept.
  EXPECT_EQ(Service::resolveSelectedSessionID("a", std::nullopt, {}), std::nullopt);
}

TEST_F(ClaudeServiceTest, TheMappingRevisionMovesOnlyWithTheOrderOfIds) {
  store->records = {sessionRecord("a", "A"), sessionRecord("b", "B")};
  refresh();
  // The first listing moves the order from empty to a, b, which takes the revision from 0 to 1.
  EXPECT_EQ(service->snapshot().mappingRevision, 1u);
  EXPECT_EQ(published.size(), 1u);

  // A new title and a new phase are worth publishing but leave the ids where they are, so the
  // publications go to 2 while the revision stays at 1.
  store->records[0].title = "A renamed";
  observer->phases["b"] = ClaudeObservedPhase::active;
  refresh();
  EXPECT_EQ(service->snapshot().mappingRevision, 1u);
  EXPECT_EQ(published.size(), 2u);

  // The rows have to use the new title: a row reading "A" would name no session, and the records'
  // order would stay.
  bridge->rows = std::vector<std::string>{"B", "A renamed"};
  refresh();
  EXPECT_EQ(orderedIDs(service->snapshot().sessions), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(service->snapshot().mappingRevision, 2u);
  // Three publications in all: the first listing, the rename with the phase, and the new order.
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
  // The snapshot keeps the time last published, 100, until some other change causes a publication.
  EXPECT_EQ(service->snapshot().sessions[0].updatedAt, core::dateFromSecondsSince1970(100));
}

TEST_F(ClaudeServiceTest, TheSelectionIsStoredButANewTaskDoesNotClearIt) {
  store->records = {sessionRecord("a", "A"), sessionRecord("b", "B")};
  refresh();
  // Without an inspection or an earlier selection the first session is taken, and that choice is
  // stored as well.
  EXPECT_EQ(service->snapshot().selectedSessionID, "a");
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "a");

  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("b"), std::nullopt};
  refresh();
  EXPECT_EQ(service->snapshot().selectedSessionID, "b");
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "b");

  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::newTask(), std::nullopt};
  refresh();
  EXPECT_EQ(service->snapshot().selectedSessionID, std::nullopt);
  // The snapshot shows no selection, but the stored id stays for the next service to begin from.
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
  // The entry carries no "notify": the refresh that marks the task viewed also publishes the
  // result.
  EXPECT_NE(std::find(observer->calls.begin(), observer->calls.end(), "viewed b"), observer->calls.end());
}

TEST_F(ClaudeServiceTest, TheComposerStateGivesTheSelectionsAndElseTheSelectedRecord) {
  auto first = sessionRecord("a", "A");
  first.model = "claude-gamma";
  first.effort = "low";
  first.permissionMode = "plan";
  store->records = {first};
  refresh();
  // With no composer to read, the selected session's record supplies all three selections.
  EXPECT_EQ(service->snapshot().selectedModelID, "claude-gamma");
  EXPECT_EQ(service->snapshot().selectedReasoningEffort, "low");
  EXPECT_EQ(service->snapshot().selectedPermissionID, "plan");
  // No fake Claude Desktop is installed in this fixture, so the detail says so even though records
  // are listed.
  EXPECT_EQ(service->snapshot().service.detail, "Claude Desktop is not installed");

  clients::ClaudeDesktopComposerState composer;
  composer.modelTitle = "Alpha 2.5";
  composer.effortTitle = "High";
  composer.permissionTitle = "Accept edits";
  composer.isFastModeEnabled = true;
  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("a"), composer};
  refresh();
  // The composer gives titles as displayed, and they are turned into ids: "Alpha 2.5" becomes
  // claude-alpha-2-5, "High" becomes high and "Accept edits" becomes acceptEdits. They replace the
  // record's own values.
  EXPECT_EQ(service->snapshot().selectedModelID, "claude-alpha-2-5");
  EXPECT_EQ(service->snapshot().selectedReasoningEffort, "high");
  EXPECT_EQ(service->snapshot().selectedPermissionID, "acceptEdits");
  EXPECT_TRUE(service->snapshot().isFastModeEnabled);

  // No inspection keeps the fast-mode flag.
  bridge->inspection.reset();
  refresh();
  EXPECT_TRUE(service->snapshot().isFastModeEnabled);
}

// The refresh on the real session store and status observer, each on its
// files in a temporary home (read on the calling thread, the observer's
// steps inline), with Claude Desktop's window a double. The store's clock
// runs a minute ahead, so that the files written here count as at rest.
// Claude Desktop is installed, with thirty tasks, "Task 0" (local_0, cli-0)
// the most recent; cli-2 finished a turn before the service started, so
// local_2 is completedUnread.
class KeptRefreshScene {
public:
  static constexpr int taskCount = 30;

  // The files are in place before the service starts, so its first refresh already lists the tasks
  // and takes in the waiting event.
  KeptRefreshScene() {
    for (int index = 0; index < taskCount; ++index)
      writeRecord(index, "Task " + std::to_string(index));
    // The log exists from the start, so a line added later is growth of a known file and not the
    // appearance of a missing one.
    writeClaudeTestFile(mainLog, "");
    writeEvent("Stop", "cli-2");
    claude.emplace(desktop, home / "Applications");
    Service::Environment environment(main, desktop, home.path());
    environment.fileQueue = &main;
    service = Service::make(defaults, environment, {records, std::make_shared<clients::ClaudeStatusObserverLink>(observer),
                                                    bridge});
    service->onSnapshot = [this](const domain::ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
    service->start();
    main.runUntilIdle();
  }
  // The stop cancels the poll, and the last run lets its cancelled wait finish while the executor
  // still exists.
  ~KeptRefreshScene() {
    service->stop();
    service.reset();
    main.runUntilIdle();
  }
  // The snapshot callback and the record-read counter both hold this object's address, so a copy
  // would report into the original.
  KeptRefreshScene(const KeptRefreshScene &) = delete;
  KeptRefreshScene &operator=(const KeptRefreshScene &) = delete;

  // The poll's next refresh.
  void poll() {
    main.advance(seconds(1));
    main.runUntilIdle();
  }
  void writeRecord(int index, const std::string &title) {
    // The activity is in milliseconds and falls by 1000 for each index, from 2,000,000 for Task 0
    // to 1,971,000 for Task 29, so the record order is the index order. A rewrite under a new
    // title keeps its time and so its place.
    auto record = clients::claude::testing::claudeSessionRecord("local_" + std::to_string(index),
                                                                2'000'000.0 - index * 1000.0,
                                                                "cli-" + std::to_string(index));
    record.title = title;
    writeClaudeTestFile(home / "Library/Application Support/Claude/claude-code-sessions" /
                            ("local_" + std::to_string(index) + ".json"),
                        clients::claude::testing::claudeSessionRecordText(record));
  }
  // A hook event as the hook script leaves it.
  void writeEvent(const std::string &name, const std::string &cli) {
    const std::filesystem::path events = home / "support" / "Claude Hook Events";
    std::filesystem::create_directories(events);
    // Sets the folder's mode to owner-only whatever the process's file mask made of it.
    std::filesystem::permissions(events, std::filesystem::perms::owner_all);
    char file[32];
    // The padded counter keeps the names distinct and sorted in the order of writing: the first is
    // event.00001.aaaaaa.json, which with its end mark takes 24 of the 32 bytes.
    std::snprintf(file, sizeof file, "event.%05d.aaaaaa.json", ++eventCount);
    // "Stop" and "cli-2" give {"hook_event_name":"Stop","session_id":"cli-2"}. Nothing is escaped,
    // so both arguments have to be plain text without quotes or backslashes.
    writeClaudeTestFile(events / file, R"({"hook_event_name":")" + name + R"(","session_id":")" + cli + "\"}");
  }
  // The stream is a temporary and closes at the end of the statement, so the line is in the file
  // before the next poll reads it.
  void appendLogLine(const std::string &line) { std::ofstream(mainLog, std::ios::app) << line << "\n"; }
  ClaudeSessionDescriptor session(const std::string &id) const {
    const auto &sessions = service->snapshot().sessions;
    auto found = std::find_if(sessions.begin(), sessions.end(), [&id](const auto &entry) { return entry.id == id; });
    EXPECT_NE(found, sessions.end()) << id;
    // An unknown id fails the test and still returns an empty descriptor, so the end of the list
    // is never dereferenced. The result is a copy and outlives the next snapshot.
    return found == sessions.end() ? ClaudeSessionDescriptor() : *found;
  }

  static void writeClaudeTestFile(const std::filesystem::path &path, std::string_view bytes) {
    clients::claude::testing::writeClaudeTestFile(path, bytes);
  }

  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory home;
  std::filesystem::path mainLog = home / "main.log";
  platform::MemoryUserDefaults defaults;
  // Stands ahead of the records, whose read callback increments it, so that it is initialized
  // before they are made.
  int recordReads = 0;
  int eventCount = 0;
  std::shared_ptr<clients::claude::testing::InlineClaudeSessionRecords> records =
      std::make_shared<clients::claude::testing::InlineClaudeSessionRecords>(
          home.path(), clients::ClaudeDesktopSessionStoreOptions{
                           [] { return core::systemWallClock()() + std::chrono::minutes(1); },
                           [this](const std::filesystem::path &) { ++recordReads; }, {}});
  // Runs on the executor's clock, so advancing the executor also ages the observer's states.
  std::shared_ptr<clients::ClaudeStatusEventObserver> observer = std::make_shared<clients::ClaudeStatusEventObserver>(
      clients::ClaudeStatusEventObserver::Locations{home / "support", home / ".claude/settings.json", mainLog},
      main.clock().wallClock());
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  std::optional<clients::claude::testing::FakeClaudeDesktop> claude;
  std::shared_ptr<Service> service;
  std::vector<domain::ClaudeStateSnapshot> published;
};

// Idle refreshes, a second apart, cost what changed: with nothing changed
// no record is read, no session built and nothing published or saved,
// while Claude Desktop's window is still asked each time.
TEST(ClaudeServiceKeptRefresh, AQuietRefreshBuildsNothingPerTask) {
  KeptRefreshScene scene;
  ASSERT_EQ(scene.service->snapshot().sessions.size(), static_cast<std::size_t>(KeptRefreshScene::taskCount));
  ASSERT_EQ(scene.session("local_2").phase, domain::ClaudeSessionPhase::completedUnread);
  ASSERT_EQ(scene.service->snapshot().service.detail, "30 Claude Desktop tasks");
  scene.poll(); // the files may have been read again once after the first listing
  // These baselines are taken only after the extra poll, so a late second reading of the files is
  // not charged to the quiet ones.
  const int reads = scene.recordReads;
  const std::uint64_t builds = scene.service->sessionBuilds();
  const std::size_t publications = scene.published.size();
  const std::size_t asked = scene.bridge->askedTitles.size();
  // The journal's write time stands in for a save: if a quiet refresh wrote the file, the time
  // would move.
  const auto journal = std::filesystem::last_write_time(scene.home / "support" / "ClaudeStatusJournal.json");

  for (int poll = 0; poll < 3; ++poll)
    scene.poll();
  EXPECT_EQ(scene.recordReads, reads);
  EXPECT_EQ(scene.service->sessionBuilds(), builds);
  EXPECT_EQ(scene.published.size(), publications);
  EXPECT_EQ(scene.bridge->askedTitles.size(), asked + 3) << "the sidebar is asked at every refresh";
  // The kept sessions still supply the titles of all thirty tasks for the question to the sidebar.
  EXPECT_EQ(scene.bridge->askedTitles.back().size(), static_cast<std::size_t>(KeptRefreshScene::taskCount));
  EXPECT_EQ(std::filesystem::last_write_time(scene.home / "support" / "ClaudeStatusJournal.json"), journal);
}

// Whatever a refresh reads that changed shows in the snapshot published at
// the next refresh, though the sessions were kept from the last one.
TEST(ClaudeServiceKeptRefresh, EachChangeIsPublishedAtTheNextRefresh) {
  using Phase = domain::ClaudeSessionPhase;
  // The first function makes one change, the second looks at the snapshot after a single poll.
  struct Case {
    const char *change;
    std::function<void(KeptRefreshScene &)> apply;
    std::function<void(KeptRefreshScene &)> check;
  };
  auto rowsFrom = [](int first) {
    // Six consecutive titles, just enough to fill the limit for thirty tasks: from 10 they are
    // Task 10 to Task 15, which puts local_10 at the front.
    std::vector<std::string> rows;
    for (int index = first; index < first + 6; ++index)
      rows.push_back("Task " + std::to_string(index));
    return rows;
  };
  const std::vector<Case> cases{
      {"a record file rewritten", [](auto &scene) { scene.writeRecord(7, "Renamed task"); },
       [](auto &scene) { EXPECT_EQ(scene.session("local_7").title, "Renamed task"); }},
      {"a hook event", [](auto &scene) { scene.writeEvent("UserPromptSubmit", "cli-5"); },
       [](auto &scene) { EXPECT_EQ(scene.session("local_5").phase, Phase::active); }},
      {"a main.log line", [](auto &scene) { scene.appendLogLine("Starting local session local_9"); },
       [](auto &scene) { EXPECT_EQ(scene.session("local_9").phase, Phase::active); }},
      {"the finished task viewed",
       [](auto &scene) {
         scene.bridge->inspection =
             ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("local_2"), std::nullopt};
       },
       [](auto &scene) {
         EXPECT_EQ(scene.session("local_2").phase, Phase::idle);
         EXPECT_EQ(scene.service->snapshot().selectedSessionID, "local_2");
       }},
      {"the sidebar's order", [&](auto &scene) { scene.bridge->rows = rowsFrom(10); },
       [](auto &scene) {
         EXPECT_EQ(scene.service->snapshot().sessions.front().id, "local_10");
         ASSERT_GE(scene.published.size(), 2u);
         // The first publication set the order from the records, and the rows changed it once
         // since.
         EXPECT_EQ(scene.published.back().mappingRevision, scene.published.front().mappingRevision + 1);
       }},
      {"the composer's model",
       [](auto &scene) {
         clients::ClaudeDesktopComposerState composer;
         composer.modelTitle = "Alpha 2.5";
         scene.bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("local_0"), composer};
       },
       [](auto &scene) {
         EXPECT_EQ(scene.service->snapshot().selectedModelID, "claude-alpha-2-5");
         // With no model in any record, the one catalog entry comes from the title the composer
         // shows.
         ASSERT_EQ(scene.service->snapshot().modelCatalog.size(), 1u) << "the records name no model";
         EXPECT_EQ(scene.service->snapshot().modelCatalog[0].id, "claude-alpha-2-5");
       }},
      {"Claude Desktop removed", [](auto &scene) { scene.claude.reset(); },
       [](auto &scene) {
         EXPECT_EQ(scene.service->snapshot().service.detail, "Claude Desktop is not installed");
       }},
      {"the accessibility trust withdrawn", [](auto &scene) { scene.bridge->trusted = false; },
       [](auto &scene) {
         EXPECT_EQ(scene.service->snapshot().service.phase, domain::ClaudeServicePhase::accessibilityRequired);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.change);
    // A scene of its own for each case, so no change carries over into the next.
    KeptRefreshScene scene;
    // Two quiet polls let the start settle, so that the sequence read below moves only for the
    // change under test.
    scene.poll();
    scene.poll();
    const std::uint64_t sequence = scene.service->sequence();
    c.apply(scene);
    scene.poll();
    EXPECT_EQ(scene.service->sequence(), sequence + 1) << "published once";
    c.check(scene);
    scene.poll();
    // The change must also be remembered as seen: a further poll that found it again would raise
    // the sequence once more.
    EXPECT_EQ(scene.service->sequence(), sequence + 1) << "and then stands";
  }
}

// A state of a session that no record names ages out after five minutes,
// though the records stay as they were all along.
TEST(ClaudeServiceKeptRefresh, AStateOfNoListedTaskAgesOutWhileTheRecordsStand) {
  KeptRefreshScene scene;
  scene.writeEvent("UserPromptSubmit", "cli-stray");
  scene.poll();
  // No record carries this id, so the state is kept under the Claude Code id itself.
  ASSERT_TRUE(scene.observer->phases().cliStates().contains("cli-stray"));
  const std::uint64_t builds = scene.service->sessionBuilds();
  scene.main.advance(seconds(300));
  // After 300 seconds the state is still held; the two seconds that follow take it past the limit,
  // and a poll drops it.
  EXPECT_TRUE(scene.observer->phases().cliStates().contains("cli-stray"));
  scene.main.advance(seconds(2));
  scene.main.runUntilIdle();
  EXPECT_FALSE(scene.observer->phases().cliStates().contains("cli-stray"));
  // Some three hundred polls pass in between, and together they may cost one rebuild, for the
  // dropped state, not one each.
  EXPECT_LE(scene.service->sessionBuilds(), builds + 1) << "dropping it changes no listed task's phase";
}

} // namespace
