#include "clients/claude/ClaudeDesktopSessionStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/DateFormat.h"
#include "core/EventLoop.h"
#include "platform/files/FileIdentity.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::claude::testing;
namespace fs = std::filesystem;

std::vector<std::string> sessionIDsOf(const std::vector<ClaudeDesktopSessionRecord> &records) {
  std::vector<std::string> ids;
  for (const auto &record : records)
    ids.push_back(record.sessionId);
  return ids;
}

std::string recordText(const std::string &sessionID, double lastActivity = 1'000) {
  return claudeSessionRecordText(claudeSessionRecord(sessionID, lastActivity));
}

// A transcript whose only turn answers with `text`.
std::string transcriptAnswering(const std::string &text) {
  return R"({"type":"user","timestamp":"2026-01-01T10:00:00.000Z","message":{"content":"hi"}})"
         "\n"
         R"({"type":"assistant","timestamp":"2026-01-01T10:00:05.000Z","message":{"stop_reason":"end_turn","content":[{"type":"text","text":")" +
         text + R"("}]}})"
                "\n";
}

class ClaudeSessionStoreTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory home;
  ClaudeDesktopSessionStore store{home / "Claude", home / "projects"};
  fs::path records = home / "Claude" / "claude-code-sessions";
  fs::path projects = home / "projects";
};

TEST_F(ClaudeSessionStoreTest, ListsRecordFilesAnywhereBelowTheRootAndNothingElseNamedLikeThem) {
  writeClaudeTestFile(records / "local_root.json", recordText("local_root", 5));
  writeClaudeTestFile(records / "a" / "b" / "local_deep.json", recordText("local_deep", 4));
  writeClaudeTestFile(records / "a" / "local_middle.json", recordText("local_middle", 3));
  writeClaudeTestFile(records / "Local_case.json", recordText("local_case"));
  writeClaudeTestFile(records / "local_x.json.bak", recordText("local_bak"));
  writeClaudeTestFile(records / "local_x.JSON", recordText("local_upper"));
  writeClaudeTestFile(records / ".local_hidden.json", recordText("local_hidden"));
  writeClaudeTestFile(records / ".hidden" / "local_inside.json", recordText("local_in_hidden_folder"));
  fs::create_directories(records / "local_folder.json");
  writeClaudeTestFile(home / "elsewhere" / "local_target.json", recordText("local_linked"));
  fs::create_symlink(home / "elsewhere" / "local_target.json", records / "local_link.json");
  fs::create_directory_symlink(home / "elsewhere", records / "linked folder");
  ASSERT_EQ(::mkfifo((records / "local_fifo.json").c_str(), 0600), 0);

  EXPECT_EQ(sessionIDsOf(store.sessionRecords()),
            (std::vector<std::string>{"local_root", "local_deep", "local_middle"}));
}

TEST_F(ClaudeSessionStoreTest, AMissingRootListsNothing) {
  EXPECT_TRUE(store.sessionRecords().empty());
  writeClaudeTestFile(home / "Claude" / "claude-code-sessions", "a file, not a folder");
  EXPECT_TRUE(store.sessionRecords().empty());
}

TEST_F(ClaudeSessionStoreTest, ARecordOfExactlyTenMebibytesIsReadAndOneByteMoreIsPassedOver) {
  auto record = claudeSessionRecord("local_limit", 1);
  writeClaudeTestFile(records / "local_at_limit.json", claudeSessionRecordText(record, claudeSessionRecordMaximumBytes));
  record.sessionId = "local_over";
  writeClaudeTestFile(records / "local_over_limit.json",
                      claudeSessionRecordText(record, claudeSessionRecordMaximumBytes + 1));
  ASSERT_EQ(fs::file_size(records / "local_at_limit.json"), claudeSessionRecordMaximumBytes);
  EXPECT_EQ(sessionIDsOf(store.sessionRecords()), std::vector<std::string>{"local_limit"});
}

TEST_F(ClaudeSessionStoreTest, AFolderThatCannotBeReadIsPassedOver) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "the superuser reads every folder";
  writeClaudeTestFile(records / "local_open.json", recordText("local_open"));
  writeClaudeTestFile(records / "closed" / "local_closed.json", recordText("local_closed"));
  ::chmod((records / "closed").c_str(), 0);
  EXPECT_EQ(sessionIDsOf(store.sessionRecords()), std::vector<std::string>{"local_open"});
  ::chmod((records / "closed").c_str(), 0700);
}

