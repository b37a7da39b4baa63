// What a refresh reads every half second, kept with the identity of the
// files it came from: the registry while the database is unchanged, and the
// latest-turn check per transcript, of a grown file only what it grew by;
// always the answer a fresh read gives.

#include "clients/cursor/CursorComposerHeaderIndex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clients/cursor/CursorTranscriptReader.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "test_support/Files.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using namespace cursor::testing;

class CursorRefreshCacheTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory directory;
  CursorHome home{directory / "home"};
  // How far the index's clock runs ahead of the real one: ten seconds lets
  // every transcript settle at once, zero keeps one just written unsettled
  // (the kernel's clock may not have moved since).
  core::Seconds ahead{0};
  CursorComposerHeaderIndex index{home.database(), home.projectsRoot(), {},
                                  [this] { return std::chrono::system_clock::now() + ahead; }};
  std::filesystem::path path = home.transcript("w1", "c1");

  bool failed() { return index.latestTurnFailed("c1", "w1", std::nullopt); }
  // The answer of a plain read of the transcript's last bytes.
  bool expected() {
    auto bytes = vesk::testing::readWholeFile(path);
    const auto limit = static_cast<std::size_t>(CursorTranscriptReader::latestTurnReadBytes);
    return CursorTranscriptReader::latestTurnFailedIn(bytes.size() > limit ? bytes.substr(bytes.size() - limit)
                                                                                : bytes);
  }
};

void overwriteInPlace(const std::filesystem::path &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(CursorRefreshCacheTest, EachChangeOfATranscriptIsSeenAtTheNextCheck) {
  const std::string completed = assistantTextRecord("Done") + turnEndedRecord("fine!");
  const std::string erred = assistantTextRecord("Done") + turnEndedRecord("error");
  ASSERT_EQ(completed.size(), erred.size());
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &)> change;
    bool failed;
  };
  const std::vector<Case> cases{
      {"a turn appended", [&](const auto &file) { appendToFile(file, erred); }, true},
      // Within one tick of the kernel's coarse clock the identity may not
      // change at all: the read just made is not trusted yet.
      {"rewritten in place, same size", [&](const auto &file) { overwriteInPlace(file, erred); }, true},
      {"replaced by rename",
       [&](const auto &file) {
         writeWholeFile(file.parent_path() / "next", erred);
         std::filesystem::rename(file.parent_path() / "next", file);
       },
       true},
      {"removed", [](const auto &file) { std::filesystem::remove(file); }, false},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    writeWholeFile(path, completed);
    ahead = core::Seconds(0);
    ASSERT_FALSE(failed());
    change.change(path);
    EXPECT_EQ(failed(), change.failed);
    // And once it has settled, a turn ending well is seen too.
    if (std::filesystem::exists(path)) {
      ahead = std::chrono::seconds(10);
      EXPECT_EQ(failed(), change.failed);
      appendToFile(path, completed);
      EXPECT_FALSE(failed());
    }
  }
}

TEST_F(CursorRefreshCacheTest, AnUnchangedSettledTranscriptIsReadOnce) {
  ahead = std::chrono::seconds(10);
  std::vector<std::filesystem::path> paths;
  for (int task = 0; task < 5; ++task)
    home.writeTranscript("w1", "t" + std::to_string(task), assistantTextRecord("Working"));
  home.writeTranscript("w1", "t0", turnEndedRecord("error"));
  for (int poll = 0; poll < 4; ++poll)
    for (int task = 0; task < 5; ++task)
      EXPECT_EQ(index.latestTurnFailed("t" + std::to_string(task), "w1", std::nullopt), task == 0);
  EXPECT_EQ(index.latestTurnDerivations(), 5u);

  // A copy of the index (the service's refresh takes one) shares what it
  // knows.
  CursorComposerHeaderIndex copy = index;
  EXPECT_TRUE(copy.latestTurnFailed("t0", "w1", std::nullopt));
  EXPECT_EQ(index.latestTurnDerivations(), 5u);
}

