// The Claude service over its real collaborators: the session store on
// record files in a temporary folder, the status observer on its own files,
// and the Accessibility bridge to the fake Claude Desktop, all on a real
// event loop. What a controller would see is read from the published
// snapshots.

#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/PasteSequence.h"
#include "automation/ReadOnlyStorage.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeCode.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "core/EventLoop.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::ClaudeDesktopIntegrationService;
using clients::ClaudeDesktopSessionRecord;
using clients::ClaudeObservedPhase;
using clients::ClaudeStatusEventObserver;
using clients::claude::testing::FakeClaudeCode;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeDesktop;
using clients::claude::testing::FakeClaudeSidebar;
using clients::claude::testing::FakeClaudeSidebarRow;
using domain::ClaudeSessionPhase;
using domain::ClaudeStateSnapshot;
using Service = ClaudeDesktopIntegrationService;
using IDs = std::vector<std::string>;
namespace fs = std::filesystem;

// Nothing here waits for a time to pass: a wait that runs out is a hang.
using vesk::testing::runLoopUntil;

IDs sessionIDs(const ClaudeStateSnapshot &snapshot) {
  IDs ids;
  for (const auto &session : snapshot.sessions)
    ids.push_back(session.id);
  return ids;
}

std::optional<ClaudeSessionPhase> phaseOf(const ClaudeStateSnapshot &snapshot, const std::string &id) {
  for (const auto &session : snapshot.sessions)
    if (session.id == id)
      return session.phase;
  return std::nullopt;
}

class ClaudeServiceEndToEndTest : public ::testing::Test {
protected:
  ClaudeServiceEndToEndTest() {
    claude.launch();
    composer.emplace(claude, desktop, loop);
    sidebar.emplace(claude, *composer, desktop, loop);
    make();
  }

  ~ClaudeServiceEndToEndTest() override { drop(); }

  // A new store, bridge, observer and service over the same files and the
  // same fake.
  void make() {
    drop();
    store = std::make_shared<clients::ClaudeDesktopSessionStore>(claudeSupport, home / ".claude" / "projects");
    bridge = std::make_shared<clients::ClaudeDesktopAccessibilityBridge>(
        desktop, desktop, desktop, loop, pastes, [](const clients::AccessibilitySearchEvent &) {});
    // The real watchers, counted by what they watch.
    ClaudeStatusEventObserver::Replacements replacements;
    replacements.makeWatcher = [this](const fs::path &path,
                                      std::function<void()> handler) -> std::unique_ptr<automation::ReadOnlyFileObserver> {
      if (!watching)
        return nullptr;
      ++watchersMade[path];
      return std::make_unique<automation::ReadOnlyFileObserver>(path, std::move(handler));
    };
    observer = std::make_shared<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{hostSupport, home / ".claude" / "settings.json", mainLog},
        core::systemWallClock(), std::move(replacements),
        ClaudeStatusEventObserver::Executors{
            loop, std::make_unique<core::SerialQueue>(ClaudeStatusEventObserver::fileQueueLabel)});
    Service::Environment environment(loop, desktop, home);
    environment.ownFileQueue = std::make_shared<core::SerialQueue>(Service::fileQueueLabel);
    service = Service::make(defaults, environment,
                            {std::make_shared<clients::ClaudeStoreRecordSource>(
                                 store, std::make_unique<core::SerialQueue>(clients::ClaudeDesktopSessionStore::queueLabel)),
                             std::make_shared<clients::ClaudeStatusObserverLink>(observer),
                             std::make_shared<clients::ClaudeBridgeInspector>(bridge)});
    service->onSnapshot = [this](const ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
    published.clear();
  }

  // Stops the service and lets every task of it end on the loop before the
  // loop goes: a refresh still reading, then the cancelled poll.
  void drop() {
    if (!service)
      return;
    service->stop();
    EXPECT_TRUE(runLoopUntil(loop, [&] { return !service->isRefreshing(); }));
    bool drained = false;
    loop.post([&] { drained = true; });
    EXPECT_TRUE(runLoopUntil(loop, [&] { return drained; }));
    service.reset();
  }