// The ways a file changes under the store: each must show in the next read.
struct FileChange {
  const char *name;
  std::function<void(const fs::path &file, const std::string &text)> apply;
};

// Writes `text` over the file in place; when `sameTime`, puts its old
// modification time back, so that only its change time (or, within one
// clock tick, nothing at all) tells the rewrite apart.
void rewriteInPlace(const fs::path &file, const std::string &text, bool sameTime) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  if (sameTime) {
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
}

const FileChange fileChanges[] = {
    {"appended to",
     [](const fs::path &file, const std::string &text) {
       // What the file held stays its first bytes only when `text` begins
       // with it, as a grown transcript does; a record is written whole.
       const std::string old = vesk::testing::readWholeFile(file);
       if (text.starts_with(old)) {
         std::ofstream(file, std::ios::app | std::ios::binary) << text.substr(old.size());
       } else {
         rewriteInPlace(file, text, false);
       }
     }},
    {"rewritten in place with the same size within one clock tick",
     [](const fs::path &file, const std::string &text) { rewriteInPlace(file, text, true); }},
    {"replaced by a rename",
     [](const fs::path &file, const std::string &text) {
       const fs::path replacement = file.parent_path() / ".replacement";
       writeClaudeTestFile(replacement, text);
       fs::rename(replacement, file);
     }},
};

// A record of `title` (of one letter repeated: titles of one length give
// files of one size).
std::string titledRecordText(const std::string &title) {
  auto record = claudeSessionRecord("local_1", 1);
  record.title = title;
  return claudeSessionRecordText(record);
}

std::string titleIn(const std::vector<ClaudeDesktopSessionRecord> &listed) {
  return listed.size() == 1 ? listed.front().title.value_or("-") : std::to_string(listed.size()) + " records";
}

