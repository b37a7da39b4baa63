/*
 * Runs a real observer over logs written to a temporary home and checks which phases it reports,
 * how it reads the latest turn, and how often it walks the sessions folder or starts to follow a
 * log. A test lays out logs, builds the observer with makeObserver, then calls observe or
 * latestAssistantTurn. The work happens on the observer's serial queue, where the option hooks
 * count and the callback fills a recorder. The test thread waits for a number of reports where it
 * expects them, and syncs with the queue before it checks that nothing more came.
 */
#include "clients/codex/CodexSessionLifecycleObserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using Phase = CodexObservedPhase;

// One call of the callback, kept by value so that a whole sequence can be compared. Equality
// includes first, so a thread followed anew is told apart from a mere change of phase.
struct Report {
  std::string threadID;
  Phase phase;
  bool first = false;
  friend bool operator==(const Report &, const Report &) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The kind
// appears as its enum number and an absent turn as "-": a first active report of T1 in turn1
// starts "T1 kind 0 turn turn1".
void PrintTo(const Report &report, std::ostream *out) {
  *out << report.threadID << " kind " << static_cast<int>(report.phase.kind) << " turn "
       << report.phase.turnID.value_or("-") << " call " << report.phase.callID << (report.first ? " first" : "");
}

class CodexSessionObserverTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory home;
  // Built from home, so it must stay declared after it. The layout below home is that of
  // defaultSessionsDirectory.
  std::filesystem::path sessions = home / ".codex" / "sessions";
  // Atomic because the hook counts on the observer's queue while the test reads on its own thread.
  std::atomic<int> walks{0};
  // Counted in afterSizeTaken, which follow reaches once the log was opened, sized and read
  // backward. A log that cannot be opened leaves it unchanged.
  std::atomic<int> follows{0};
  // Guards walkEntries, which grows on the queue and is read by the test thread.
  std::mutex entriesLock;
  std::vector<std::filesystem::path> walkEntries;
  std::atomic<int> skipped{0};
  // Runs on the queue in the middle of follow. It is looked up when the hook fires, so it must be
  // set before observe is called.
  std::function<void(const std::filesystem::path &)> betweenSizeAndWatch;
  vesk::testing::Recorder<Report> reports;
  std::unique_ptr<CodexSessionLifecycleObserver> observer;
  // Copied into the options by makeObserver; a later change reaches only the next observer.
  core::WallClock wallClock = core::systemWallClock();

  void makeObserver(std::size_t maximumLineBytes = CodexSessionLogReading::defaultMaximumLineBytes) {
    CodexSessionLifecycleObserver::Options options;
    options.wallClock = wallClock;
    options.maximumLineBytes = maximumLineBytes;
    options.onWalk = [this] { ++walks; };
    options.onWalkEntry = [this](const std::filesystem::path &entry) {
      std::lock_guard lock(entriesLock);
      walkEntries.push_back(entry);
    };
    options.afterSizeTaken = [this](const std::filesystem::path &log) {
      ++follows;
      if (betweenSizeAndWatch)
        betweenSizeAndWatch(log);
    };
    options.onLineSkipped = [this](const std::string &, std::uint64_t) { ++skipped; };
    observer = std::make_unique<CodexSessionLifecycleObserver>(
        std::make_unique<core::SerialQueue>(CodexSessionLifecycleObserver::queueLabel), sessions, options);
    // Comes after the assignment because the callback goes through observer, and before any
    // observe, so the serial queue has the callback in place for the first report.
    installCallback();
  }

  void installCallback() {
    observer->setCallback([this](const std::string &id, const Phase &phase, bool first) {
      EXPECT_TRUE(observer->queue().isCurrent());
      reports.add({id, phase, first});
    });
  }

  // The name ends in "-" plus the thread id plus ".jsonl", the suffix the walk compares; for T1
  // that is "-T1.jsonl".
  std::filesystem::path log(const std::string &folder, const std::string &threadID) {
    return sessions / folder / ("rollout-2025-03-04T05-06-07-" + threadID + ".jsonl");
  }

  // Blocks the test thread until the task has ended. Must not be called on the observer's queue:
  // the task has to resume there, and the wait would hold it up.
  template <class T>
  core::TaskResult<T> run(core::Task<T> task) {
    core::SerialQueue caller("observer test caller");
    vesk::testing::Recorder<core::TaskResult<T>> results;
    core::start(caller, std::move(task), [&results](core::TaskResult<T> result) { results.add(std::move(result)); });
    EXPECT_TRUE(results.waitForCount(1));
    // The completion refers to the local recorder, so the caller queue is drained before both go
    // out of scope.
    caller.sync();
    return results.values().front();
  }