  // Starts the service and waits for the observer's start sequence (its
  // file work is serial: an intake asked for after it ends after it) and
  // for the first snapshot.
  void startAndSettle() {
    service->start();
    bool flushed = false;
    observer->ingestHookEvents(false, [&flushed](bool) { flushed = true; });
    ASSERT_TRUE(runLoopUntil(loop, [&] { return flushed && !published.empty() && !service->isRefreshing(); }));
    ASSERT_TRUE(observer->isWatchingHookEvents());
  }

  // One refresh, to its end.
  void refresh() {
    bool done = false;
    core::start(loop, Service::refreshNow(service), [&done](core::TaskResult<void>) { done = true; });
    ASSERT_TRUE(runLoopUntil(loop, [&] { return done; }));
  }

  // Writes the record file of a session, replacing an earlier one.
  ClaudeDesktopSessionRecord &write(const std::string &id, std::optional<std::string> title, double activity,
                                    std::optional<std::string> cli = std::nullopt) {
    auto record = clients::claude::testing::claudeSessionRecord(id, activity, std::move(cli));
    record.title = std::move(title);
    records[id] = record;
    rewrite(id);
    return records[id];
  }
  void rewrite(const std::string &id) {
    clients::claude::testing::writeClaudeTestFile(recordFile(id),
                                                  clients::claude::testing::claudeSessionRecordText(records[id]));
  }
  void remove(const std::string &id) {
    records.erase(id);
    fs::remove(recordFile(id));
  }
  void removeAll() {
    records.clear();
    fs::remove_all(claudeSupport / "claude-code-sessions");
  }
  fs::path recordFile(const std::string &id) const {
    return claudeSupport / "claude-code-sessions" / "project" / (id + ".json");
  }

  // Rows for these labels, 40 points apart from the top.
  void showRows(const std::vector<std::pair<std::string, std::string>> &labelsAndSessions) {
    std::vector<FakeClaudeSidebarRow> rows;
    double y = 100;
    for (const auto &[label, session] : labelsAndSessions) {
      rows.push_back(FakeClaudeSidebar::row(label, session, y));
      y += 40;
    }
    sidebar->setRows(std::move(rows));
  }

  const ClaudeStateSnapshot &last() const { return service->snapshot(); }

  core::EventLoop loop;
  platform::SimulatedDesktop desktop{loop};
  vesk::testing::TemporaryDirectory folder;
  fs::path home = folder / "home";
  fs::path claudeSupport = home / "Library" / "Application Support" / "Claude";
  fs::path hostSupport = folder / "host support";
  fs::path mainLog = home / "Library" / "Logs" / "Claude" / "main.log";
  std::map<fs::path, int> watchersMade;
  // Off: no watcher is made, so only the refresh's own reads see a change.
  bool watching = true;
  FakeClaudeDesktop claude{desktop, folder / "Applications"};
  automation::PasteSequence pastes{loop, desktop, desktop};
  platform::MemoryUserDefaults defaults;
  std::optional<FakeClaudeComposer> composer;
  std::optional<FakeClaudeSidebar> sidebar;
  std::map<std::string, ClaudeDesktopSessionRecord> records;

  std::shared_ptr<clients::ClaudeDesktopSessionStore> store;
  std::shared_ptr<clients::ClaudeDesktopAccessibilityBridge> bridge;
  std::shared_ptr<ClaudeStatusEventObserver> observer;
  std::shared_ptr<Service> service;
  std::vector<ClaudeStateSnapshot> published;
};

// ---- The sidebar's order --------------------------------------------------