// Growth read from where the last read ended gives what a read of the whole
// window gives: the growth's own turn end, the earlier one while it stays
// inside the window, none once it has left it, and a file whose last line
// was rewritten is read again whole.
TEST_F(CursorRefreshCacheTest, AGrownTranscriptAnswersAsAWholeReadWould) {
  ahead = std::chrono::seconds(10);
  const std::string progress = R"({"type":"progress","text":")" + std::string(900, 'x') + "\"}\n";
  auto progressOf = [&](std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
      text += progress;
    return text;
  };
  struct Step {
    const char *name;
    std::function<void()> change;
  };
  const std::vector<Step> steps{
      {"a turn ending in an error", [&] { appendToFile(path, turnEndedRecord("error")); }},
      {"records after it", [&] { appendToFile(path, progressOf(10'000)); }},
      {"half a record", [&] { appendToFile(path, R"({"type":"turn_en)"); }},
      {"the record's other half", [&] { appendToFile(path, "ded\",\"status\":\"fine\"}\n"); }},
      {"an error again", [&] { appendToFile(path, turnEndedRecord("error")); }},
      {"records pushing it out of the window", [&] { appendToFile(path, progressOf(70'000)); }},
      {"a little more", [&] { appendToFile(path, progress); }},
      {"an error in the growth", [&] { appendToFile(path, progress + turnEndedRecord("error") + progress); }},
      {"an error at the end", [&] { appendToFile(path, turnEndedRecord("error")); }},
      // Growth is taken for an append when the bytes just before the last
      // line read are unchanged; a rewrite there is read again whole.
      {"rewritten longer, its last record changed",
       [&] {
         auto bytes = vesk::testing::readWholeFile(path);
         auto last = bytes.rfind("error");
         writeWholeFile(path, bytes.substr(0, last) + "fine!" + bytes.substr(last + 5) + progress);
       }},
      {"a growth larger than the window", [&] { appendToFile(path, turnEndedRecord("error") + progressOf(80'000)); }},
  };
  writeWholeFile(path, progress);
  ASSERT_FALSE(failed());
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(failed(), expected());
  }
}

TEST_F(CursorRefreshCacheTest, TheTaskListSeesAGrownTranscriptAtItsNextRefresh) {
  ahead = std::chrono::seconds(10);
  std::filesystem::create_directories(home.database().parent_path());
  CursorHeaderRow row("c1", "w1");
  vesk::testing::executeSQL(home.database(), (cursorStateSchemaSQL() + sidebarSettingsSQL() + headerRowSQL(row)).c_str());
  writeWholeFile(path, turnEndedRecord("completed"));
  auto phase = [&] {
    auto listed = index.entries(100, {}, {});
    EXPECT_TRUE(listed && listed->size() == 1);
    return listed && !listed->empty() ? std::optional(listed->front().phase) : std::nullopt;
  };
  EXPECT_EQ(phase(), domain::ClientResourcePhase::idle);
  EXPECT_EQ(phase(), domain::ClientResourcePhase::idle);
  appendToFile(path, turnEndedRecord("error"));
  EXPECT_EQ(phase(), domain::ClientResourcePhase::failed);
  EXPECT_EQ(index.latestTurnDerivations(), 2u);
}

// The task list takes a settled transcript's answer while nothing is heard
// in its folders; every change there, in a folder made since too, is seen
// at the next refresh, and so is a change made through another name of the
// transcript, which is heard only in that name's folder.
TEST_F(CursorRefreshCacheTest, TheTaskListSeesEachChangeOfATranscriptAtItsNextRefresh) {
  const std::string completed = assistantTextRecord("Done") + turnEndedRecord("fine!");
  const std::string erred = assistantTextRecord("Done") + turnEndedRecord("error");
  ASSERT_EQ(completed.size(), erred.size());
  std::filesystem::create_directories(home.database().parent_path());
  vesk::testing::executeSQL(home.database(),
                            (cursorStateSchemaSQL() + sidebarSettingsSQL() + headerRowSQL(CursorHeaderRow("c1", "w1"))).c_str());
  const auto failed = domain::ClientResourcePhase::failed;
  const auto idle = domain::ClientResourcePhase::idle;
  struct Case {
    const char *name;
    bool settled;     // the list's clock ten seconds ahead, else the real one
    bool written;     // the transcript there before the first refresh
    std::function<void(const std::filesystem::path &)> change;
    domain::ClientResourcePhase phase;
    // What else names the transcript before the first refresh.
    std::function<void(const std::filesystem::path &)> alsoNamed = {};
  };
  const std::filesystem::path elsewhere = directory / "elsewhere";
  const std::filesystem::path otherName = elsewhere / "c1.jsonl";
  const std::vector<Case> cases{
      {"nothing", true, true, [](const auto &) {}, idle},
      {"a turn appended", true, true, [&](const auto &file) { appendToFile(file, erred); }, failed},
      // Within one tick of the kernel's coarse clock the identity may not
      // change at all: only a read not yet settled can be followed by it.
      {"rewritten in place, same size", false, true, [&](const auto &file) { overwriteInPlace(file, erred); }, failed},
      {"replaced by rename", true, true,
       [&](const auto &file) {
         writeWholeFile(file.parent_path() / "next", erred);
         std::filesystem::rename(file.parent_path() / "next", file);
       },
       failed},
      {"removed", true, true, [](const auto &file) { std::filesystem::remove(file); }, idle},
      {"its folders removed", true, true,
       [&](const auto &) { std::filesystem::remove_all(home.projectsRoot()); }, idle},
      {"written with its folders after the refresh", true, false, [&](const auto &file) { writeWholeFile(file, erred); },
       failed},
      {"written through a hard link in another folder", true, true,
       [&](const auto &) { appendToFile(otherName, erred); }, failed,
       [&](const auto &file) { std::filesystem::create_hard_link(file, otherName); }},
      {"its target written, the transcript a symbolic link", true, true,
       [&](const auto &) { appendToFile(otherName, erred); }, failed,
       [&](const auto &file) {
         std::filesystem::rename(file, otherName);
         std::filesystem::create_symlink(otherName, file);
       }},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    std::filesystem::remove_all(home.projectsRoot());
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    if (change.written)
      writeWholeFile(path, completed);
    if (change.alsoNamed)
      change.alsoNamed(path);
    ahead = change.settled ? core::Seconds(10) : core::Seconds(0);
    CursorComposerHeaderIndex list{home.database(), home.projectsRoot(), {},
                                   [this] { return std::chrono::system_clock::now() + ahead; }};
    auto phase = [&] {
      auto listed = list.entries(100, {}, {});
      EXPECT_TRUE(listed && listed->size() == 1);
      return listed && !listed->empty() ? std::optional(listed->front().phase) : std::nullopt;
    };
    EXPECT_EQ(phase(), idle);
    EXPECT_EQ(phase(), idle);
    if (change.settled) {
      EXPECT_EQ(list.latestTurnDerivations(), 1u) << "a quiet refresh derives nothing";
    }
    change.change(path);
    EXPECT_EQ(phase(), change.phase);
    EXPECT_EQ(phase(), change.phase);
  }
}

// While nothing a list is made of changes, a refresh hands back the very
// list of the refresh before, which tells the service that nothing changed;
// a change to any of it makes a new list with the new answer.
TEST_F(CursorRefreshCacheTest, TheSameListStandsUntilSomethingItIsMadeOfChanges) {
  ahead = std::chrono::seconds(10);
  std::filesystem::create_directories(home.database().parent_path());
  CursorHeaderRow row("c1", "w1", 1'700'000'000'000, 1'700'000'000'000, 1);
  row.header = agentHeader("c1", R"("name":"Fix A","hasUnreadMessages":true)");
  vesk::testing::executeSQL(home.database(), (cursorStateSchemaSQL() + sidebarSettingsSQL() + headerRowSQL(row)).c_str());
  // Dated back, so that the registry's change below moves its modification
  // time even within one tick of the kernel's clock.
  std::filesystem::last_write_time(home.database(),
                                   std::filesystem::last_write_time(home.database()) - std::chrono::hours(1));
  writeWholeFile(path, turnEndedRecord("completed"));
  using Phase = domain::ClientResourcePhase;
  std::set<std::string> active;
  std::map<std::string, double> acknowledged;
  auto list = [&] {
    auto listed = index.sharedEntries(100, active, acknowledged);
    EXPECT_TRUE(listed && *listed && (*listed)->size() == 1);
    return listed && *listed ? *listed : nullptr;
  };
  struct Case {
    const char *name;
    std::function<void()> change;
    std::optional<Phase> phase; // none: the list stays the same
  };
  const std::vector<Case> cases{
      {"nothing", [] {}, std::nullopt},
      {"acknowledged", [&] { acknowledged["c1"] = 1'700'000'000.0; }, Phase::idle},
      {"running", [&] { active.insert("c1"); }, Phase::active},
      {"no longer running", [&] { active.clear(); }, Phase::idle},
      {"its last turn failed", [&] { appendToFile(path, turnEndedRecord("error")); }, Phase::failed},
      {"no longer acknowledged", [&] { acknowledged.clear(); }, Phase::failed},
      {"its turn completed", [&] { appendToFile(path, turnEndedRecord("completed")); }, Phase::completedUnread},
      {"renamed in the registry",
       [&] { home.execute("UPDATE composerHeaders SET value = '" + agentHeader("c1", R"("name":"Fix B")") + "'"); },
       Phase::idle},
  };
  auto before = list();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->front().phase, Phase::completedUnread);
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    change.change();
    auto after = list();
    ASSERT_TRUE(after);
    if (!change.phase) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_NE(after, before);
      EXPECT_EQ(after->front().phase, *change.phase);
    }
    // A quiet refresh after it keeps its list.
    EXPECT_EQ(list(), after);
    before = after;
  }
  EXPECT_EQ(before->front().title, "Fix B");
}

// A refresh reads the transcripts of the tasks it lists, not those of the
// whole history; a task that moves into the list is read at that refresh.
TEST_F(CursorRefreshCacheTest, OnlyTheListedTasksTranscriptsAreRead) {
  ahead = std::chrono::seconds(10);
  std::filesystem::create_directories(home.database().parent_path());
  std::string rows = cursorStateSchemaSQL() + sidebarSettingsSQL();
  for (int task = 0; task < 6; ++task) {
    const std::string id = "t" + std::to_string(task);
    rows += headerRowSQL(CursorHeaderRow(id, "w1", 1'700'000'000'000, 1'700'000'100'000, task));
    // The oldest task's last turn failed.
    home.writeTranscript("w1", id, turnEndedRecord(task == 0 ? "error" : "completed"));
  }
  vesk::testing::executeSQL(home.database(), rows.c_str());
  auto listed = [&] {
    std::vector<std::pair<std::string, domain::ClientResourcePhase>> phases;
    auto entries = index.entries(2, {}, {});
    EXPECT_TRUE(entries) << entries.error().description();
    for (const auto &resource : entries.value_or(std::vector<domain::ClientResource>{}))
      phases.emplace_back(resource.id, resource.phase);
    return phases;
  };
  using Listed = std::vector<std::pair<std::string, domain::ClientResourcePhase>>;
  const auto idle = domain::ClientResourcePhase::idle;
  EXPECT_EQ(listed(), (Listed{{"t5", idle}, {"t4", idle}}));
  EXPECT_EQ(listed(), (Listed{{"t5", idle}, {"t4", idle}}));
  EXPECT_EQ(index.latestTurnDerivations(), 2u);

  // The database's next change may fall within the kernel's clock tick.
  ahead = core::Seconds(0);
  EXPECT_EQ(listed(), (Listed{{"t5", idle}, {"t4", idle}}));
  home.execute("UPDATE composerHeaders SET recency = 9 WHERE composerId = 't0'");
  EXPECT_EQ(listed(), (Listed{{"t0", domain::ClientResourcePhase::failed}, {"t5", idle}}));
  EXPECT_EQ(index.latestTurnDerivations(), 3u);
}

TEST_F(CursorRefreshCacheTest, EachChangeOfTheDatabaseIsSeenAtTheNextRefresh) {
  auto titles = [&] {
    std::vector<std::string> listed;
    auto entries = index.entries(100, {}, {});
    EXPECT_TRUE(entries) << entries.error().description();
    for (const auto &resource : entries.value_or(std::vector<domain::ClientResource>{}))
      listed.push_back(resource.title);
    return listed;
  };
  auto task = [](const std::string &id, const std::string &name, std::int64_t recency) {
    CursorHeaderRow row(id, "w1", 1'700'000'000'000, 1'700'000'100'000, recency);
    row.header = agentHeader(id, "\"name\":\"" + name + "\"");
    return headerRowSQL(row);
  };
  auto makeDatabase = [&](const std::filesystem::path &path, const std::string &rows) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    vesk::testing::executeSQL(path, (cursorStateSchemaSQL() + sidebarSettingsSQL() + rows).c_str());
  };
  struct Case {
    const char *name;
    std::function<void()> change;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases{
      {"a task added", [&] { home.execute(task("c2", "Fix B", 2)); }, {"Fix B", "Fix A"}},
      // The file keeps its size; within one tick of the kernel's coarse
      // clock its times may not move either.
      {"a title changed in place",
       [&] { home.execute("UPDATE composerHeaders SET value = '" + agentHeader("c1", R"("name":"Fix Z")") + "'"); },
       {"Fix Z"}},
      {"replaced by rename",
       [&] {
         makeDatabase(directory / "next.vscdb", task("c3", "Fix C", 3));
         std::filesystem::rename(directory / "next.vscdb", home.database());
       },
       {"Fix C"}},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    makeDatabase(home.database(), task("c1", "Fix A", 1));
    ahead = core::Seconds(0);
    ASSERT_EQ(titles(), std::vector<std::string>{"Fix A"});
    change.change();
    EXPECT_EQ(titles(), change.titles);
  }

  // Settled and unchanged, the database is not read again; a failed read
  // is not kept.
  ahead = std::chrono::seconds(10);
  titles();
  const auto reads = index.registryReads();
  titles();
  titles();
  EXPECT_EQ(index.registryReads(), reads);
  writeWholeFile(home.database(), "not a database");
  EXPECT_FALSE(index.entries(100, {}, {}));
  EXPECT_FALSE(index.entries(100, {}, {}));
  EXPECT_EQ(index.registryReads(), reads + 2);
}

} // namespace
} // namespace vesk::clients
