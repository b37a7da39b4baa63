#include "clients/claude/ClaudeHookEventIntake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
namespace fs = std::filesystem;

const vesk::core::Date intakeNow = vesk::core::dateFromSecondsSince1970(1'767'225'600.0);

// Drops an event file modified at `seconds` (and `nanoseconds`) since 1970.
void drop(const fs::path &path, std::string_view bytes, std::int64_t seconds, long nanoseconds = 0) {
  std::ofstream(path, std::ios::binary) << bytes;
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ClaudeHookIntake : public ::testing::Test {
protected:
  ClaudeHookIntake() {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
  }

  // The "n" member of every event taken, in order.
  std::vector<int> take() {
    std::vector<int> taken;
    auto result = takeClaudeHookEvents(folder, intakeNow, [&](const vesk::json::Value &event) {
      taken.push_back(event.value("n", -1));
    });
    EXPECT_TRUE(result) << result.error().message();
    if (result) {
      EXPECT_EQ(*result, taken.size());
    }
    return taken;
  }
  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  vesk::testing::TemporaryDirectory support;
  fs::path folder = support / "Claude Hook Events";
  const std::int64_t t = 1'767'225'000;
};

TEST_F(ClaudeHookIntake, EventsAreTakenByModificationTimeThenByNameAndAllDeleted) {
  drop(folder / "event.9.aaaaaa.json", R"({"n":3})", t + 5);
  drop(folder / "event.10.aaaaaa.json", R"({"n":2})", t + 5); // "1" sorts before "9"
  drop(folder / "event.1.zzzzzz.json", R"({"n":4})", t + 5, 1);
  drop(folder / "event.5.bbbbbb.json", R"({"n":1})", t);
  drop(folder / "z.json", R"({"n":5})", t + 6);
  EXPECT_EQ(take(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(remaining().empty());
}

TEST_F(ClaudeHookIntake, OnlyJsonObjectsAreAppliedAndOtherFilesAreLeftOrSwept) {
  drop(folder / "event.1.aaaaaa.json", R"([{"n":1}])", t);            // an array: deleted, no effect
  drop(folder / "event.2.aaaaaa.json", R"({"n":2})", t + 1);
  drop(folder / "event.3.aaaaaa.json", "{not json", t + 2);
  drop(folder / "event.4.aaaaaa.json", "", t + 3);
  drop(folder / "event.5.aaaaaa.JSON", R"({"n":5})", t);              // another extension: left
  drop(folder / "notes.txt", R"({"n":6})", t);
  drop(folder / "json", R"({"n":7})", t);
  drop(folder / ".hidden.json", R"({"n":8})", t);                      // hidden: never listed
  // Over the bound: deleted unread (valid JSON, so reading it would apply it).
  std::string large = R"({"n":9,"pad":")" + std::string(maximumClaudeHookEventBytes, 'x') + "\"}";
  drop(folder / "event.6.aaaaaa.json", large, t + 4);
  // The script's temporaries: a stale one swept, a fresh one (a run in
  // progress) kept.
  drop(folder / ".event.OLDold", "{}", t - 10);
  drop(folder / ".event.NEWnew", "{}", static_cast<std::int64_t>(vesk::core::secondsSince1970(intakeNow)) - 599);
  // A link named like an event: removed, never read through.
  drop(support / "outside.json", R"({"n":10})", t);
  fs::create_symlink(support / "outside.json", folder / "event.7.aaaaaa.json");
  // A folder named like one cannot go, and is not read.
  fs::create_directory(folder / "event.8.aaaaaa.json");

  EXPECT_EQ(take(), (std::vector<int>{2}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{".event.NEWnew", ".hidden.json", "event.5.aaaaaa.JSON",
                                                   "event.8.aaaaaa.json", "json", "notes.txt"}));
  EXPECT_EQ(vesk::testing::readWholeFile(support / "outside.json"), R"({"n":10})");
}

TEST_F(ClaudeHookIntake, TheFolderIsCheckedFirstAndMadePrivate) {
  ::chmod(folder.c_str(), 0755);
  drop(folder / "event.1.aaaaaa.json", R"({"n":1})", t);
  EXPECT_EQ(take(), (std::vector<int>{1}));
  EXPECT_EQ(vesk::testing::permissionBits(folder), 0700u);

  auto applied = [](const vesk::json::Value &) { ADD_FAILURE() << "nothing may be taken"; };
  auto missing = takeClaudeHookEvents(support / "absent", intakeNow, applied);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaudeHookFailure::eventFolderUnavailable);

  // A link to a folder full of events takes nothing.
  fs::create_directory(support / "elsewhere");
  drop(support / "elsewhere" / "event.2.aaaaaa.json", R"({"n":2})", t);
  fs::create_symlink("elsewhere", support / "linked");
  EXPECT_FALSE(takeClaudeHookEvents(support / "linked", intakeNow, applied));
  EXPECT_TRUE(fs::exists(support / "elsewhere" / "event.2.aaaaaa.json"));

  if (::geteuid() != 0)
    GTEST_SKIP() << "a folder of another user needs root to make";
  drop(folder / "event.3.aaaaaa.json", R"({"n":3})", t);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto foreign = takeClaudeHookEvents(folder, intakeNow, applied);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ClaudeHookFailure::eventFolderNotPrivate);
  EXPECT_TRUE(fs::exists(folder / "event.3.aaaaaa.json"));
}

// A flood of event files costs each pass a bounded number of events and
// bytes: the oldest go first, the rest wait in the folder for the next.
TEST_F(ClaudeHookIntake, APassTakesTheOldestEventsWithinItsBoundsAndLeavesTheRest) {
  struct Case {
    const char *name;
    int files;
    std::size_t padding; // bytes of each event besides its number
    std::vector<std::size_t> passes; // how many each pass takes
  };
  const Case cases[] = {
      {"more files than a pass takes", 300, 0, {maximumClaudeHookEventsPerPass, 300 - maximumClaudeHookEventsPerPass}},
      {"more bytes than a pass takes", 6, 900'000, {4, 2}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    for (int index = 0; index < testCase.files; ++index) {
      // Newest first on disk, so only the times give the order.
      std::string bytes = R"({"n":)" + std::to_string(index) + R"(,"pad":")" + std::string(testCase.padding, 'x') + "\"}";
      drop(folder / ("event." + std::to_string(testCase.files - index) + ".aaaaaa.json"), bytes, t + index);
    }
    int next = 0;
    for (std::size_t expected : testCase.passes) {
      auto taken = take();
      ASSERT_EQ(taken.size(), expected);
      for (int n : taken)
        EXPECT_EQ(n, next++);
    }
    EXPECT_TRUE(remaining().empty());
  }
}

TEST(ClaudeHookEventFileOrder, AFileWithoutATimeComesFirstThenTimeThenBytesOfTheName) {
  using File = ClaudeHookEventFile;
  std::vector<File> files{{"b.json", std::pair<std::int64_t, std::int64_t>{5, 0}},
                          {"a.json", std::pair<std::int64_t, std::int64_t>{5, 1}},
                          {"\xC3\xA9.json", std::pair<std::int64_t, std::int64_t>{5, 0}},
                          {"z.json", std::nullopt},
                          {"y.json", std::nullopt},
                          {"c.json", std::pair<std::int64_t, std::int64_t>{-1, 0}}};
  std::sort(files.begin(), files.end(), claudeHookEventFileOrder);
  std::vector<std::string> names;
  for (const auto &file : files)
    names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"y.json", "z.json", "c.json", "b.json", "\xC3\xA9.json", "a.json"}));
  EXPECT_TRUE(isClaudeHookEventFileName("x.json"));
  EXPECT_TRUE(isClaudeHookEventFileName("x..json"));
  for (const char *name : {".x.json", "x.JSON", "x.json.tmp", "json", "x.jsonl"})
    EXPECT_FALSE(isClaudeHookEventFileName(name)) << name;
}

} // namespace