TEST_F(ClaudeServiceEndToEndTest, SessionsFollowTheSidebarOnlyWhenItsFirstRowsAllNameOne) {
  struct Session {
    std::string id;
    std::string title;
  };
  struct Case {
    const char *name;
    // In record order: the first is the most recent.
    std::vector<Session> sessions;
    std::vector<std::string> rows;
    IDs expected;
  };
  std::vector<Session> ten;
  std::vector<std::string> sixReversedAndAnother;
  IDs tenExpected;
  for (int index = 0; index < 10; ++index)
    ten.push_back({"local_" + std::to_string(index), "Task number " + std::to_string(index)});
  for (int index = 5; index >= 0; --index) {
    sixReversedAndAnother.push_back("Task number " + std::to_string(index));
    tenExpected.push_back("local_" + std::to_string(index));
  }
  sixReversedAndAnother.push_back("Settings and more");
  for (int index = 6; index < 10; ++index)
    tenExpected.push_back("local_" + std::to_string(index));

  const std::vector<Case> cases{
      {"two sessions share a title, the rows name it twice",
       {{"local_a", "Fix tests"}, {"local_b", "Fix tests"}, {"local_c", "Write docs"}},
       {"Write docs", "  FIX   TESTS ", "Fix tests"},
       {"local_c", "local_a", "local_b"}},
      {"four sessions, three rows",
       {{"local_a", "Alpha"}, {"local_b", "Beta"}, {"local_c", "Gamma"}, {"local_d", "Delta"}},
       {"Delta", "Gamma", "Beta"},
       {"local_a", "local_b", "local_c", "local_d"}},
      {"the second of two rows names no session",
       {{"local_a", "Alpha"}, {"local_b", "Beta"}},
       {"Beta", "Something else"},
       {"local_a", "local_b"}},
      {"the second of two rows names a session the first took",
       {{"local_a", "Alpha"}, {"local_b", "Beta"}},
       {"Beta", "Beta"},
       {"local_a", "local_b"}},
      {"ten sessions, six rows in reverse and a seventh naming none",
       ten,
       sixReversedAndAnother,
       tenExpected},
      {"a prefixed row",
       {{"local_a", "build"}, {"local_b", "fix the build"}},
       {"pinned fix the build", "build"},
       {"local_b", "local_a"}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    removeAll();
    double activity = 1'700'000'000'000;
    for (const auto &session : testCase.sessions)
      write(session.id, session.title, activity -= 1000);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &label : testCase.rows)
      rows.emplace_back(label, "local_x");
    showRows(rows);
    make();
    refresh();
    EXPECT_EQ(sessionIDs(last()), testCase.expected);
  }
}