  void TearDown() override {
    // Drained while observer still points at the object: unique_ptr's reset clears the pointer
    // before it deletes, and a report running then would reach the callback with a null observer.
    // Tests that reset it themselves leave nothing to do here.
    if (observer)
      observer->queue().sync();
    observer.reset();
  }
};

TEST_F(CodexSessionObserverTest, ReportsAtOnceThenFollowsAppendedLines) {
  auto path = log("2025/03/04", "T1");
  writeText(path, joinedLines({userMessage(), taskStarted("turn1")}));
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  EXPECT_EQ(reports.values()[0], (Report{"T1", Phase::active("turn1"), true}));

  observer->observe({"T1"}); // the same set: nothing is opened or reported
  // A question and its answer in one write, with an empty line between.
  writeText(path, functionCall("request_user_input", "q1") + "\n\n" + functionOutput("q1") + "\n", true);
  // One append yields two reports, the question and then the answer; the empty line between them
  // is dropped before the parser. With the first report that makes 3.
  ASSERT_TRUE(reports.waitForCount(3));
  // Half a line reports nothing until its line feed arrives.
  std::string done = taskComplete("turn1");
  // These 20 bytes wait in the followed log's partial buffer and are joined with the rest once the
  // line feed comes.
  writeText(path, done.substr(0, 20), true);
  writeText(path, done.substr(20) + "\n", true);
  ASSERT_TRUE(reports.waitForCount(4));
  observer->queue().sync();
  EXPECT_EQ(reports.values(), (std::vector<Report>{{"T1", Phase::active("turn1"), true},
                                                   {"T1", Phase::waitingForInput("turn1", "q1"), false},
                                                   {"T1", Phase::active("turn1"), false},
                                                   {"T1", Phase::completed("turn1"), false}}));
  // The second observe found T1 already followed, so it neither walked nor opened the log.
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(follows, 1);
}

TEST_F(CodexSessionObserverTest, AThreadNamedAgainIsReadAgainAndReportedFirst) {
  auto path = log("a", "T1");
  writeText(path, joinedLines({taskStarted("turn1")}));
  writeText(log("a", "T2"), joinedLines({taskStarted("other")}));
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  // Leaving T1 out of the set ends its watch and forgets its offset and parser.
  observer->observe({"T2"});
  ASSERT_TRUE(reports.waitForCount(2));
  writeText(path, joinedLines({taskComplete()}), true); // not followed now
  observer->observe({"T2", "T1"});
  ASSERT_TRUE(reports.waitForCount(3));
  observer->queue().sync();
  // The completion written while T1 was not followed shows as a first report, since following
  // again starts with a backward reading. It carries no turn id because the line named none.
  EXPECT_EQ(reports.values(), (std::vector<Report>{{"T1", Phase::active("turn1"), true},
                                                   {"T2", Phase::active("other"), true},
                                                   {"T1", Phase::completed(std::nullopt), true}}));
  // T1, T2, then T1 again; T2 stayed in the set at the last observe and was not reopened.
  EXPECT_EQ(follows, 3);
}

TEST_F(CodexSessionObserverTest, AfterStopAllNothingIsReportedAndTheCachedLogIsUsed) {
  auto path = log("a", "T1");
  writeText(path, joinedLines({taskStarted("turn1")}));
  writeText(log("b", "T2"), joinedLines({taskStarted("other")}));
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  observer->stopAll();
  // Makes sure the watch has ended before the log grows below.
  observer->queue().sync();
  installCallback(); // a watch left running would now be heard
  writeText(path, joinedLines({functionCall("request_user_input", "q1")}), true);
  observer->observe({"T2"});
  // Waiting for T2 gives a leftover watch on T1 time to report, which would spoil the expected
  // sequence.
  ASSERT_TRUE(reports.waitForCount(2));
  observer->observe({"T2", "T1"});
  ASSERT_TRUE(reports.waitForCount(3));
  observer->queue().sync();
  EXPECT_EQ(reports.values(), (std::vector<Report>{{"T1", Phase::active("turn1"), true},
                                                   {"T2", Phase::active("other"), true},
                                                   {"T1", Phase::waitingForInput("turn1", "q1"), true}}));
  EXPECT_EQ(walks, 2); // T2 was looked for; T1 came from the cache
}

