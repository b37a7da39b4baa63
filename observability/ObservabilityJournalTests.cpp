/*
 * Exercises the diagnostics journal on real files in temporary folders, from loading and pruning
 * to trimming, writing, deleting and the writer's queue. Events are made at known distances from
 * one fixed instant, put on disk as raw text or through the journal, and compared with what comes
 * back. Since each event carries a random id and equality covers it, a comparison shows exactly
 * which events were kept and in what order. The size, location and writer tests do without the
 * shared fixture.
 */
#include "observability/ObservabilityJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/JsonCoding.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

using namespace vesk::observability;
namespace core = vesk::core;
namespace json = vesk::json;
namespace platform = vesk::platform;

namespace {

const core::Date now = core::dateFromSecondsSince1970(1'767'225'600);
constexpr double day = 86'400;

// The random id keeps two events of the same date unequal, so an event must be held in a variable
// if it is to be compared later.
ObservabilityEvent eventAt(core::Date date,
                           ObservabilityEventName name = ObservabilityEventName::commandReceived) {
  return ObservabilityEvent(
      core::Uuid::random(), date, ObservabilityRole::host, ObservabilitySeverity::info,
      ObservabilityDomain::codex, name, ObservabilityTraceContext::newTrace("codex", "acrylic0"),
      ObservabilityStage::host, ObservabilityOutcome::started, ObservabilityTechnique::network);
}

// Builds the expected line with the JSON encoder instead of encodeLine, so that the journal's
// format is checked against something made apart from it.
std::string line(const ObservabilityEvent &event) {
  return json::encode(event, json::Style::plain).value() + "\n";
}

// Goes round the journal to put damaged or oversized text on disk. The temporary stream closes at
// the end of the statement, so the text is in the file before load opens it. The folder must exist
// already, which SetUp sees to.
void writeText(const std::filesystem::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

class JournalTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  std::filesystem::path file = folder / "VESK Nimbo" / "Diagnostics" / "host.jsonl";
  ObservabilityJournal journal{file, ObservabilityJournalConfiguration{}};

  void SetUp() override { std::filesystem::create_directories(file.parent_path()); }
};

TEST_F(JournalTest, LoadingAMissingFileGivesNoEvents) {
  EXPECT_TRUE(journal.load(now).empty());
  ObservabilityJournal nowhere(std::nullopt, ObservabilityJournalConfiguration{});
  EXPECT_TRUE(nowhere.load(now).empty());
}

TEST_F(JournalTest, LoadingSkipsDamagedAndBlankLinesAndEventsBeyondTheRetentionInterval) {
  auto first = eventAt(now - core::Seconds(60));
  auto third = eventAt(now - core::Seconds(1));
  auto eightDaysOld = eventAt(now - core::Seconds(8 * day));
  // Ten characters go from the middle while the line feed stays, so the extra one added below
  // leaves a blank line after the damaged one.
  auto damaged = line(eventAt(now));
  damaged.erase(damaged.size() / 2, 10);
  writeText(file, line(eightDaysOld) + line(first) + damaged + "\n" + "not json\n" + line(third));
  EXPECT_EQ(journal.load(now), (ObservabilityEventList{first, third}));
}

TEST_F(JournalTest, SixHundredLoadedEventsArePrunedToTheNewest500) {
  std::string text;
  ObservabilityEventList written;
  for (int i = 0; i < 600; ++i) {
    written.push_back(eventAt(now - core::Seconds(600 - i)));
    text += line(written.back());
  }
  writeText(file, text);
  auto loaded = journal.load(now);
  ASSERT_EQ(loaded, written); // loading applies only the age limit

  auto fresh = eventAt(now);
  // The new event takes one of the 500 places, which leaves 499 for the loaded ones: 600 - 499 =
  // 101, so the list starts at written[101], dated 499 seconds before now.
  auto pruned = journal.prune(fresh, loaded);
  ASSERT_EQ(pruned.size(), 500u);
  EXPECT_TRUE(std::equal(pruned.begin(), pruned.end() - 1, written.end() - 499));
  EXPECT_EQ(pruned.back(), fresh);
}

TEST_F(JournalTest, PruningDropsEventsOlderThanTheIntervalBeforeTheNewEvent) {
  // The boundary belongs to the kept side: an age of 604,801 seconds is dropped, one of exactly
  // 604,800 stays.
  auto tooOld = eventAt(now - core::Seconds(7 * day + 1));
  auto justKept = eventAt(now - core::Seconds(7 * day));
  // The new event is appended whatever its date.
  auto fresh = eventAt(now);
  EXPECT_EQ(journal.prune(fresh, {tooOld, justKept}), (ObservabilityEventList{justKept, fresh}));
  auto backdated = eventAt(now - core::Seconds(30 * day));
  EXPECT_EQ(journal.prune(backdated, {}), ObservabilityEventList{backdated});
}

TEST_F(JournalTest, TrimKeepsTheNewestEventsThatFitAndNeverTheLastOne) {
  auto older = eventAt(now - core::Seconds(1));
  auto newer = eventAt(now);
  auto both = line(older).size() + line(newer).size();
  struct Case {
    const char *story;
    std::int64_t maximumBytes;
    ObservabilityEventList events;
    ObservabilityEventList kept;
  };
  // One byte less than both lines need costs the older event, and the newer then fits. Limits of
  // 10 and -1 are too small for even one line, so there only the rule about the last event stops
  // the dropping.
  const Case cases[] = {
      {"fits exactly", static_cast<std::int64_t>(both), {older, newer}, {older, newer}},
      {"one byte too many", static_cast<std::int64_t>(both) - 1, {older, newer}, {newer}},
      {"the last alone is too large", 10, {older, newer}, {newer}},
      {"a single event", 10, {older}, {older}},
      {"a negative limit", -1, {older, newer}, {newer}},
      {"empty", 10, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    ObservabilityJournal small(file,
                               ObservabilityJournalConfiguration{500, c.maximumBytes, 7 * day});
    auto events = c.events;
    small.trim(events);
    EXPECT_EQ(events, c.kept);
  }
}

TEST_F(JournalTest, AJournalOfOneAndAHalfMegabytesIsWrittenWithinItsLimitKeepingTheNewest) {
  ObservabilityEventList events;
  std::size_t total = 0;
  for (int i = 0; total < 1'500'000; ++i) {
    // Dates run forward a second at a time from 100,000 seconds before now, a little over a day,
    // so age drops nothing on the later load and the byte limit alone decides what is left.
    events.push_back(eventAt(now - core::Seconds(100'000 - i)));
    total += line(events.back()).size();
  }
  ASSERT_TRUE(journal.persist(events));
  auto text = vesk::testing::readWholeFile(file);
  EXPECT_LE(text.size(), 1'000'000u);
  EXPECT_TRUE(text.ends_with(line(events.back())));
  // No older event would have fitted as well.
  auto kept = journal.load(now);
  // The kept events are the tail of the list, so the difference in sizes is the index of the first
  // of them. The assertion below keeps firstKept - 1 from wrapping round at zero.
  std::size_t firstKept = events.size() - kept.size();
  ASSERT_GT(firstKept, 0u);
  EXPECT_GT(text.size() + line(events[firstKept - 1]).size(), 1'000'000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(),
                         events.begin() + static_cast<std::ptrdiff_t>(firstKept)));

  // trim on its own drops the same events.
  auto trimmed = events;
  journal.trim(trimmed);
  EXPECT_EQ(trimmed, kept);
}

TEST_F(JournalTest, WriteCreatesTheFoldersAndEndsEveryLineWithALineFeed) {
  // Undoes SetUp, so that write has to make both folder levels itself, even for an empty list.
  std::filesystem::remove_all(folder / "VESK Nimbo");
  ASSERT_TRUE(journal.write({}));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(journal.encodeLines({}), "");

  ObservabilityEventList events{eventAt(now - core::Seconds(2)), eventAt(now)};
  ASSERT_TRUE(journal.write(events));
  auto text = vesk::testing::readWholeFile(file);
  EXPECT_EQ(text, line(events[0]) + line(events[1]));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(journal.load(now), events);
}

TEST_F(JournalTest, RemovingTheFileIsQuietWhenItIsAlreadyGone) {
  ASSERT_TRUE(journal.write({eventAt(now)}));
  ASSERT_TRUE(journal.removeFile());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(journal.removeFile());
}

TEST_F(JournalTest, WithoutAFileNothingIsWritten) {
  ObservabilityJournal nowhere(std::nullopt, ObservabilityJournalConfiguration{});
  // Without a path a write is reported as an error, whereas a deletion succeeds, there being
  // nothing to delete.
  auto written = nowhere.write({eventAt(now)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, platform::FileFailure::notPrivate);
  EXPECT_TRUE(nowhere.removeFile());
}

TEST_F(JournalTest, StartUpReadsOnlyTheEndOfAnOversizedJournal) {
  // 1,024 bytes allowed: start-up reads at most the last 4 MiB.
  ObservabilityJournal small(file, ObservabilityJournalConfiguration{500, 1024, 7 * day});
  ASSERT_EQ(small.loadLimit(), 4u << 20);
  // An hour is well within the retention interval, so when this first line is absent afterwards,
  // the read limit left it out and not its age.
  auto oldest = eventAt(now - core::Seconds(3600));
  std::string text = line(oldest);
  ObservabilityEventList written{oldest};
  while (text.size() < (5u << 20)) {
    written.push_back(eventAt(now - core::Seconds(60)));
    text += line(written.back());
  }
  writeText(file, text);

  auto loaded = small.load(now);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back(), written.back());
  EXPECT_EQ(std::find(loaded.begin(), loaded.end(), oldest), loaded.end());
  // Every event read is whole: the loaded ones are exactly the newest ones
  // written, and they fill the 4 MiB but for the line cut at the start.
  std::size_t bytes = 0;
  for (const auto &event : loaded)
    bytes += line(event).size();
  EXPECT_LE(bytes, 4u << 20);
  // The cut costs less than one whole line, so adding two lines must pass the limit; the second is
  // slack.
  EXPECT_GT(bytes + 2 * line(oldest).size(), 4u << 20);
  EXPECT_TRUE(std::equal(loaded.rbegin(), loaded.rend(), written.rbegin()));
}

TEST(ObservabilityJournalLimits,
     TheStartUpReadLimitIsFourTimesTheByteLimitAndAtLeast4MiBWithoutOverflow) {
  struct Case {
    std::int64_t maximumBytes;
    std::size_t limit;
  };
  // Four times 1,000,000 is 4,000,000, still under the floor of 4,194,304, while 2,000,000 gives
  // 8,000,000. Four times the largest 64-bit value does not fit, so the result stops at the
  // largest size instead of wrapping to a small one.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 4u << 20},
      {-1, 4u << 20},
      {0, 4u << 20},
      {1'000'000, 4u << 20},
      {2'000'000, 8'000'000},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maximumBytes);
    ObservabilityJournal journal("journal.jsonl",
                                 ObservabilityJournalConfiguration{500, c.maximumBytes, 60});
    EXPECT_EQ(journal.loadLimit(), c.limit);
  }
}

// Not-a-number is tried because it compares false with 60 whichever way round the comparison is
// written, and so can slip past a simple floor.
TEST(ObservabilityJournalLimits, TheClampingConstructorRaisesLimitsToTheirFloors) {
  EXPECT_EQ(ObservabilityJournalConfiguration::clamped(0, 10, 5),
            (ObservabilityJournalConfiguration{1, 1024, 60}));
  EXPECT_EQ(
      ObservabilityJournalConfiguration::clamped(-3, -3, std::numeric_limits<double>::quiet_NaN()),
      (ObservabilityJournalConfiguration{1, 1024, 60}));
  EXPECT_EQ(ObservabilityJournalConfiguration::clamped(500, 1'000'000, 604'800),
            (ObservabilityJournalConfiguration{500, 1'000'000, 604'800}));
}

TEST(ObservabilityJournalLocation, IsNamedAfterTheRoleInTheProductsDiagnosticsFolder) {
  vesk::testing::TemporaryDirectory data;
  // XDG_DATA_HOME names the user's data folder by the XDG convention; pointing it at a temporary
  // folder makes the expected paths predictable.
  vesk::testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", data.path());
  struct Case {
    std::optional<std::string> identifier;
    ObservabilityRole role;
    std::filesystem::path expected;
  };
  // A lower-case "dev" part in the identifier selects the Dev folder. In capitals it does not, and
  // a bundle without an identifier gets the plain name.
  const Case cases[] = {
      {"com.tarnel.vesknimbo.helper", ObservabilityRole::host, "VESK Nimbo/Diagnostics/host.jsonl"},
      {"com.tarnel.vesknimbo.dev.helper", ObservabilityRole::host,
       "VESK Nimbo Dev/Diagnostics/host.jsonl"},
      {"com.tarnel.vesknimbo.DEV.helper", ObservabilityRole::host,
       "VESK Nimbo/Diagnostics/host.jsonl"},
      {std::nullopt, ObservabilityRole::controller, "VESK Nimbo/Diagnostics/controller.jsonl"},
  };
  for (const auto &c : cases) {
    platform::BundleInfo bundle;
    if (c.identifier)
      bundle = platform::BundleInfo::withStrings({{"CFBundleIdentifier", *c.identifier}});
    EXPECT_EQ(ObservabilityJournal::defaultFileURL(c.role, bundle), data.path() / c.expected);
  }
}

TEST(ObservabilityJournalWriter, WritesAndRemovesOnItsQueueInTheOrderAsked) {
  vesk::testing::TemporaryDirectory folder;
  auto file = folder / "Diagnostics" / "host.jsonl";
  core::ManualExecutor queue;
  ObservabilityJournalWriter writer(
      queue, ObservabilityJournal(file, ObservabilityJournalConfiguration{}));
  writer.persist({eventAt(now)});
  EXPECT_FALSE(std::filesystem::exists(file)); // nothing happens off the queue
  queue.runUntilIdle();
  EXPECT_TRUE(std::filesystem::exists(file));

  // Both orders are tried so that a swap would show: deletion then write must leave a file, and
  // write then deletion, further down, must leave none.
  writer.removeFile();
  writer.persist({eventAt(now)});
  queue.runUntilIdle();
  EXPECT_TRUE(std::filesystem::exists(file));
  writer.persist({eventAt(now)});
  writer.removeFile();
  queue.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