TEST_F(ClaudeServiceEndToEndTest, TheMappingRevisionMovesOnlyWhenTheOrderOfIDsDoes) {
  write("local_a", "Alpha", 2'000'000);
  write("local_b", "Beta", 1'000'000);
  showRows({{"Beta", "local_b"}, {"Alpha", "local_a"}});
  refresh();
  ASSERT_EQ(sessionIDs(last()), (IDs{"local_b", "local_a"}));
  const std::uint64_t first = last().mappingRevision;
  EXPECT_EQ(first, 1u);

  // A new title, a new phase, a new model: published, the same order.
  write("local_a", "Alpha renamed", 2'000'000).model = "claude-opus-4";
  rewrite("local_a");
  showRows({{"Beta", "local_b"}, {"Alpha renamed", "local_a"}});
  observer->phases().setLocalPhase(ClaudeObservedPhase::active, "local_b");
  const std::size_t before = published.size();
  refresh();
  EXPECT_EQ(published.size(), before + 1);
  EXPECT_EQ(last().sessions[1].title, "Alpha renamed");
  EXPECT_EQ(phaseOf(last(), "local_b"), ClaudeSessionPhase::active);
  EXPECT_EQ(last().mappingRevision, first);

  // A reordering (Claude Desktop moves the rows), a new session and a
  // removed one: once each.
  sidebar->rowElements()[0]->frame(90, 140, 240, 28);
  sidebar->rowElements()[1]->frame(90, 100, 240, 28);
  refresh();
  EXPECT_EQ(sessionIDs(last()), (IDs{"local_a", "local_b"}));
  EXPECT_EQ(last().mappingRevision, first + 1);
  write("local_c", "Gamma", 500'000);
  refresh();
  EXPECT_EQ(sessionIDs(last()), (IDs{"local_a", "local_b", "local_c"}));
  EXPECT_EQ(last().mappingRevision, first + 2);
  refresh();
  EXPECT_EQ(last().mappingRevision, first + 2) << "nothing moved";
  remove("local_c");
  refresh();
  EXPECT_EQ(last().mappingRevision, first + 3);

  // Without the sidebar, new activity in a session reorders the records and
  // so the list.
  sidebar->hide();
  refresh();
  EXPECT_EQ(sessionIDs(last()), (IDs{"local_a", "local_b"}));
  EXPECT_EQ(last().mappingRevision, first + 3);
  write("local_b", "Beta", 30'000'000);
  refresh();
  EXPECT_EQ(sessionIDs(last()), (IDs{"local_b", "local_a"}));
  EXPECT_EQ(last().mappingRevision, first + 4);
}

TEST_F(ClaudeServiceEndToEndTest, NewActivityTimesAlonePublishNothing) {
  write("local_a", "Alpha", 2'000'000);
  write("local_b", "Beta", 1'000'000);
  showRows({{"Beta", "local_b"}, {"Alpha", "local_a"}});
  refresh();
  ASSERT_EQ(published.size(), 1u);
  const ClaudeStateSnapshot first = last();

  // The records' order turns, the sidebar's holds: only times changed.
  write("local_b", "Beta", 30'000'000);
  write("local_a", "Alpha", 20'000'000);
  refresh();
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(last().sequence, first.sequence);
  EXPECT_EQ(last().sessions[0].updatedAt, first.sessions[0].updatedAt) << "the times last published stay";

  // Anything else published carries the new times.
  write("local_a", "Alpha again", 20'000'000);
  showRows({{"Beta", "local_b"}, {"Alpha again", "local_a"}});
  refresh();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(last().sequence, first.sequence + 1);
  EXPECT_EQ(last().sessions[0].updatedAt, core::dateFromMillisecondsSince1970(30'000'000));
}

// ---- The selection --------------------------------------------------------

TEST_F(ClaudeServiceEndToEndTest, TheSelectionFollowsWhatClaudeDesktopShows) {
  write("local_a", "Alpha", 2'000'000);
  write("local_b", "Beta", 1'000'000);
  composer->showTask("local_b");
  refresh();
  EXPECT_EQ(last().selectedSessionID, "local_b");
  EXPECT_EQ(defaults.string(Service::selectedSessionKey), "local_b");

  // A new task's composer: no selection, the stored one kept.
  composer->showNewTask();
  refresh();
  EXPECT_EQ(last().selectedSessionID, std::nullopt);
  EXPECT_EQ(defaults.string(Service::selectedSessionKey), "local_b");

  // A session that is not listed: no selection.
  composer->showTask("local_gone");
  refresh();
  EXPECT_EQ(last().selectedSessionID, std::nullopt);

  // Not inspected (another application in front): the previous selection
  // while it is listed, else the first session, stored.
  composer->showTask("local_b");
  refresh();
  ASSERT_EQ(last().selectedSessionID, "local_b");
  auto &other = desktop.launch("com.example.editor", "Editor");
  desktop.bringToFront(other.processIdentifier());
  refresh();
  EXPECT_EQ(last().selectedSessionID, "local_b");
  remove("local_b");
  refresh();
  EXPECT_EQ(last().selectedSessionID, "local_a");
  EXPECT_EQ(defaults.string(Service::selectedSessionKey), "local_a");
}

TEST_F(ClaudeServiceEndToEndTest, ANewServiceStartsFromTheStoredSelection) {
  write("local_a", "Alpha", 2'000'000);
  write("local_b", "Beta", 1'000'000);
  composer->showTask("local_b");
  refresh();
  ASSERT_EQ(defaults.string(Service::selectedSessionKey), "local_b");

  make();
  EXPECT_EQ(last().selectedSessionID, "local_b");
  auto &other = desktop.launch("com.example.editor", "Editor");
  desktop.bringToFront(other.processIdentifier());
  refresh();
  EXPECT_EQ(last().selectedSessionID, "local_b");
}

// ---- What each session shows ----------------------------------------------

TEST_F(ClaudeServiceEndToEndTest, TitlesFallBackToTheFolderAndThenToAFixedName) {
  struct Case {
    std::optional<std::string> title;
    std::string cwd;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"  Fix the build \n", "/Users/me/app", "Fix the build"},
      {" \n\t ", "/Users/me/projects/app/", "app"},
      {std::nullopt, "/Users/me/projects//tool//", "tool"},
      {"", "/", "Claude task"},
      {std::nullopt, "", "Claude task"},
  };
  double activity = 9'000'000;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    auto &record = write("local_" + std::to_string(index), cases[index].title, activity -= 1000);
    record.cwd = cases[index].cwd;
    rewrite(record.sessionId);
  }
  sidebar->hide();
  refresh();
  ASSERT_EQ(last().sessions.size(), cases.size());
  for (std::size_t index = 0; index < cases.size(); ++index) {
    EXPECT_EQ(last().sessions[index].title, cases[index].expected) << cases[index].cwd;
    EXPECT_EQ(last().sessions[index].cwd, cases[index].cwd);
  }
}