// Directory order is unspecified, so either folder may come first. The test learns from the
// recorded entries which one did and expects that log's phase.
TEST_F(CodexSessionObserverTest, UsesTheFirstLogTheWalkFinds) {
  writeText(log("one", "T1"), joinedLines({taskStarted("from-one")}));
  writeText(log("two", "T1"), joinedLines({taskStarted("from-two")}));
  // Three decoys: an entry below a hidden folder, which the walk does not enter; a name whose
  // extension is not ".jsonl"; and "xT1.jsonl", which is looked at but lacks the dash of
  // "-T1.jsonl".
  writeText(sessions / ".hidden" / "x-T1.jsonl", joinedLines({taskStarted("hidden")}));
  writeText(sessions / "x-T1.jsonl.bak", joinedLines({taskStarted("backup")}));
  writeText(sessions / "xT1.jsonl", joinedLines({taskStarted("no dash")}));
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  observer->queue().sync();
  std::lock_guard lock(entriesLock);
  std::filesystem::path first;
  for (const auto &entry : walkEntries)
    if (entry.filename() == log("one", "T1").filename()) {
      first = entry;
      break;
    }
  ASSERT_FALSE(first.empty());
  // With one id missing and one found, the walk breaks at once, so the second log is not looked
  // at.
  EXPECT_EQ(walkEntries.back(), first); // the walk ended there
  for (const auto &entry : walkEntries)
    EXPECT_EQ(entry.string().find(".hidden"), std::string::npos);
  EXPECT_EQ(reports.values()[0].phase,
            Phase::active(first.parent_path().filename() == "one" ? "from-one" : "from-two"));
}

TEST_F(CodexSessionObserverTest, AnUnreadableLogIsNotReportedAndIsLookedForAgain) {
  auto real = home / "elsewhere.jsonl";
  auto link = log("a", "T1");
  std::filesystem::create_directories(link.parent_path());
  // The link dangles at first: the walk finds its name, but opening it fails.
  std::filesystem::create_symlink(real, link);
  makeObserver();
  observer->observe({"T1"});
  observer->queue().sync();
  EXPECT_EQ(reports.count(), 0u);
  writeText(real, joinedLines({taskStarted("turn1")}));
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  EXPECT_EQ(reports.values()[0], (Report{"T1", Phase::active("turn1"), true}));
  // A failed follow erases the cached path, so the second observe has to walk again instead of
  // trusting it.
  EXPECT_EQ(walks, 2);
}

TEST_F(CodexSessionObserverTest, ALineWrittenBetweenTheSizeAndTheWatchIsReportedWithoutAnotherWrite) {
  auto path = log("a", "T1");
  writeText(path, joinedLines({taskStarted("turn1")}));
  // The append lands after the backward reading's end and before the watch opens, so no file event
  // tells of it. Only the read that follow posts after starting the watch picks it up, from the
  // offset equal to the size taken.
  betweenSizeAndWatch = [](const std::filesystem::path &log) {
    writeText(log, joinedLines({functionCall("request_user_input", "q1")}), true);
  };
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(2));
  observer->queue().sync();
  EXPECT_EQ(reports.values(), (std::vector<Report>{{"T1", Phase::active("turn1"), true},
                                                   {"T1", Phase::waitingForInput("turn1", "q1"), false}}));
}

TEST_F(CodexSessionObserverTest, LinesOverTheBoundAreSkippedBackwardAndForward) {
  auto path = log("a", "T1");
  std::string longLine = taskComplete("turn0", R"(,"filler":")" + std::string(500, 'f') + "\"");
  // The long line is the newest. Were it not skipped, the backward reading would end at its
  // completion of turn0 instead of reporting turn1 as active.
  writeText(path, joinedLines({taskStarted("turn1"), longLine}));
  makeObserver(200);
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  EXPECT_EQ(reports.values()[0], (Report{"T1", Phase::active("turn1"), true}));
  // A long line in pieces, then a short one: only the short one counts.
  writeText(path, longLine.substr(0, 150), true);
  // Read write by write, 150 bytes are held, then 150 + 150 = 300 exceeds the bound of 200: the
  // held bytes are dropped and the skip is recorded. The rest is discarded up to its line feed.
  writeText(path, longLine.substr(150, 150), true);
  writeText(path, longLine.substr(300) + "\n" + functionCall("request_user_input", "q1") + "\n", true);
  ASSERT_TRUE(reports.waitForCount(2));
  observer->queue().sync();
  EXPECT_EQ(reports.values()[1], (Report{"T1", Phase::waitingForInput("turn1", "q1"), false}));
  EXPECT_EQ(reports.count(), 2u);
  // One skip from the backward reading and one from the tail; the further pieces of the same line
  // do not count again.
  EXPECT_EQ(skipped, 2);
}

