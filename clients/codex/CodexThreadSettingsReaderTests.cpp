/*
 * Checks the thread settings reader against real SQLite files in a temporary folder. Most tests
 * call the plain reader on the test thread and look at which rows, files and queries give
 * settings. One runs the queued reader with a hand-pumped executor as the caller, to see where the
 * result arrives. The last checks the default path under a replaced HOME.
 */
#include "clients/codex/CodexThreadSettingsReader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "clients/codex/CodexIntegrationDependencies.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/Task.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;

using vesk::testing::executeSQL;

class CodexThreadSettingsReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Columns without types, as a runtime's own migrations might leave them:
    // every value keeps the storage class it was written with.
    executeSQL(database, R"(
        CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, model, reasoning_effort);
        INSERT INTO threads VALUES ('thread-1', 'A', 'gpt-5-codex', 'high');
        INSERT INTO threads VALUES ('padded', 'B', ' gpt-5 ', 'medium
');
        INSERT INTO threads VALUES ('it''s; here', 'C', 'o3', 'low');
        INSERT INTO threads VALUES ('null-effort', 'D', 'gpt-5', NULL);
        INSERT INTO threads VALUES ('null-model', 'E', NULL, 'low');
        INSERT INTO threads VALUES ('empty', 'F', '', '');
        INSERT INTO threads VALUES ('integer-model', 'G', 5, 'high');
        INSERT INTO threads VALUES ('real-effort', 'H', 'gpt-5', 0.5);
        INSERT INTO threads VALUES ('blob-model', 'I', X'00FF', 'high');
    )");
  }

  // Must stay above database, whose path is built from it.
  vesk::testing::TemporaryDirectory folder;
  std::filesystem::path database = folder / "state_5.sqlite";
};

TEST_F(CodexThreadSettingsReaderTest, OnlyARowWithTwoTextValuesGivesSettingsAndTheyStayAsStored) {
  struct Case {
    const char *id;
    std::optional<CodexThreadSettings> settings;
  };
  // An empty string is a value and gives settings, while NULL and numbers do not. The blob's bytes
  // 00 FF split into the six-bit groups 0, 15 and 60, which Base64 writes as A, P and 8, plus one
  // "=" of padding. THREAD-1 finds nothing because SQLite compares text by case unless told
  // otherwise.
  const Case cases[] = {
      {"thread-1", CodexThreadSettings{"gpt-5-codex", "high"}},
      {"padded", CodexThreadSettings{" gpt-5 ", "medium\n"}},
      {"it's; here", CodexThreadSettings{"o3", "low"}},
      {"empty", CodexThreadSettings{"", ""}},
      {"blob-model", CodexThreadSettings{"AP8=", "high"}}, // a BLOB arrives as its Base64 text
      {"null-effort", std::nullopt},
      {"null-model", std::nullopt},
      {"integer-model", std::nullopt},
      {"real-effort", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
      // Bound, never pasted into the query: these only fail to match.
      {"x' OR '1'='1", std::nullopt},
      {"thread-1'; DROP TABLE threads; --", std::nullopt},
      {"THREAD-1", std::nullopt},
  };
  CodexThreadSettingsReader reader{database};
  for (const auto &c : cases)
    EXPECT_EQ(reader.read(c.id), c.settings) << c.id;
  // Reading a known row once more, after the ids that contain SQL, shows that none of them was run
  // as a statement.
  EXPECT_EQ(reader.read("thread-1"), (CodexThreadSettings{"gpt-5-codex", "high"})) << "the table is intact";
}

TEST_F(CodexThreadSettingsReaderTest, ADatabaseThatCannotAnswerGivesNothing) {
  // Holds a row that would match, but in a table of another name.
  auto withoutTable = folder / "other.sqlite";
  executeSQL(withoutTable, "CREATE TABLE sessions (id TEXT, model TEXT, reasoning_effort TEXT);"
                           "INSERT INTO sessions VALUES ('thread-1', 'gpt-5', 'high');");
  // The id and the model are there, yet the query names a missing column and fails as a whole:
  // there are no half-filled settings.
  auto withoutColumn = folder / "old.sqlite";
  executeSQL(withoutColumn, "CREATE TABLE threads (id TEXT, model TEXT);"
                            "INSERT INTO threads VALUES ('thread-1', 'gpt-5');");
  auto notADatabase = folder / "text.sqlite";
  std::ofstream(notADatabase) << "this is not a SQLite database, only some text that is long enough";
  std::filesystem::create_directories(folder / "folder.sqlite");

  // The last three are a missing file, a directory and an empty path.
  for (const auto &path : {withoutTable, withoutColumn, notADatabase, folder / "missing.sqlite",
                           folder / "folder.sqlite", std::filesystem::path()})
    EXPECT_EQ(CodexThreadSettingsReader{path}.read("thread-1"), std::nullopt) << path;
  // SQLite's ordinary open mode creates a missing file, so this would catch a reader that is not
  // opened read-only.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.sqlite")) << "a read never creates the database";
}

TEST_F(CodexThreadSettingsReaderTest, AnEndlessViewIsAReadOverTheWorkBound) {
  auto endless = folder / "endless.sqlite";
  // The view yields x1, x2, x3 and so on without end. No row is ever called thread-1, so that
  // search can finish only by being cut off at the work bound.
  executeSQL(endless, R"(
      CREATE VIEW threads AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)
        SELECT 'x' || n AS id, 'gpt-5' AS model, 'high' AS reasoning_effort FROM r;)");
  CodexThreadSettingsReader reader{endless};
  auto settings = reader.lookUp("thread-1");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, vesk::automation::AutomationFailure::timeout);
  // Runs the endless search a second time, so this test waits for the bound twice. Here the
  // timeout turns into nothing.
  EXPECT_EQ(reader.read("thread-1"), std::nullopt);
  // x1 is the first row produced, and LIMIT 1 ends the query there, well before the bound.
  EXPECT_EQ(reader.lookUp("x1").value(), (CodexThreadSettings{"gpt-5", "high"})) << "a row it reaches is read";
}