// The listing keeps what each file decoded to until the file changes; a
// file changed just before a listing is read again at the next, whatever
// its stamp.
TEST_F(ClaudeSessionStoreTest, ARecordFileIsReadAgainOnlyWhenItChangedOrHadJustChanged) {
  for (const auto &change : fileChanges) {
    SCOPED_TRACE(change.name);
    vesk::testing::TemporaryDirectory folder;
    const fs::path file = folder / "Claude" / "claude-code-sessions" / "local_1.json";
    writeClaudeTestFile(file, titledRecordText("AAAA"));
    ClaudeDesktopSessionStore live(folder / "Claude", folder / "projects");
    EXPECT_EQ(titleIn(live.sessionRecords()), "AAAA");
    change.apply(file, titledRecordText(std::string(change.name).starts_with("rewritten") ? "BBBB" : "BBBBB"));
    EXPECT_EQ(titleIn(live.sessionRecords()), std::string(change.name).starts_with("rewritten") ? "BBBB" : "BBBBB");
  }

  // At rest: a clock far past every change time.
  core::ManualClock later(core::dateFromSecondsSince1970(4'000'000'000.0));
  int reads = 0;
  const fs::path file = records / "local_1.json";
  writeClaudeTestFile(file, titledRecordText("AAAA"));
  ClaudeDesktopSessionStore atRest(home / "Claude", home / "projects",
                                   {later.wallClock(), [&reads](const fs::path &) { ++reads; }, {}});
  EXPECT_EQ(titleIn(atRest.sessionRecords()), "AAAA");
  EXPECT_EQ(titleIn(atRest.sessionRecords()), "AAAA");
  EXPECT_EQ(reads, 1) << "an unchanged file at rest is not read again";
  fs::remove(file);
  EXPECT_EQ(titleIn(atRest.sessionRecords()), "0 records");
  writeClaudeTestFile(file, titledRecordText("FFFF")); // back after it went
  EXPECT_EQ(titleIn(atRest.sessionRecords()), "FFFF");
  EXPECT_EQ(titleIn(readClaudeSessionRecords(records)), "FFFF");

  // Just changed: read at every listing until its change time is two
  // seconds old. The clock starts at the file's own change time, so a slow
  // run before this point cannot have settled it already.
  const auto written = platform::FileIdentity::of(file);
  ASSERT_TRUE(written);
  core::ManualClock now(written->changedAt());
  reads = 0;
  ClaudeDesktopSessionStore justChanged(home / "Claude", home / "projects",
                                        {now.wallClock(), [&reads](const fs::path &) { ++reads; }, {}});
  justChanged.sessionRecords();
  justChanged.sessionRecords();
  EXPECT_EQ(reads, 2);
  now.advance(std::chrono::seconds(3));
  justChanged.sessionRecords(); // read once more: it was recent at the last read
  justChanged.sessionRecords();
  EXPECT_EQ(reads, 3);

  // A read that ends after the change has settled does not settle what it
  // read: the file was stamped before, by the clock of that moment.
  core::ManualClock slow(written->changedAt());
  reads = 0;
  ClaudeDesktopSessionStore slowReads(home / "Claude", home / "projects",
                                      {slow.wallClock(),
                                       [&reads, &slow](const fs::path &) {
                                         ++reads;
                                         slow.advance(std::chrono::seconds(3));
                                       },
                                       {}});
  slowReads.sessionRecords();
  slowReads.sessionRecords();
  slowReads.sessionRecords();
  EXPECT_EQ(reads, 2);
}

// A folder is listed again only when an entry was added, removed or renamed
// in it (or it had just changed); whatever changes below it shows at the
// next listing.
TEST_F(ClaudeSessionStoreTest, AFolderIsListedAgainOnlyWhenItChangedOrHadJustChanged) {
  struct Change {
    const char *name;
    std::function<void()> apply;
    std::vector<std::string> listed;
  };
  const fs::path project = records / "project";
  const std::vector<Change> changes{
      {"a record added beside another",
       [&] { writeClaudeTestFile(project / "local_2.json", recordText("local_2", 2)); },
       {"local_2", "local_1"}},
      {"a record renamed in from a hidden name",
       [&] {
         writeClaudeTestFile(project / ".pending", recordText("local_3", 3));
         fs::rename(project / ".pending", project / "local_3.json");
       },
       {"local_3", "local_1"}},
      {"a record removed", [&] { fs::remove(project / "local_1.json"); }, {}},
      {"a folder added below", [&] { writeClaudeTestFile(project / "deeper" / "local_4.json", recordText("local_4", 4)); },
       {"local_4", "local_1"}},
      {"the folder replaced by a rename",
       [&] {
         writeClaudeTestFile(records / ".next" / "local_5.json", recordText("local_5", 5));
         fs::remove_all(project);
         fs::rename(records / ".next", project);
       },
       {"local_5"}},
  };
  for (const auto &change : changes) {
    SCOPED_TRACE(change.name);
    fs::remove_all(records);
    writeClaudeTestFile(project / "local_1.json", recordText("local_1", 1));
    // The real clock: within one tick of it, a folder's identity may not
    // have moved at all.
    ClaudeDesktopSessionStore live(home / "Claude", home / "projects");
    EXPECT_EQ(sessionIDsOf(live.sessionRecords()), std::vector<std::string>{"local_1"});
    change.apply();
    EXPECT_EQ(sessionIDsOf(live.sessionRecords()), change.listed);
  }

  // At rest, an unchanged folder is not listed again; a changed one is,
  // and only that one.
  fs::remove_all(records);
  writeClaudeTestFile(project / "local_1.json", recordText("local_1", 1));
  writeClaudeTestFile(records / "other" / "local_2.json", recordText("local_2", 2));
  core::ManualClock later(core::dateFromSecondsSince1970(4'000'000'000.0));
  std::vector<fs::path> listed;
  ClaudeDesktopSessionStore atRest(home / "Claude", home / "projects",
                                   {later.wallClock(), nullptr, [&listed](const fs::path &folder) { listed.push_back(folder); }});
  EXPECT_EQ(sessionIDsOf(atRest.sessionRecords()), (std::vector<std::string>{"local_2", "local_1"}));
  EXPECT_EQ(listed.size(), 3u);
  listed.clear();
  EXPECT_EQ(sessionIDsOf(atRest.sessionRecords()), (std::vector<std::string>{"local_2", "local_1"}));
  EXPECT_TRUE(listed.empty());
  // Its times then dated far back, so that they differ from those listed
  // whatever the clock's tick.
  fs::remove(project / "local_1.json");
  const struct timespec past[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, project.c_str(), past, 0), 0);
  EXPECT_EQ(sessionIDsOf(atRest.sessionRecords()), std::vector<std::string>{"local_2"});
  EXPECT_EQ(listed, std::vector<fs::path>{project});
}

// A listing at rest stands while nothing below the root changes: no file
// or folder is read again. Whatever changes there (in a folder made after
// that listing too) shows at the next one. The clock runs three seconds
// ahead of the files, so that each listing is at rest.
TEST_F(ClaudeSessionStoreTest, AListingAtRestStandsUntilSomethingBelowTheRootChanges) {
  struct Change {
    const char *name;
    std::function<void()> apply;
    std::vector<std::string> listed;
    int reads;        // record files read in all
    double activity;  // of the last listed
  };
  const fs::path project = records / "project";
  const std::vector<Change> changes{
      {"nothing", [] {}, {"local_1"}, 1, 1},
      {"a record appended to",
       [&] { std::ofstream(project / "local_1.json", std::ios::app) << std::string(64, ' '); },
       {"local_1"}, 2, 1},
      {"a record replaced by a rename",
       [&] {
         writeClaudeTestFile(project / ".next", recordText("local_1", 9));
         fs::rename(project / ".next", project / "local_1.json");
       },
       {"local_1"}, 2, 9},
      {"a record added in a folder made empty after the last listing",
       [&] { writeClaudeTestFile(records / "later" / "local_2.json", recordText("local_2", 2)); },
       {"local_2", "local_1"}, 2, 1},
      {"the folder removed", [&] { fs::remove_all(project); }, {}, 1, 0},
      {"the root removed and made again",
       [&] {
         fs::remove_all(records);
         writeClaudeTestFile(records / "local_3.json", recordText("local_3", 3));
       },
       {"local_3"}, 2, 3},
  };
  for (const auto &change : changes) {
    SCOPED_TRACE(change.name);
    fs::remove_all(records);
    writeClaudeTestFile(project / "local_1.json", recordText("local_1", 1));
    fs::create_directories(records / "later");
    core::ManualClock now(core::systemWallClock()() + std::chrono::seconds(3));
    int reads = 0;
    ClaudeDesktopSessionStore store(home / "Claude", home / "projects",
                                    {now.wallClock(), [&reads](const fs::path &) { ++reads; }, {}});
    const ClaudeSessionListing first = store.sessionListing();
    EXPECT_EQ(sessionIDsOf(*first), std::vector<std::string>{"local_1"});
    EXPECT_EQ(store.sessionListing(), first) << "the very listing stands";
    EXPECT_EQ(reads, 1);
    change.apply();
    now.advance(std::chrono::seconds(3));
    const ClaudeSessionListing listed = store.sessionListing();
    EXPECT_EQ(sessionIDsOf(*listed), change.listed);
    EXPECT_EQ(reads, change.reads);
    EXPECT_EQ(listed == first, std::string_view(change.name) == "nothing") << "a listing made again is a new one";
    if (!listed->empty()) {
      EXPECT_EQ(listed->back().lastActivityAt, claudeSessionRecord("local_1", change.activity).lastActivityAt);
    }
    EXPECT_EQ(store.sessionListing(), listed) << "and it stands again";
    EXPECT_EQ(reads, change.reads);
  }
}

// A write through another name of a record file (a hard link in a folder
// outside the records) is heard only in that name's folder: a file with
// more than one name is looked at at every listing, and its change shows at
// the next one. While it is unchanged, the listing at rest still stands.
TEST_F(ClaudeSessionStoreTest, ARecordRetitledThroughAHardLinkIsSeenAtTheNextListing) {
  const fs::path file = records / "project" / "local_1.json";
  const fs::path otherName = home / "elsewhere" / "local_1.json";
  writeClaudeTestFile(file, titledRecordText("AAAA"));
  fs::create_directories(otherName.parent_path());
  fs::create_hard_link(file, otherName);
  core::ManualClock now(core::systemWallClock()() + std::chrono::seconds(3));
  int reads = 0;
  ClaudeDesktopSessionStore store(home / "Claude", home / "projects",
                                  {now.wallClock(), [&reads](const fs::path &) { ++reads; }, {}});
  const ClaudeSessionListing first = store.sessionListing();
  EXPECT_EQ(titleIn(*first), "AAAA");
  EXPECT_EQ(store.sessionListing(), first) << "an unchanged file keeps the listing";
  EXPECT_EQ(reads, 1);

  rewriteInPlace(otherName, titledRecordText("BBBB"), false);
  now.advance(std::chrono::seconds(3));
  const ClaudeSessionListing retitled = store.sessionListing();
  EXPECT_EQ(titleIn(*retitled), "BBBB");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(store.sessionListing(), retitled) << "and the new listing stands";
  EXPECT_EQ(reads, 2);
}

// Each file alone in the root: whether it is listed.
TEST(ClaudeSessionRecordDecoding, KeepsWhatDecodesStrictlyAndIsNotArchived) {
  struct Case {
    const char *story;
    std::string text;
    bool listed;
  };
  const std::string base = R"("sessionId":"local_1","cwd":"/w","lastActivityAt":1700000000000)";
  const Case cases[] = {
      {"the required keys alone", "{" + base + "}", true},
      {"unknown keys are ignored", "{" + base + R"(,"future":{"x":[1,2]}})", true},
      {"null optional keys are absent", "{" + base + R"(,"title":null,"cliSessionId":null,"error":null})", true},
      {"a fractional activity time", R"({"sessionId":"local_1","cwd":"/w","lastActivityAt":1700000000000.5})", true},
      {"not archived", "{" + base + R"(,"isArchived":false})", true},
      {"archived", "{" + base + R"(,"isArchived":true})", false},
      {"archived as text", "{" + base + R"(,"isArchived":"true"})", false},
      {"no cwd", R"({"sessionId":"local_1","lastActivityAt":1})", false},
      {"a null session id", R"({"sessionId":null,"cwd":"/w","lastActivityAt":1})", false},
      {"no activity time", R"({"sessionId":"local_1","cwd":"/w"})", false},
      {"an activity time as text", R"({"sessionId":"local_1","cwd":"/w","lastActivityAt":"1"})", false},
      {"completed turns as text", "{" + base + R"(,"completedTurns":"3"})", false},
      {"fractional completed turns", "{" + base + R"(,"completedTurns":1.5})", false},
      {"completed turns", "{" + base + R"(,"completedTurns":3})", true},
      {"an error object", "{" + base + R"(,"error":{"message":"x"}})", false},
      {"a bridge id that is a number", "{" + base + R"(,"bridgeSessionIds":["a",1]})", false},
      {"bridge ids", "{" + base + R"(,"bridgeSessionIds":["a","b"]})", true},
      {"a title that is a number", "{" + base + R"(,"title":7})", false},
      {"a focus time as text", "{" + base + R"(,"lastFocusedAt":"now"})", false},
      {"an array", "[{" + base + "}]", false},
      {"not JSON", "{" + base, false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    vesk::testing::TemporaryDirectory support;
    writeClaudeTestFile(support / "claude-code-sessions" / "local_1.json", c.text);
    ClaudeDesktopSessionStore store(support.path(), support / "projects");
    EXPECT_EQ(store.sessionRecords().size(), c.listed ? 1u : 0u) << c.story;
  }
}

TEST(ClaudeSessionRecordDecoding, ReadsEveryListedKey) {
  auto decoded = decodeClaudeDesktopSessionRecord(
      R"({"sessionId":"local_1","cliSessionId":"cli-1","bridgeSessionIds":["b1","b2"],"title":"Fix it",)"
      R"("cwd":"/w","lastActivityAt":1700000000123,"lastFocusedAt":1700000000000,"isArchived":false,)"
      R"("model":"opus","effort":"high","permissionMode":"plan","completedTurns":4,"error":""})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cliSessionId, "cli-1");
  EXPECT_EQ(decoded->bridgeSessionIds, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(decoded->title, "Fix it");
  EXPECT_EQ(decoded->lastActivityAt, core::dateFromMillisecondsSince1970(1700000000123));
  EXPECT_EQ(decoded->lastFocusedAt, core::dateFromMillisecondsSince1970(1700000000000));
  EXPECT_EQ(decoded->isArchived, false);
  EXPECT_EQ(decoded->model, "opus");
  EXPECT_EQ(decoded->effort, "high");
  EXPECT_EQ(decoded->permissionMode, "plan");
  EXPECT_EQ(decoded->completedTurns, 4);
  EXPECT_EQ(decoded->error, "");
  auto again = decodeClaudeDesktopSessionRecord(claudeSessionRecordText(*decoded));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *decoded);
}

TEST_F(ClaudeSessionStoreTest, SortsByActivityThenSessionIDInCodePointOrderThenWalkOrder) {
  auto write = [&](const std::string &file, const std::string &sessionID, double activity, const std::string &title) {
    auto record = claudeSessionRecord(sessionID, activity);
    record.title = title;
    writeClaudeTestFile(records / file, claudeSessionRecordText(record));
  };
  write("local_1.json", "local_b", 100, "b");
  write("local_2.json", "local_z", 200, "newest");
  write("local_3.json", "local_\xC3\xA9", 100, "e acute"); // U+00E9 sorts after "z"
  write("a/local_4.json", "local_a", 100, "first a");       // the walk meets "a/" before "local_5.json"
  write("local_5.json", "local_a", 100, "second a");
  write("local_6.json", "local_Z", 100, "capital");
  std::vector<std::string> titles;
  for (const auto &record : store.sessionRecords())
    titles.push_back(record.title.value_or("?"));
  EXPECT_EQ(titles, (std::vector<std::string>{"newest", "capital", "first a", "second a", "b", "e acute"}));
}

// Which file is the transcript of CLI session "abc".
TEST(ClaudeTranscriptLookup, IsTheFirstFileNamedForTheSessionInTheWalkAndOnlyARegularOne) {
  struct Case {
    const char *story;
    std::function<void(const fs::path &projects)> prepare;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"in a project folder",
       [](const fs::path &p) { writeClaudeTestFile(p / "-Users-me-app" / "abc.jsonl", transcriptAnswering("found")); },
       "found"},
      {"the first of two in walk order",
       [](const fs::path &p) {
         writeClaudeTestFile(p / "b" / "abc.jsonl", transcriptAnswering("second"));
         writeClaudeTestFile(p / "a" / "abc.jsonl", transcriptAnswering("first"));
       },
       "first"},
      {"names that differ",
       [](const fs::path &p) {
         writeClaudeTestFile(p / "abc.JSONL", transcriptAnswering("upper"));
         writeClaudeTestFile(p / "abc.jsonl.bak", transcriptAnswering("backup"));
         writeClaudeTestFile(p / "xabc.jsonl", transcriptAnswering("prefixed"));
         writeClaudeTestFile(p / "abc.json", transcriptAnswering("json"));
       },
       std::nullopt},
      {"inside a hidden folder",
       [](const fs::path &p) { writeClaudeTestFile(p / ".trash" / "abc.jsonl", transcriptAnswering("hidden")); },
       std::nullopt},
      {"a link to a transcript",
       [](const fs::path &p) {
         writeClaudeTestFile(p / "real.jsonl", transcriptAnswering("through a link"));
         fs::create_symlink(p / "real.jsonl", p / "abc.jsonl");
       },
       std::nullopt},
      {"a folder named like it, met first",
       [](const fs::path &p) {
         fs::create_directories(p / "a" / "abc.jsonl");
         writeClaudeTestFile(p / "b" / "abc.jsonl", transcriptAnswering("later"));
       },
       std::nullopt},
      {"a FIFO named like it (the read must not wait for a writer)",
       [](const fs::path &p) {
         fs::create_directories(p);
         ASSERT_EQ(::mkfifo((p / "abc.jsonl").c_str(), 0600), 0);
       },
       std::nullopt},
  };
  for (const auto &c : cases) {
    vesk::testing::TemporaryDirectory home;
    c.prepare(home / "projects");
    ClaudeDesktopSessionStore store(home / "Claude", home / "projects");
    auto turn = store.latestAssistantTurn(claudeSessionRecord("local_1", 1, "abc"), false);
    EXPECT_EQ(turn ? std::optional(turn->text) : std::nullopt, c.text) << c.story;
  }
}

TEST_F(ClaudeSessionStoreTest, ARecordWithoutACLISessionHasNoTurn) {
  writeClaudeTestFile(projects / "abc.jsonl", transcriptAnswering("x"));
  EXPECT_FALSE(store.latestAssistantTurn(claudeSessionRecord("local_1", 1), false));
  EXPECT_FALSE(store.latestAssistantTurn(claudeSessionRecord("local_1", 1, ""), false));
}

TEST_F(ClaudeSessionStoreTest, OnlyTheLastQuarterMebibyteOfATranscriptCounts) {
  // The user turn opens the file and lies before the tail: scanning starts
  // at the tail's first whole line, and the turn has no start time.
  std::string transcript =
      R"({"type":"user","timestamp":"2026-01-01T10:00:00.000Z","message":{"content":"start"}})"
      "\n";
  const std::string filler(1000, 'f');
  int part = 0;
  while (transcript.size() < 300 * 1024) {
    transcript += R"({"type":"assistant","timestamp":"2026-01-01T10:01:00.000Z","message":{"content":[{"type":"text","text":"part )" +
                  std::to_string(++part) + " " + filler + R"("}]}})" + "\n";
  }
  transcript +=
      R"({"type":"assistant","timestamp":"2026-01-01T10:02:00.000Z","message":{"stop_reason":"end_turn","content":[]}})"
      "\n";
  writeClaudeTestFile(projects / "p" / "abc.jsonl", transcript);
  auto turn = store.latestAssistantTurn(claudeSessionRecord("local_1", 1, "abc"), false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "part " + std::to_string(part) + " " + filler);
  EXPECT_EQ(turn->startedAt, std::nullopt);
  EXPECT_EQ(turn->completedAt, core::parseInternetDateTime("2026-01-01T10:02:00Z").value());
}