TEST_F(CodexSessionObserverTest, ALogThatIsAFIFOOrADeviceIsNeitherFollowedNorReadAndNeverHoldsTheQueue) {
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &log)> make;
  };
  // A plain open of a FIFO for reading waits for a writer, and /dev/zero has no end, so either
  // could hold the queue for good. The folder is matched as a log too, because the walk tests the
  // name of directories as well.
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path &log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path &log) { std::filesystem::create_symlink("/dev/zero", log); }},
      {"a folder", [](const std::filesystem::path &log) { std::filesystem::create_directories(log); }},
  };
  makeObserver();
  int index = 0;
  for (const auto &c : cases) {
    std::string thread = "T" + std::to_string(++index);
    auto path = log("a", thread);
    std::filesystem::create_directories(path.parent_path());
    c.make(path);
    observer->observe({thread});
    // The preview is read on the same queue, after the follow.
    auto turn = run(observer->latestAssistantTurn(thread));
    // The outer result says the task ran to its end, the inner one whether the log could be read.
    // Here the first succeeds and the second fails.
    ASSERT_TRUE(turn) << c.name;
    ASSERT_FALSE(*turn) << c.name;
    EXPECT_EQ(turn->error().kind, CodexSessionLogFailure::openFailed) << c.name;
    EXPECT_EQ(reports.count(), 0u) << c.name;
  }
  // Opening fails before follow reaches the hook that counts.
  EXPECT_EQ(follows, 0);
}

TEST_F(CodexSessionObserverTest, AFollowedLogReplacedByAFIFOIsNotReadAndTheQueueStaysFree) {
  auto path = log("a", "T1");
  writeText(path, joinedLines({taskStarted("turn1")}));
  makeObserver();
  observer->observe({"T1"});
  ASSERT_TRUE(reports.waitForCount(1));
  observer->queue().sync();
  // The watch follows the file it found; its path now names a FIFO, which
  // nobody will ever write.
  auto moved = home / "moved.jsonl";
  std::filesystem::rename(path, moved);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Wakes T1's watch through the moved file, but the tail opens the log by its path and so meets
  // the FIFO.
  writeText(moved, joinedLines({functionCall("request_user_input", "q1")}), true);
  writeText(log("b", "T2"), joinedLines({taskStarted("turn2")}));
  observer->observe({"T1", "T2"});
  ASSERT_TRUE(reports.waitForCount(2)) << "the queue went on to the next log";
  auto turn = run(observer->latestAssistantTurn("T1"));
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn);
  // T2 being the second report also shows that the line appended to the moved file was not
  // reported for T1.
  EXPECT_EQ(reports.values()[1], (Report{"T2", Phase::active("turn2"), true}));
}

TEST_F(CodexSessionObserverTest, ReadsTheLatestAssistantTurnOnItsQueue) {
  writeText(log("a", "T1"), joinedLines({taskStarted("turn1"), assistantMessage("final_answer", outputText("Done."))}));
  makeObserver();
  auto turn = run(observer->latestAssistantTurn("T1"));
  ASSERT_TRUE(turn);
  ASSERT_TRUE(*turn);
  // Three layers: the task finished, the log was read, and a turn was found in it. For "nobody"
  // below, the first two hold and the third is empty: having no log is not an error.
  ASSERT_TRUE(**turn);
  EXPECT_EQ((**turn)->text, std::optional<std::string>("Done."));
  auto none = run(observer->latestAssistantTurn("nobody"));
  ASSERT_TRUE(none);
  ASSERT_TRUE(*none);
  EXPECT_FALSE(**none);
  // The log of T1 is cached after the first walk, but "nobody" is unknown and needs a second.
  EXPECT_EQ(walks, 2);
}


