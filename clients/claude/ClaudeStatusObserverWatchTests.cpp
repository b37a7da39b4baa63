// The observer on a real event loop: start and its order, the watchers of
// the event folder and of main.log through inotify, and the hook end to end
// through Claude Code's stand-in.

#include "clients/claude/ClaudeStatusEventObserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <utility>

#include "automation/ReadOnlyStorage.h"
#include "clients/claude/ClaudeHookRegistration.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeCode.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using vesk::clients::claude::testing::FakeClaudeCode;
namespace fs = std::filesystem;
using Phase = ClaudeObservedPhase;

void appendToFile(const fs::path &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Nothing here waits for a time to pass: a wait that runs out is a hang.
using vesk::testing::runLoopUntil;

class ClaudeObserverWatchTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  // A space and an apostrophe: the script and the command quote them.
  fs::path support = folder / "VESK Nimbo's support";
  fs::path settings = folder / "home" / ".claude" / "settings.json";
  fs::path log = folder / "main.log";
  fs::path events = support / "Claude Hook Events";
  core::EventLoop loop;
  int changes = 0;
  std::unique_ptr<ClaudeStatusEventObserver> observer;

  struct FakeClaudeCodeRunResult {
    int status;
    std::string output;
    friend bool operator==(const FakeClaudeCodeRunResult &, const FakeClaudeCodeRunResult &) = default;
  };

  void make(ClaudeStatusEventObserver::Replacements replacements = {}) {
    observer = std::make_unique<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{support, settings, log}, core::systemWallClock(),
        std::move(replacements),
        ClaudeStatusEventObserver::Executors{
            loop, std::make_unique<core::SerialQueue>(ClaudeStatusEventObserver::fileQueueLabel)});
    observer->setOnChange([this] { ++changes; });
  }

  // Starts and waits for the start's file work to be applied.
  void startAndSettle(bool expectLogWatched) {
    observer->start();
    ASSERT_TRUE(runLoopUntil(loop, [&] { return observer->isWatchingHookEvents(); }));
    EXPECT_EQ(observer->isWatchingMainLog(), expectLogWatched);
  }

  std::vector<FakeClaudeCodeRunResult> fire(const std::string &event, const std::string &session) {
    FakeClaudeCode claudeCode(settings);
    auto runs = claudeCode.fire(event, R"({"hook_event_name":")" + event + R"(","session_id":")" + session + "\"}");
    std::vector<FakeClaudeCodeRunResult> results;
    for (const auto &run : runs)
      results.push_back({run.status, run.output});
    return results;
  }

};

TEST_F(ClaudeObserverWatchTest, AHookEventReachesThePhasesThroughTheScriptAndTheFolderWatch) {
  make();
  startAndSettle(false);
  std::vector<ClaudeDesktopSessionRecord> records{claude::testing::claudeSessionRecord("local_a", 1'000, "cli-a")};
  observer->phases().reconcile(records);

  EXPECT_EQ(fire("UserPromptSubmit", "cli-a"), (std::vector<FakeClaudeCodeRunResult>{{0, ""}}));
  EXPECT_TRUE(runLoopUntil(loop, [&] { return observer->phases().observedPhases(records).at("local_a") == Phase::active; }));
  EXPECT_GE(changes, 1);
  EXPECT_TRUE(fs::is_empty(events)) << "the intake deletes every event file";

  EXPECT_EQ(fire("Stop", "cli-a"), (std::vector<FakeClaudeCodeRunResult>{{0, ""}}));
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    return observer->phases().observedPhases(records).at("local_a") == Phase::completedUnread;
  })) << "the watch was armed again after the first change";
}

TEST_F(ClaudeObserverWatchTest, ADeletedEventFolderComesBackPrivateAndWatched) {
  make();
  startAndSettle(false);
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "not empty");
    if (!empty)
      appendToFile(events / "note.txt", "left alone");
    fs::remove_all(events);
    ASSERT_TRUE(runLoopUntil(loop, [&] {
      return fs::is_directory(events) && observer->isWatchingHookEvents();
    }));
    EXPECT_EQ(vesk::testing::permissionBits(events), 0700u);
    // The folder is back once the change task's file work ran; its watcher
    // is replaced when the task's result is applied, before the result of
    // any work asked for later.
    bool flushed = false;
    observer->ingestHookEvents(false, [&](bool) { flushed = true; });
    ASSERT_TRUE(runLoopUntil(loop, [&] { return flushed; }));
    EXPECT_TRUE(observer->isWatchingHookEvents());

    // Watched: an event dropped into the new folder is taken in.
    std::string session = empty ? "cli-empty" : "cli-full";
    appendToFile(events / ("event.1." + session + ".json"),
                 R"({"hook_event_name":"UserPromptSubmit","session_id":")" + session + "\"}");
    EXPECT_TRUE(runLoopUntil(loop, [&] { return observer->phases().cliStates().contains(session); }));
  }
}