// A transcript's turn is derived again whenever the file changed, and a
// transcript that grew gives what a first reading of the whole file gives,
// also once the growth moves the last quarter mebibyte past what was read.
TEST_F(ClaudeSessionStoreTest, ATranscriptsTurnFollowsEveryChangeOfTheFile) {
  const auto record = claudeSessionRecord("local_1", 1, "abc");
  const fs::path file = projects / "p" / "abc.jsonl";
  for (const auto &change : fileChanges) {
    SCOPED_TRACE(change.name);
    vesk::testing::TemporaryDirectory folder;
    ClaudeDesktopSessionStore live(folder / "Claude", folder / "projects");
    const fs::path transcript = folder / "projects" / "p" / "abc.jsonl";
    const std::string first = transcriptAnswering("AAAA");
    writeClaudeTestFile(transcript, first);
    ASSERT_TRUE(live.latestAssistantTurn(record, false));
    EXPECT_EQ(live.latestAssistantTurn(record, false)->text, "AAAA");
    const bool sameSize = std::string(change.name).starts_with("rewritten");
    change.apply(transcript, sameSize ? transcriptAnswering("BBBB") : first + transcriptAnswering("BBBBB"));
    auto turn = live.latestAssistantTurn(record, true);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->text, sameSize ? "BBBB" : "BBBBB");
    EXPECT_FALSE(turn->completedAt) << "a turn in progress has no completion, kept or not";
  }

  // At rest, an unchanged transcript is not read again; one that grows
  // past the quarter mebibyte, a line at a time and then by much more than
  // the tail at once, reads as a fresh store reads it.
  core::ManualClock later(core::dateFromSecondsSince1970(4'000'000'000.0));
  int reads = 0;
  ClaudeDesktopSessionStore atRest(home / "Claude", home / "projects",
                                   {later.wallClock(), [&reads](const fs::path &) { ++reads; }, {}});
  std::string text = R"({"type":"user","timestamp":"2026-01-01T10:00:00.000Z","message":{"content":"start"}})"
                     "\n";
  writeClaudeTestFile(file, text);
  EXPECT_FALSE(atRest.latestAssistantTurn(record, false));
  EXPECT_FALSE(atRest.latestAssistantTurn(record, false));
  EXPECT_EQ(reads, 1);
  const std::string filler(1000, 'f');
  auto entry = [&](int part) {
    return R"({"type":"assistant","timestamp":"2026-01-01T10:01:00.000Z","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"part )" +
           std::to_string(part) + " " + filler + R"("}]}})" + "\n";
  };
  int part = 0;
  for (std::size_t grown : {std::size_t{200}, std::size_t{1'200}, std::size_t{700'000}}) {
    std::string more;
    while (more.size() < grown)
      more += entry(++part);
    text += more;
    std::ofstream(file, std::ios::app | std::ios::binary) << more;
    ClaudeDesktopSessionStore fresh(home / "Claude", home / "projects");
    auto expected = fresh.latestAssistantTurn(record, false);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->text, "part " + std::to_string(part) + " " + filler);
    EXPECT_EQ(atRest.latestAssistantTurn(record, false), expected) << "after " << grown << " more bytes";
  }
  // A line cut short and then completed, and one written at the very end
  // of the kept bytes' overlap, read whole.
  std::ofstream(file, std::ios::app | std::ios::binary) << entry(++part).substr(0, 40);
  (void)atRest.latestAssistantTurn(record, false);
  std::ofstream(file, std::ios::app | std::ios::binary) << entry(part).substr(40);
  ClaudeDesktopSessionStore fresh(home / "Claude", home / "projects");
  EXPECT_EQ(atRest.latestAssistantTurn(record, false), fresh.latestAssistantTurn(record, false));
  EXPECT_EQ(atRest.latestAssistantTurn(record, false)->text, "part " + std::to_string(part) + " " + filler);
}

