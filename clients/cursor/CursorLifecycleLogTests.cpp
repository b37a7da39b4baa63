/*
 * Checks how wakelock lines in renderer logs become a set of running composers and their run
 * timings. The tests climb the layers: a line is parsed into an event, a tracker pairs
 * acquisitions with releases by wakelock id, an observer finds the log files and keeps an offset
 * and a tracker for each, and a queued wrapper runs that observer on a serial queue. Tests that
 * need a certain time zone or fewer privileges start themselves again in a child process, and an
 * environment variable tells the child to run the body.
 */
#include "clients/cursor/CursorLifecycleLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "automation/testing/PumpedExecutor.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "test_support/ChildTestRun.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using namespace cursor::testing;
using Kind = CursorLifecycleEvent::Kind;

// Both are well-formed UUIDs, because the parser rejects a line whose composer is not one; the
// parsing table derives its malformed composers from this value.
constexpr const char *composerA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char *composerB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// 2025-04-05 00:00:00 UTC.
constexpr double dayStart = 1'743'811'200.0;

// Seconds east of UTC of the zone a child runs in; 0 in the parent, which
// runs the tables only through its children.
double zoneOffset() {
  // The offset is subtracted from local seconds to reach UTC. With 50400, 10:00:00.250 becomes
  // dayStart + 36000.25 - 50400, which is 20:00:00.250 UTC on 4 April; with -32400 the same text
  // means 19:00:00.250 UTC on 5 April.
  const char *offset = std::getenv("VESK_CURSOR_LOG_OFFSET");
  return offset ? std::atof(offset) : 0.0;
}

// "2025-04-05 hh:mm:ss.SSS" local time, as a date.
core::Date localTime(double secondsOfDay) { return core::dateFromSecondsSince1970(dayStart + secondsOfDay - zoneOffset()); }

// Runs one test in two processes, each given its zone through TZ in its environment. A zone on
// either side of UTC exposes both a flipped sign and a time wrongly read as UTC. The name is a
// plain string in Suite.Test form, so it has to be changed along with the test it names.
void runInZones(const char *testName) {
  // Kiritimati is 14 hours east of UTC; Adak 9 hours west in April.
  vesk::testing::expectTestPassesInChild("TZ=Pacific/Kiritimati VESK_CURSOR_LOG_OFFSET=50400", testName);
  // The offset has to match what the zone observes on the test's date: Adak is on daylight time in
  // April, so it is -9 * 3600 = -32400, where winter time would need -36000.
  vesk::testing::expectTestPassesInChild("TZ=America/Adak VESK_CURSOR_LOG_OFFSET=-32400", testName);
}

// Looks at whether the variable is present, not at its value, so an offset of 0 would still count
// as a child.
bool inChild() { return std::getenv("VESK_CURSOR_LOG_OFFSET") != nullptr; }