// A walk that found no log for a thread is not repeated at the next
// observe while no folder of the sessions tree changed; however the log
// then comes, it is found at the next one.
TEST_F(CodexSessionObserverTest, AThreadWithoutALogIsLookedForAgainOnlyOnceAFolderChanged) {
  struct Case {
    const char *name;
    std::function<void()> bringLog;
  };
  const std::string line = joinedLines({taskStarted("late")});
  // Each way moves the stamp of a folder the walk entered. For a new day's folder that is its
  // parent, since the new folder itself was not in the list.
  const Case cases[] = {
      {"written into an existing folder", [&] { writeText(log("2025/03/04", "T9"), line); }},
      {"written into a new day's folder", [&] { writeText(log("2025/03/05", "T9"), line); }},
      {"renamed in from a hidden name",
       [&] {
         writeText(sessions / "2025/03/04/.partial", line);
         std::filesystem::rename(sessions / "2025/03/04/.partial", log("2025/03/04", "T9"));
       }},
  };
  // At rest: a clock far past every change time.
  core::ManualClock later(core::dateFromSecondsSince1970(4'000'000'000.0));
  wallClock = later.wallClock();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the T9 log of the previous case, so that the walk misses it again.
    std::filesystem::remove_all(sessions);
    writeText(log("2025/03/04", "T1"), joinedLines({taskStarted("turn1")}));
    reports.clear();
    walks = 0;
    makeObserver();
    observer->observe({"T1", "T9"});
    observer->observe({"T1", "T9"});
    observer->observe({"T9", "T1"});
    observer->queue().sync();
    // The first walk found T1 and remembered T9 as missed. The next two calls look only for T9 and
    // find the folder stamps unchanged.
    EXPECT_EQ(walks, 1);
    c.bringLog();
    observer->observe({"T1", "T9"});
    ASSERT_TRUE(reports.waitForCount(2));
    EXPECT_EQ(reports.values()[1], (Report{"T9", Phase::active("late"), true}));
    EXPECT_EQ(walks, 2);
    observer->queue().sync();
    observer.reset();
  }

  // A tree that changed just before the walk is walked again every time.
  wallClock = core::systemWallClock();
  walks = 0;
  makeObserver();
  observer->observe({"T7"});
  observer->observe({"T7"});
  observer->queue().sync();
  // With the real clock the fresh folders do not count as settled, so the miss is not remembered
  // and both calls walk.
  EXPECT_EQ(walks, 2);
}

// The latest turn is kept with its log's stamp; each way the log changes
// shows in the next reading.
TEST_F(CodexSessionObserverTest, TheLatestTurnFollowsEveryChangeOfTheLog) {
  const std::string first =
      joinedLines({taskStarted("turn1"), assistantMessage("final_answer", outputText("AAAA"))});
  // As long as the first text, so writing it over the file from the start changes neither the size
  // nor leaves old bytes behind.
  const std::string sameSize =
      joinedLines({taskStarted("turn1"), assistantMessage("final_answer", outputText("BBBB"))});
  const std::string grown =
      first + joinedLines({taskStarted("turn2"), assistantMessage("final_answer", outputText("CCCC"))});
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &)> change;
    const char *expected;
  };
  const Case cases[] = {
      {"appended to", [&](const std::filesystem::path &path) { writeText(path, grown.substr(first.size()), true); },
       "CCCC"},
      {"rewritten in place with the same size within one clock tick",
       [&](const std::filesystem::path &path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, sameSize.data(), sameSize.size(), 0), static_cast<ssize_t>(sameSize.size()));
         ::close(fd);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         // Puts the old modification time back, so size and that time both look untouched. What is
         // left to reveal the rewrite is the change time, or the kept turn being unsettled, which
         // makes latestTurn read again.
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "BBBB"},
      {"replaced by a rename",
       [&](const std::filesystem::path &path) {
         // Written outside the sessions folder, then renamed over the log, so the path names a
         // different file at once.
         writeText(home / "replacement", grown);
         std::filesystem::rename(home / "replacement", path);
       },
       "CCCC"},
  };
  // Gives "none" when the reading failed or found no turn, and "-" for a turn without text, so a
  // mismatch tells which happened.
  auto textOf = [this](const std::string &thread) {
    auto turn = run(observer->latestAssistantTurn(thread));
    return turn && *turn && **turn ? (**turn)->text.value_or("-") : std::string("none");
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = log("a", "T1");
    // Writes the starting text again, undoing the previous case; the new observer starts with no
    // kept turns.
    writeText(path, first);
    makeObserver();
    EXPECT_EQ(textOf("T1"), "AAAA");
    // Asked twice so that a kept turn, where there is one, must give the same answer as the
    // reading before it.
    EXPECT_EQ(textOf("T1"), "AAAA");
    c.change(path);
    EXPECT_EQ(textOf("T1"), c.expected);
    observer->queue().sync();
    observer.reset();
  }
}

} // namespace