// The reads run on the queue given; the results come back on the awaiting
// executor.
TEST_F(ClaudeSessionStoreTest, ReadsOnItsQueueAndAnswersOnTheCallersExecutor) {
  writeClaudeTestFile(records / "local_1.json", claudeSessionRecordText(claudeSessionRecord("local_1", 2, "abc")));
  writeClaudeTestFile(projects / "abc.jsonl", transcriptAnswering("queued"));
  core::SerialQueue caller("claude store test caller");
  core::SerialQueue reads(clients::ClaudeDesktopSessionStore::queueLabel);
  vesk::testing::Recorder<std::string> answers;
  core::start(caller, store.loadSessionRecords(reads),
              [&](core::TaskResult<clients::ClaudeSessionListing> listed) {
                ASSERT_TRUE(listed);
                answers.add((caller.isCurrent() ? "on the caller: " : "elsewhere: ") +
                            ((*listed)->empty() ? std::string("none") : (*listed)->front().sessionId));
              });
  core::start(caller, store.loadLatestAssistantTurn(reads, claudeSessionRecord("local_1", 2, "abc"), true),
              [&](core::TaskResult<std::optional<ClaudeAssistantTurnSnapshot>> turn) {
                ASSERT_TRUE(turn);
                answers.add((caller.isCurrent() ? "on the caller: " : "elsewhere: ") +
                            (*turn ? (*turn)->text : std::string("none")) +
                            ((*turn && (*turn)->completedAt) ? " completed" : ""));
              });
  ASSERT_TRUE(answers.waitForCount(2));
  caller.sync();
  EXPECT_EQ(answers.values(), (std::vector<std::string>{"on the caller: local_1", "on the caller: queued"}));
}

TEST(ClaudeSessionStoreLocations, DefaultToClaudeDesktopsAndClaudeCodesFoldersInTheHomeFolder) {
  vesk::testing::TemporaryDirectory home;
  vesk::testing::ScopedEnvironmentVariable variable("HOME", home.path());
  ClaudeDesktopSessionStore store;
  EXPECT_EQ(store.sessionRoot(), home / "Library" / "Application Support" / "Claude" / "claude-code-sessions");
  EXPECT_EQ(store.transcriptRoot(), home / ".claude" / "projects");
  ClaudeDesktopSessionStore given(home / "support", home / "transcripts");
  EXPECT_EQ(given.sessionRoot(), home / "support" / "claude-code-sessions");
  EXPECT_EQ(given.transcriptRoot(), home / "transcripts");
}

} // namespace