TEST_F(CodexThreadSettingsReaderTest, TheChannelReadsOffTheAwaitingExecutorAndHandsTheResultBack) {
  vesk::automation::testing::PumpedExecutor main;
  CodexQueuedThreadSettingsReader channel(
      std::make_unique<vesk::core::SerialQueue>(CodexQueuedThreadSettingsReader::queueLabel), database);
  // The outer optional tells whether the callback has stored an answer, the inner one whether the
  // thread had settings. With a single layer, an empty answer would look like none and the wait
  // would go on.
  std::optional<std::optional<CodexThreadSettings>> result;
  bool resumedOnMain = false;
  // The callback refers to locals of this test, so the test has to pump until it has run.
  vesk::core::start(main, channel.read("thread-1"), [&](vesk::core::TaskResult<std::optional<CodexThreadSettings>> read) {
    resumedOnMain = main.isCurrent();
    if (read)
      result = *read;
  });
  // The read works on the channel's own queue, but its callback comes back to main, which makes
  // progress as the test thread pumps it.
  ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(resumedOnMain);
  EXPECT_EQ(*result, (CodexThreadSettings{"gpt-5-codex", "high"}));
}

TEST(CodexThreadSettingsReaderPath, TheRuntimesDatabaseLiesInTheCodexFolderOfTheHome) {
  // Replaces HOME for this scope, so the expected path does not depend on the machine running the
  // test.
  vesk::testing::ScopedEnvironmentVariable home("HOME", "/home/someone");
  EXPECT_EQ(CodexThreadSettingsReader::defaultDatabasePath(), "/home/someone/.codex/state_5.sqlite");
  // The member's default is computed at each construction, so a reader made now sees the replaced
  // HOME.
  EXPECT_EQ(CodexThreadSettingsReader().databasePath, "/home/someone/.codex/state_5.sqlite");
}

} // namespace