TEST(CursorLifecycleLine, ReadsAgentLoopWakelocksWithTheirLocalTimes) {
  // The parent only starts the children and returns; each child finds the variable set and goes on
  // to the tables. Without this check every child would start children of its own without end.
  if (!inChild())
    return runInZones("CursorLifecycleLine.ReadsAgentLoopWakelocksWithTheirLocalTimes");
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    const char *name;
    std::string line;
    // nullopt means that the parser must reject the whole line. That differs from an event whose
    // date is nullopt, which is a valid wakelock line without a readable time.
    std::optional<CursorLifecycleEvent> event;
  };
  // Accepted lines come first, then rejected ones, which mostly differ from an accepted line in a
  // single respect. The malformed composer, for instance, has 10 digits in its last group instead
  // of 12, and the braced one is a valid UUID with two characters too many.
  const Case cases[] = {
      {"acquired", wakelockAcquiredLine("2025-04-05 10:00:00.250", "7", composerA),
       CursorLifecycleEvent{Kind::acquired, "7", composerA, localTime(36'000.25)}},
      {"released", wakelockReleasedLine("2025-04-05 10:00:09.000", "7", composerA),
       CursorLifecycleEvent{Kind::released, "7", composerA, localTime(36'009.0)}},
      {"upper-case composer kept as written", wakelockAcquiredLine("2025-04-05 10:00:00.250", "8", upper),
       CursorLifecycleEvent{Kind::acquired, "8", upper, localTime(36'000.25)}},
      {"time to the second", wakelockAcquiredLine("2025-04-05 10:00:01", "9", composerA),
       CursorLifecycleEvent{Kind::acquired, "9", composerA, localTime(36'001.0)}},
      {"no time", wakelockAcquiredLine("[main]", "9", composerA),
       CursorLifecycleEvent{Kind::acquired, "9", composerA, std::nullopt}},
      {"tab ends the id", "[ComposerWakelockManager] Acquired wakelock id=12\treason=\"agent-loop\" composerId=" +
                              std::string(composerA),
       CursorLifecycleEvent{Kind::acquired, "12", composerA, std::nullopt}},
      {"another acquisition reason", wakelockAcquiredLine("2025-04-05 10:00:00.250", "7", composerA, "indexing"),
       std::nullopt},
      {"a release with the agent-loop marker", wakelockReleasedLine("2025-04-05 10:00:00.250", "7", composerA, "agent-loop"),
       std::nullopt},
      {"composer not a UUID", wakelockAcquiredLine("2025-04-05 10:00:00.250", "7", "0f8fad5b-d9cb-469f-a165-7086772895"),
       std::nullopt},
      {"composer with a brace", wakelockAcquiredLine("2025-04-05 10:00:00.250", "7", "{" + std::string(composerA) + "}"),
       std::nullopt},
      {"empty wakelock id", wakelockAcquiredLine("2025-04-05 10:00:00.250", "", composerA), std::nullopt},
      {"only composerId= holds id", "[ComposerWakelockManager] Acquired wakelock reason=\"agent-loop\" composerId=" +
                                        std::string(composerA),
       std::nullopt},
      {"another component", "2025-04-05 10:00:00.250 [WakelockManager] Acquired wakelock id=7 reason=\"agent-loop\" "
                            "composerId=" + std::string(composerA),
       std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(parseCursorLifecycleLine(entry.line), entry.event);
  }

  struct Time {
    std::string line;
    std::optional<core::Date> date;
  };
  // A time needs the full 19 characters of "2025-04-05 10:00:00"; the fraction is optional and
  // text may follow. A "T" between date and time is refused, and 30 February gives no date instead
  // of rolling over into March.
  const Time times[] = {
      {"2025-04-05 10:00:00.250 rest", localTime(36'000.25)},
      {"2025-04-05 10:00:00 rest", localTime(36'000.0)},
      {"2025-04-05 10:00:00", localTime(36'000.0)},
      {"2025-04-05 10:00:0", std::nullopt}, // 18 characters
      {"2025-04-05T10:00:00.250", std::nullopt},
      {"2025-02-30 10:00:00.250", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &entry : times)
    EXPECT_EQ(cursorLogLineTimestamp(entry.line), entry.date) << entry.line;
}

TEST(CursorLifecycleTracker, OverlappingWakelocksMakeOneRunAndUnknownReleasesChangeNothing) {
  if (!inChild())
    return runInZones("CursorLifecycleTracker.OverlappingWakelocksMakeOneRunAndUnknownReleasesChangeNothing");
  CursorLifecycleTracker tracker;
  tracker.apply(wakelockAcquiredLine("2025-04-05 10:00:01.000", "A", composerA));
  tracker.apply(wakelockAcquiredLine("2025-04-05 10:00:02.000", "B", composerA));
  tracker.apply(wakelockReleasedLine("2025-04-05 10:00:03.000", "A", composerA));
  // B still holds the composer, so releasing A at 10:00:03 leaves one claim, and the run keeps the
  // start of the first acquisition, 10:00:01, with no end.
  EXPECT_EQ(tracker.claims.size(), 1U);
  EXPECT_EQ(tracker.latestTimingByComposerID.at(composerA), (CursorRunTiming{localTime(36'001), std::nullopt}));
  // A release of a wakelock never acquired here, even naming the composer.
  tracker.apply(wakelockReleasedLine("2025-04-05 10:00:03.500", "C", composerA));
  EXPECT_EQ(tracker.claims.size(), 1U);
  // The release's own composer id is not used: the claim's is.
  tracker.apply(wakelockReleasedLine("2025-04-05 10:00:04.000", "B", composerB));
  EXPECT_TRUE(tracker.claims.empty());
  // The run lasts from the first acquisition to the last release, 10:00:01 to 10:00:04, although
  // neither wakelock was held for all of it.
  EXPECT_EQ(tracker.latestTimingByComposerID.at(composerA), (CursorRunTiming{localTime(36'001), localTime(36'004)}));
  EXPECT_FALSE(tracker.latestTimingByComposerID.contains(composerB));

  // Acquired again: a new run with no end.
  tracker.apply(wakelockAcquiredLine("2025-04-05 10:00:05.000", "D", composerA));
  EXPECT_EQ(tracker.latestTimingByComposerID.at(composerA), (CursorRunTiming{localTime(36'005), std::nullopt}));
  EXPECT_EQ(tracker.claims.at("D").composerID, composerA);

  // Without dates a claim opens and closes but no timing changes.
  CursorLifecycleTracker undated;
  // "[main]" stands where the time would be, so the line parses to an event without a date.
  undated.apply(wakelockAcquiredLine("[main]", "E", composerB));
  EXPECT_EQ(undated.claims.size(), 1U);
  undated.apply(wakelockReleasedLine("2025-04-05 10:00:06.000", "E", composerB));
  EXPECT_TRUE(undated.claims.empty());
  // The release does have a time, but an end without a known start makes no timing.
  EXPECT_TRUE(undated.latestTimingByComposerID.empty());
}

// The argument says whether the task is running. True returns either timing as it is; false
// returns one only if it has an end, so a run left open by a task that is not running is not
// shown.
TEST(CursorRunTiming, APreviewShowsARunningTasksTimingAndOnlyFinishedRunsOfOthers) {
  CursorRunTiming open{core::dateFromSecondsSince1970(10), std::nullopt};
  CursorRunTiming closed{core::dateFromSecondsSince1970(10), core::dateFromSecondsSince1970(20)};
  EXPECT_EQ(open.displayTiming(true), open);
  EXPECT_EQ(closed.displayTiming(true), closed);
  EXPECT_EQ(open.displayTiming(false), std::nullopt);
  EXPECT_EQ(closed.displayTiming(false), closed);
}

class CursorLogObserverTest : public ::testing::Test {
protected:
  // Has to stay declared before home, which is initialised from its path; members are constructed
  // in declaration order.
  vesk::testing::TemporaryDirectory directory;
  CursorHome home{directory.path()};
};

TEST_F(CursorLogObserverTest, FollowsTheNewestLogFolderThatHoldsRendererLogs) {
  auto older = home.rendererLog("20250404T090000");
  appendToFile(older, wakelockAcquiredLine("2025-04-04 09:00:00.000", "1", composerA));
  auto newer = home.logsRoot() / "20250405T090000";
  std::filesystem::create_directories(newer / "window1");
  // Names that are not exactly "renderer.log", and hidden entries, are not followed.
  appendToFile(newer / "window1" / "renderer.log1", wakelockAcquiredLine("2025-04-05 09:00:00.000", "2", composerB));
  appendToFile(newer / "window1" / "Renderer.log", wakelockAcquiredLine("2025-04-05 09:00:00.000", "2", composerB));
  appendToFile(newer / ".hidden" / "renderer.log", wakelockAcquiredLine("2025-04-05 09:00:00.000", "2", composerB));
  appendToFile(home.logsRoot() / ".zzz" / "renderer.log", wakelockAcquiredLine("2025-04-05 09:00:00.000", "2", composerB));
  // A link to a folder of logs is not followed either.
  std::filesystem::create_directory_symlink(older.parent_path().parent_path(), home.logsRoot() / "20250406T090000");

  // The 20250405 folder exists but holds no file that qualifies, so the choice falls back to the
  // folder before it.
  CursorLifecycleLogObserver observer(home.logsRoot());
  EXPECT_EQ(observer.rendererLogFiles(), std::vector{older});
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});

  // Once the newest folder holds a renderer log, only its logs are followed,
  // and the older file's offset, tracker and timings go.
  auto current = newer / "window2" / "renderer.log";
  appendToFile(current, wakelockAcquiredLine("2025-04-05 09:00:00.000", "2", composerB));
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerB});
  EXPECT_EQ(observer.offsets().size(), 1U);
  EXPECT_EQ(observer.trackers().size(), 1U);
  EXPECT_FALSE(observer.latestTimingByComposerID().contains(composerA));

  observer.reset();
  EXPECT_TRUE(observer.offsets().empty());
  EXPECT_TRUE(observer.latestTimingByComposerID().empty());
  // A logs root that does not exist gives an empty result, not an error.
  EXPECT_TRUE(CursorLifecycleLogObserver(directory / "absent").poll().empty());
}

// Root lists any folder: the child that runs the walk gives up the two
// capabilities that let it, in all its sets, so it meets a mode-000 folder
// as any user does.
bool dropFileReadCapabilities() {
  // A pid of 0 means the calling thread. Version 3 of the interface spreads the capability bits
  // over two 32-bit words, hence the array below.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // The current sets are read first because capset replaces all of them; starting from zeros would
  // drop every other capability too.
  if (::syscall(SYS_capget, &header, data) != 0)
    return false;
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // A capability's number picks its word and its bit: CAP_DAC_READ_SEARCH is 2, so it is bit 2,
    // mask 0x4, of word 0.
    auto bit = static_cast<std::uint32_t>(1u << (capability % 32));
    auto &word = data[capability / 32];
    word.effective &= ~bit;
    // A bit cleared from the permitted set cannot be raised again by this process, which is why
    // this runs in a child and not in the process shared with other tests.
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(CursorLogObserverTest, AnUnreadableFolderIsPassedOverAndTheWalkGoesOn) {
  if (!std::getenv("VESK_CURSOR_WALK_UNPRIVILEGED"))
    return vesk::testing::expectTestPassesInChild(
        "VESK_CURSOR_WALK_UNPRIVILEGED=1", "CursorLogObserverTest.AnUnreadableFolderIsPassedOverAndTheWalkGoesOn");
  ASSERT_TRUE(dropFileReadCapabilities());
  // Every other window's folder locked: whatever order the file system
  // lists them in, a walk that stopped at the first would miss some of the
  // others' logs.
  auto launch = home.logsRoot() / "20250405T090000";
  std::vector<std::filesystem::path> locked;
  std::vector<std::filesystem::path> readable;
  // Windows 1, 3, 5 and 7 name composerA and get locked; 2, 4, 6 and 8 name composerB and stay
  // readable. The eighth log lies one folder deeper, so the walk must also descend. The observer's
  // list is compared in this order, and single digits keep the order of names and numbers the
  // same, whereas "window10" would sort before "window2".
  for (int window = 1; window <= 8; ++window) {
    auto folder = launch / ("window" + std::to_string(window));
    auto log = window == 8 ? folder / "nested" / "renderer.log" : folder / "renderer.log";
    appendToFile(log, wakelockAcquiredLine("2025-04-05 09:00:00.000", std::to_string(window),
                                           window % 2 == 1 ? composerA : composerB));
    (window % 2 == 1 ? locked : readable).push_back(log);
  }
  for (auto &log : locked) {
    // From here on the list holds the folders instead of the logs, which is what the final loop
    // needs to restore their permissions.
    log = log.parent_path();
    std::filesystem::permissions(log, std::filesystem::perms::none);
  }
  std::error_code error;
  // Confirms the precondition: if this process could still list the folder, the checks below would
  // say nothing about unreadable ones.
  std::filesystem::directory_iterator listing(locked.front(), error);
  ASSERT_TRUE(error) << "the folder must be unreadable to this process";

  CursorLifecycleLogObserver observer(home.logsRoot());
  EXPECT_EQ(observer.rendererLogFiles(), readable);
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerB});
  for (const auto &folder : locked)
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all); // for the folders' removal
}

TEST_F(CursorLogObserverTest, ReadsAppendsBetweenPollsAndOnlyCompleteLines) {
  auto log = home.rendererLog("20250405T090000");
  appendToFile(log, wakelockAcquiredLine("2025-04-05 09:00:00.000", "1", composerA));
  CursorLifecycleLogObserver observer(home.logsRoot());
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});

  // Half a line waits for its end.
  auto release = wakelockReleasedLine("2025-04-05 09:00:05.000", "1", composerA);
  // The first 40 characters carry no line feed, so the release does not count yet and the composer
  // is still running.
  appendToFile(log, release.substr(0, 40));
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});
  appendToFile(log, release.substr(40));
  EXPECT_TRUE(observer.poll().empty());
  ASSERT_TRUE(observer.latestTimingByComposerID().contains(composerA));
  EXPECT_TRUE(observer.latestTimingByComposerID().at(composerA).completedAt);
  // Once both halves are consumed the offset stands at the end of the file, with no bytes left
  // over or counted twice.
  EXPECT_EQ(observer.offsets().at(log), std::filesystem::file_size(log));
}

TEST_F(CursorLogObserverTest, MergesTheFilesTimingsOpenFirstThenTheLaterReference) {
  auto first = home.logsRoot() / "20250405T090000" / "window1" / "renderer.log";
  auto second = home.logsRoot() / "20250405T090000" / "window2" / "renderer.log";
  // Composer A: closed late in one window, open early in the other: open wins.
  appendToFile(first, wakelockAcquiredLine("2025-04-05 09:00:00.000", "1", composerA) +
                          wakelockReleasedLine("2025-04-05 11:00:00.000", "1", composerA));
  appendToFile(second, wakelockAcquiredLine("2025-04-05 08:00:00.000", "2", composerA));
  // Composer B: closed in both, the later end wins whatever the starts.
  appendToFile(first, wakelockAcquiredLine("2025-04-05 08:00:00.000", "3", composerB) +
                          wakelockReleasedLine("2025-04-05 10:30:00.000", "3", composerB));
  appendToFile(second, wakelockAcquiredLine("2025-04-05 10:00:00.000", "4", composerB) +
                           wakelockReleasedLine("2025-04-05 10:10:00.000", "4", composerB));
  CursorLifecycleLogObserver observer(home.logsRoot());
  // Only composerA has a wakelock still held in some file; both of composerB's are released.
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});
  const auto &timings = observer.latestTimingByComposerID();
  EXPECT_FALSE(timings.at(composerA).completedAt);
  auto b = timings.at(composerB);
  ASSERT_TRUE(b.completedAt);
  // The first window's run wins: 08:00 to 10:30 is 2.5 hours. Choosing by the later start would
  // pick 10:00 to 10:10 and give 600 seconds.
  EXPECT_EQ(*b.completedAt - b.startedAt, core::Seconds(2.5 * 3600));
}

TEST_F(CursorLogObserverTest, AFileThatShrankIsReadAgainWithAFreshTracker) {
  auto log = home.rendererLog("20250405T090000");
  appendToFile(log, wakelockAcquiredLine("2025-04-05 09:00:00.000", "1", composerA) +
                        wakelockAcquiredLine("2025-04-05 09:00:01.000", "2", composerB));
  CursorLifecycleLogObserver observer(home.logsRoot());
  EXPECT_EQ(observer.poll(), (std::set<std::string>{composerA, composerB}));
  // One line replaces two, so the file is now shorter than the stored offset. Keeping the old
  // tracker would leave wakelock 1 held and composerA running for good.
  writeWholeFile(log, wakelockAcquiredLine("2025-04-05 09:10:00.000", "3", composerB));
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerB});
  EXPECT_FALSE(observer.latestTimingByComposerID().contains(composerA));
  // A vanished file drops its offset and, no longer listed, its tracker.
  std::filesystem::remove(log);
  EXPECT_TRUE(observer.poll().empty());
  EXPECT_TRUE(observer.trackers().empty());
}

// Builds whole lines that carry no wakelock event, at least the size asked for. A line is 85
// bytes, so 200'000 gives 2353 lines, or 200'005 bytes; the text always ends with a line feed, so
// what follows starts on a line of its own.
std::string filler(std::size_t bytes) {
  std::string line = "2025-04-05 08:00:00.000 [info] [ExtensionHost] a line of other work that keeps going\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes)
    text += line;
  return text;
}

TEST_F(CursorLogObserverTest, LargeLogsAreCaughtUpNotSkipped) {
  auto log = home.rendererLog("20250405T090000");
  // 3 MiB before the first poll: its last wakelock lines are seen at once.
  appendToFile(log, wakelockAcquiredLine("2025-04-05 08:00:00.000", "1", composerB) + filler(3 << 20) +
                        wakelockReleasedLine("2025-04-05 09:00:00.000", "1", composerB) +
                        wakelockAcquiredLine("2025-04-05 09:00:01.000", "2", composerA));
  CursorLifecycleLogObserver observer(home.logsRoot());
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});
  ASSERT_TRUE(observer.latestTimingByComposerID().contains(composerB));
  // The hour from 08:00 to 09:00 can only come out if the acquisition ahead of the 3 MiB was read
  // too, not just the end of the file.
  EXPECT_EQ(*observer.latestTimingByComposerID().at(composerB).completedAt -
                observer.latestTimingByComposerID().at(composerB).startedAt,
            core::Seconds(3600));

  // 1.5 MiB appended between two polls is read whole.
  appendToFile(log, filler(3 << 19) + wakelockReleasedLine("2025-04-05 09:30:00.000", "2", composerA) +
                        wakelockAcquiredLine("2025-04-05 09:30:01.000", "3", composerB));
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerB});
  EXPECT_EQ(observer.offsets().at(log), std::filesystem::file_size(log));

  // A 2 MiB line without a line feed is passed over; the lines after it count.
  appendToFile(log, std::string(2 << 20, 'x') + " [ComposerWakelockManager]\n" +
                        wakelockReleasedLine("2025-04-05 09:40:00.000", "3", composerB));
  EXPECT_TRUE(observer.poll().empty());
  EXPECT_EQ(observer.offsets().at(log), std::filesystem::file_size(log));
}

TEST_F(CursorLogObserverTest, AFirstReadOfALogPastItsWindowStartsAtALineInsideIt) {
  auto log = home.rendererLog("20250405T090000");
  // The acquisition lies before the window and is never seen; reading starts
  // at the first whole line inside the window.
  appendToFile(log, wakelockAcquiredLine("2025-04-05 08:00:00.000", "1", composerB) + filler(200'000) +
                        wakelockAcquiredLine("2025-04-05 09:00:01.000", "2", composerA));
  // The window is 65'536 bytes, so a first read of this file of over 200'000 bytes begins well
  // after composerB's acquisition and most likely in the middle of a filler line.
  CursorLifecycleLogObserver observer(home.logsRoot(), CursorLifecycleLogOptions{65'536});
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerA});
  EXPECT_FALSE(observer.latestTimingByComposerID().contains(composerB));

  // Shrunk and past the window again: read from a line inside it, afresh.
  writeWholeFile(log, filler(100'000) + wakelockAcquiredLine("2025-04-05 09:10:00.000", "3", composerB));
  EXPECT_EQ(observer.poll(), std::set<std::string>{composerB});
}

TEST_F(CursorLogObserverTest, TheQueuedObserverReadsOnItsQueueAndAnswersWhereItWasAwaited) {
  appendToFile(home.rendererLog("20250405T090000"), wakelockAcquiredLine("2025-04-05 09:00:00.000", "1", composerA));
  automation::testing::PumpedExecutor main;
  QueuedCursorLifecycleLogObserver observer(
      std::make_unique<core::SerialQueue>(QueuedCursorLifecycleLogObserver::queueLabel), home.logsRoot());
  std::optional<core::TaskResult<CursorLifecyclePoll>> result;
  bool resumedOnMain = false;
  // The lambda captures nothing and takes what it needs as reference parameters, which the
  // coroutine keeps in its frame; the objects referred to have to outlive it, and they do because
  // the test pumps until the result arrives.
  auto poll = [](QueuedCursorLifecycleLogObserver &queued, automation::testing::PumpedExecutor &executor,
                 bool &onMain) -> core::Task<CursorLifecyclePoll> {
    auto found = co_await queued.poll();
    // Evaluated after the await, so it records where the coroutine was resumed, not where it
    // began.
    onMain = executor.isCurrent();
    // A failed poll turns into an empty one, which the comparison of running composers below then
    // reports.
    co_return found ? std::move(*found) : CursorLifecyclePoll{};
  };
  core::start(main, poll(observer, main, resumedOnMain), [&](core::TaskResult<CursorLifecyclePoll> done) {
    result = std::move(done);
  });
  // The coroutine resumes on this executor, so the test has to pump it; merely blocking here would
  // keep the result from ever arriving.
  ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  EXPECT_TRUE(resumedOnMain);
  EXPECT_EQ((*result)->runningComposerIDs, std::set<std::string>{composerA});
  EXPECT_TRUE((*result)->latestTimingByComposerID.contains(composerA));
}

} // namespace
} // namespace vesk::clients