TEST_F(ClaudeServiceEndToEndTest, ACompletedTaskThatClaudeDesktopShowsIsPublishedIdle) {
  write("local_a", "Alpha", 2'000'000);
  write("local_b", "Beta", 1'000'000);
  composer->showTask("local_b");
  observer->phases().setLocalPhase(ClaudeObservedPhase::completedUnread, "local_a");
  refresh();
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::completedUnread);

  composer->showTask("local_a");
  refresh();
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);
  EXPECT_EQ(last().selectedSessionID, "local_a");
  // Viewed, it stays idle when Claude Desktop shows another task.
  composer->showTask("local_b");
  refresh();
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);
}

// ---- The observer's live link ---------------------------------------------

// Claude Code ends a turn: its hook drops an event file, the observer's
// watch takes it in and reports the change, and the service publishes the
// task as completed and unread; once Claude Desktop shows it, idle.
TEST_F(ClaudeServiceEndToEndTest, AStopHookReachesASnapshotThroughTheWatchedEventFolder) {
  write("local_a", "Alpha", 2'000'000, "cli-a");
  write("local_b", "Beta", 1'000'000, "cli-b");
  composer->showTask("local_b");
  startAndSettle();
  EXPECT_TRUE(fs::is_regular_file(home / ".claude" / "settings.json")) << "the start installed the hook";
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);

  FakeClaudeCode claudeCode(home / ".claude" / "settings.json");
  auto runs = claudeCode.fire("Stop", R"({"hook_event_name":"Stop","session_id":"cli-a"})");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, 0) << runs[0].errorOutput;
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    return !published.empty() && phaseOf(published.back(), "local_a") == ClaudeSessionPhase::completedUnread;
  }));
  EXPECT_EQ(phaseOf(last(), "local_b"), ClaudeSessionPhase::idle);

  composer->showTask("local_a");
  refresh();
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);
}