// The folder deleted after an intake made it and before its new watch: the
// old watch is stopped with its report of the deletion unread, so the
// intake itself sees the folder gone and has it made again.
TEST_F(ClaudeObserverWatchTest, AFolderDeletedWhileItsWatchIsReplacedIsMadeAgain) {
  // The event folder's watchers report nothing of their own (as if the
  // report were dropped); the test calls their handler for them.
  fs::path quiet = folder / "quiet";
  fs::create_directories(quiet);
  std::function<void()> reportChange;
  int folderWatches = 0;
  ClaudeStatusEventObserver::Replacements replacements;
  replacements.makeWatcher = [&](const fs::path &path, std::function<void()> handler) {
    if (path != events)
      return std::make_unique<automation::ReadOnlyFileObserver>(path, std::move(handler));
    ++folderWatches;
    reportChange = std::move(handler);
    return std::make_unique<automation::ReadOnlyFileObserver>(quiet, [] {});
  };
  make(std::move(replacements));
  startAndSettle(false);
  std::vector<ClaudeDesktopSessionRecord> records{claude::testing::claudeSessionRecord("local_a", 1'000, "cli-a")};
  observer->phases().reconcile(records);

  // The event's phase change is announced before the watch is replaced:
  // that is where the folder goes.
  bool deleted = false;
  observer->setOnChange([&] {
    if (!std::exchange(deleted, true))
      fs::remove_all(events);
  });
  appendToFile(events / "event.1.cli-a.json", R"({"hook_event_name":"UserPromptSubmit","session_id":"cli-a"})");
  const int watchesBefore = folderWatches;
  reportChange();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return folderWatches > watchesBefore; }));
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(fs::is_directory(events));
  EXPECT_EQ(vesk::testing::permissionBits(events), 0700u);
  EXPECT_TRUE(observer->isWatchingHookEvents());
  EXPECT_EQ(observer->phases().observedPhases(records).at("local_a"), Phase::active);
}

TEST_F(ClaudeObserverWatchTest, ALogCreatedAfterStartIsArmedByTheNextWatchAndRead) {
  make();
  startAndSettle(false);
  EXPECT_FALSE(observer->mainLogCursor()) << "no log: no cursor";

  appendToFile(log, "");
  observer->watchMainLog();
  EXPECT_TRUE(observer->isWatchingMainLog());
  // Without a cursor the first read starts at 0, so the first line counts.
  appendToFile(log, "2025-01-01 [info] Starting local session local_late\n");
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    auto state = observer->phases().localStates().find("local_late");
    return state != observer->phases().localStates().end() && state->second.phase == Phase::active;
  }));
  EXPECT_GE(changes, 1);

  // Armed again after the change: a later line is read too.
  appendToFile(log, "Interrupting session local_late\n");
  EXPECT_TRUE(runLoopUntil(loop, [&] { return observer->phases().localStates().at("local_late").phase == Phase::idle; }));
  EXPECT_TRUE(observer->isWatchingMainLog());
}

TEST_F(ClaudeObserverWatchTest, StopDropsTheWatchersAndAStartOnlyOnceUntilThen) {
  appendToFile(log, "");
  make();
  startAndSettle(true);
  observer->start(); // started: nothing happens
  loop.post([] {});
  EXPECT_TRUE(observer->isWatchingHookEvents());

  observer->stop();
  EXPECT_FALSE(observer->isStarted());
  EXPECT_FALSE(observer->isWatchingHookEvents());
  EXPECT_FALSE(observer->isWatchingMainLog());
  // Nothing watches now: a line is left for the next read.
  appendToFile(log, "Starting local session local_stopped\n");
  bool read = false;
  observer->readMainLog(false, [&](bool) { read = true; });
  EXPECT_TRUE(runLoopUntil(loop, [&] { return read; }));
  EXPECT_TRUE(observer->phases().localStates().contains("local_stopped"));
  EXPECT_FALSE(observer->isWatchingMainLog());

  // A start begun and stopped before its work came back arms nothing.
  observer->start();
  observer->stop();
  bool settled = false;
  observer->ingestHookEvents(false, [&](bool) { settled = true; });
  EXPECT_TRUE(runLoopUntil(loop, [&] { return settled; }));
  EXPECT_FALSE(observer->isWatchingHookEvents());
  EXPECT_FALSE(observer->isWatchingMainLog());
}

TEST_F(ClaudeObserverWatchTest, TheObserverCanGoWhileItsWorkAndWatchersAreUnderWay) {
  appendToFile(log, "");
  make();
  startAndSettle(true);
  appendToFile(log, "Starting local session local_gone\n");
  appendToFile(events / "event.1.aaaaaa.json", R"({"hook_event_name":"SessionEnd","session_id":"s"})");
  observer->readMainLog(true);
  observer.reset();
  // What was posted for it finds it gone.
  loop.postAfter(std::chrono::milliseconds(50), [this] { loop.stop(); });
  loop.run();
  EXPECT_EQ(changes, 0);
}

TEST_F(ClaudeObserverWatchTest, AFailedInstallIsLoggedAndTheStartGoesOn) {
  clients::testing::ScopedDiagnostics diagnostics(loop);
  fs::create_directories(settings.parent_path());
  appendToFile(settings, ""); // zero bytes: no JSON, never overwritten
  appendToFile(log, "");
  make();
  startAndSettle(true);
  std::vector<std::string> codes;
  EXPECT_TRUE(runLoopUntil(loop, [&] {
    codes = diagnostics.codes();
    return !codes.empty();
  }));
  EXPECT_EQ(codes, (std::vector<std::string>{"claude.status.line134.error"}));
  EXPECT_EQ(fs::file_size(settings), 0u);
  EXPECT_TRUE(fs::exists(support / claudeHookScriptName)) << "the steps before the failure keep their effect";
}

} // namespace
