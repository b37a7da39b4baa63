#include "clients/claude/ClaudeDesktopSessionStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/DateFormat.h"
#include "core/EventLoop.h"
#include "test_support/EnvironmentVariable.h"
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

// The listing keeps what each file decoded to until the file changes. A
// file rewritten in place to the same size with its old modification time
// put back shows that the cache is what answers.
TEST_F(ClaudeSessionStoreTest, ARecordFileIsReadAgainWhenItsIdentitySizeOrModificationTimeMoved) {
  auto titleIn = [&](const std::vector<ClaudeDesktopSessionRecord> &listed) {
    return listed.size() == 1 ? listed.front().title.value_or("-") : std::to_string(listed.size()) + " records";
  };
  auto write = [&](const fs::path &path, const std::string &title, std::optional<struct timespec> modified) {
    auto record = claudeSessionRecord("local_1", 1);
    record.title = title;
    writeClaudeTestFile(path, claudeSessionRecordText(record));
    if (modified) {
      struct timespec times[2] = {*modified, *modified};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  const fs::path file = records / "local_1.json";
  const struct timespec early {1'700'000'000, 0}, late {1'700'000'100, 5};
  write(file, "AAAA", early);
  EXPECT_EQ(titleIn(store.sessionRecords()), "AAAA");

  write(file, "BBBB", early); // in place, same size, same time: the cache answers
  EXPECT_EQ(titleIn(store.sessionRecords()), "AAAA");
  write(file, "CCCC", late); // a new modification time
  EXPECT_EQ(titleIn(store.sessionRecords()), "CCCC");
  write(file, "DDDDD", late); // a new size
  EXPECT_EQ(titleIn(store.sessionRecords()), "DDDDD");
  write(records / "replacement", "EEEEE", late); // another file, renamed over it
  fs::rename(records / "replacement", file);
  EXPECT_EQ(titleIn(store.sessionRecords()), "EEEEE");
  fs::remove(file);
  EXPECT_EQ(titleIn(store.sessionRecords()), "0 records");
  write(file, "FFFFF", late); // back, with the same stamp as before it went
  EXPECT_EQ(titleIn(store.sessionRecords()), "FFFFF");
  EXPECT_EQ(titleIn(readClaudeSessionRecords(records)), "FFFFF");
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

// The reads run on the store's queue; the results come back on the
// awaiting executor.
TEST_F(ClaudeSessionStoreTest, ReadsOnItsQueueAndAnswersOnTheCallersExecutor) {
  writeClaudeTestFile(records / "local_1.json", claudeSessionRecordText(claudeSessionRecord("local_1", 2, "abc")));
  writeClaudeTestFile(projects / "abc.jsonl", transcriptAnswering("queued"));
  core::SerialQueue caller("claude store test caller");
  vesk::testing::Recorder<std::string> answers;
  core::start(caller, store.loadSessionRecords(),
              [&](core::TaskResult<std::vector<ClaudeDesktopSessionRecord>> listed) {
                ASSERT_TRUE(listed);
                answers.add((caller.isCurrent() ? "on the caller: " : "elsewhere: ") +
                            (listed->empty() ? std::string("none") : listed->front().sessionId));
              });
  core::start(caller, store.loadLatestAssistantTurn(claudeSessionRecord("local_1", 2, "abc"), true),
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