// Stopping drops the watchers, so a hook event waits in its folder until a
// new start takes it in; the start sequence runs again.
TEST_F(ClaudeServiceEndToEndTest, StopDropsTheWatchersAndAStartTakesInWhatWaited) {
  write("local_a", "Alpha", 2'000'000, "cli-a");
  composer->showNewTask();
  startAndSettle();
  service->stop();
  EXPECT_FALSE(observer->isStarted());
  EXPECT_FALSE(observer->isWatchingHookEvents());
  EXPECT_FALSE(observer->isWatchingMainLog());

  FakeClaudeCode claudeCode(home / ".claude" / "settings.json");
  ASSERT_EQ(claudeCode.fire("UserPromptSubmit", R"({"hook_event_name":"UserPromptSubmit","session_id":"cli-a"})")
                .size(),
            1u);
  const fs::path events = hostSupport / "Claude Hook Events";
  bool settled = false;
  loop.post([&] { settled = true; });
  ASSERT_TRUE(runLoopUntil(loop, [&] { return settled && !service->isRefreshing(); }));
  EXPECT_FALSE(fs::is_empty(events)) << "nothing watches the folder";
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);

  service->start();
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    return observer->isWatchingHookEvents() && phaseOf(last(), "local_a") == ClaudeSessionPhase::active;
  }));
  EXPECT_TRUE(fs::is_empty(events));
}

// Claude Desktop never run: its main.log is missing, and the refresh of
// every poll makes no watcher for it. Once it appears, the next poll reads
// it from its start and watches it; later lines arrive through the watch.
TEST_F(ClaudeServiceEndToEndTest, AMissingMainLogIsWatchedOnlyOnceItAppears) {
  write("local_a", "Alpha", 2'000'000);
  composer->showNewTask();
  startAndSettle();
  for (int poll = 0; poll < 3; ++poll)
    refresh();
  EXPECT_FALSE(observer->isWatchingMainLog());
  EXPECT_EQ(watchersMade[mainLog], 0) << "no watcher is made, started and dropped for a missing log";
  EXPECT_EQ(watchersMade[hostSupport / "Claude Hook Events"], 1) << "the event folder's stays armed";

  clients::claude::testing::writeClaudeTestFile(mainLog, "2025-01-01 [info] Starting local session local_a\n");
  refresh();
  EXPECT_TRUE(observer->isWatchingMainLog());
  EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::active) << "the poll's own read is in its snapshot";
  EXPECT_EQ(watchersMade[mainLog], 1);

  std::ofstream(mainLog, std::ios::app) << "[Stop hook] Query completed for session local_a\n";
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    return !published.empty() && phaseOf(published.back(), "local_a") == ClaudeSessionPhase::completedUnread;
  }));
}

// With nothing watched, a change reaches the controller only through the
// refresh's own intake and log read: the snapshot of that same refresh
// shows it, not the next one.
TEST_F(ClaudeServiceEndToEndTest, ARefreshPublishesWhatItsOwnIntakeAndLogReadFound) {
  struct Case {
    const char *name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"a hook event",
       [this] {
         FakeClaudeCode claudeCode(home / ".claude" / "settings.json");
         auto runs = claudeCode.fire("UserPromptSubmit",
                                     R"({"hook_event_name":"UserPromptSubmit","session_id":"cli-a"})");
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_EQ(runs[0].status, 0) << runs[0].errorOutput;
       }},
      {"a main.log line",
       [this] { std::ofstream(mainLog, std::ios::app) << "2025-01-01 [info] Sending message to session local_a\n"; }},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::remove_all(hostSupport);
    fs::remove_all(home / ".claude");
    clients::claude::testing::writeClaudeTestFile(mainLog, "2025-01-01 [info] before the start\n");
    write("local_a", "Alpha", 2'000'000, "cli-a");
    composer->showNewTask();
    watching = false;
    make();
    service->start();
    bool flushed = false;
    observer->ingestHookEvents(false, [&flushed](bool) { flushed = true; });
    ASSERT_TRUE(runLoopUntil(loop, [&] { return flushed && !published.empty() && !service->isRefreshing(); }));
    ASSERT_FALSE(observer->isWatchingHookEvents());
    ASSERT_FALSE(observer->isWatchingMainLog());
    ASSERT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::idle);

    testCase.change();
    refresh();
    EXPECT_EQ(phaseOf(last(), "local_a"), ClaudeSessionPhase::active);
  }
}

} // namespace
