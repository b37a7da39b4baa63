/*
 * Runs the registry index against real SQLite files that each test writes into a temporary
 * directory, and checks the ordering, the phases and the exact error that comes back. Most tests
 * are tables of cases: a case holds SQL and an expected result, the fixture turns the SQL into a
 * fresh database and an index over it, and the answer is compared by value or by error. The later
 * tests bound the cost of a read: values too large, queries too slow, and memory use. Those take a
 * clock from the test, or run again in a child process, so that neither machine speed nor the
 * test's own setup decides the outcome.
 */
#include "clients/cursor/CursorComposerHeaderIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "clients/cursor/testing/CursorFixtures.h"
#include "test_support/ChildTestRun.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using namespace cursor::testing;
using domain::ClientActionFailure;
using domain::ClientResourcePhase;
using domain::CursorIntegrationError;

// Returns the specific error through an implicit conversion to CursorTaskDataError, so expected
// and actual errors have one type and compare with ==, code and message together.
CursorTaskDataError cursorError(ClientActionFailure failure, std::string message) {
  return CursorIntegrationError{failure, std::move(message)};
}

// Keeps the order of the list, so one comparison checks which tasks are listed and in what
// sequence.
std::vector<std::string> ids(const std::vector<domain::ClientResource> &resources) {
  std::vector<std::string> result;
  for (const auto &resource : resources)
    result.push_back(resource.id);
  return result;
}

// Expected values compare by their value or their error.
template <class T>
void expectResult(const CursorTaskDataResult<T> &actual, const CursorTaskDataResult<T> &expected) {
  // This assertion ends the helper on a mismatch, so below it both sides are known to hold the
  // same kind of content and dereferencing or calling error() is valid on both. It leaves the
  // helper alone, not the calling test, so a loop over cases goes on to the next one. The message
  // asks for the error only when there is one.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << (actual ? "" : actual.error().description());
  if (expected)
    EXPECT_EQ(*actual, *expected);
  else
    EXPECT_EQ(actual.error(), expected.error());
}

// Members not set here keep their defaults (times 0, flags false), so ranks computed from such an
// entry can come only from its id, workspace and repositories.
CursorComposerHeaderIndex::Entry makeEntry(std::string id, std::string workspaceID,
                                       std::vector<std::string> repositories = {}) {
  CursorComposerHeaderIndex::Entry made;
  made.id = std::move(id);
  made.workspaceID = std::move(workspaceID);
  made.trackedRepositories = std::move(repositories);
  return made;
}

// Owns the temporary directory under which the homes lie. An index holds paths into it, so an
// index must not be used after its test has ended.
class CursorIndexTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory directory;
  // Number of homes made so far, and so also the number of the latest one: after a call of
  // indexWith, "home" plus this value names the directory that index reads. A test that adds
  // transcripts later relies on that.
  int homes = 0;

  // A fresh Cursor home whose database runs `sql` after the schema; its
  // queries' time limit follows `queryClock`.
  CursorComposerHeaderIndex indexWith(const std::string &sql, const std::string &schema = cursorStateSchemaSQL(),
                                      core::MonotonicClock queryClock = core::systemMonotonicClock()) {
    // Counting up first gives home1, home2 and so on. A directory of its own for each call matters
    // because the schema SQL creates tables, which would fail on a database that already has them,
    // and because rows of one case must not reach the next.
    CursorHome home(directory / ("home" + std::to_string(++homes)));
    std::filesystem::create_directories(home.database().parent_path());
    // The joined string is a temporary that lives to the end of this statement, long enough for
    // the call that takes its c_str(). The schema goes first because the case's SQL inserts into
    // its tables.
    vesk::testing::executeSQL(home.database(), (schema + sql).c_str());
    return CursorComposerHeaderIndex(home.database(), home.projectsRoot(), {}, core::systemWallClock(),
                                     std::move(queryClock));
  }

  // Puts valid sidebar settings in front of the rows, since listing fails without them and a case
  // about rows would then fail for the wrong reason. No task is active and none acknowledged.
  CursorTaskDataResult<std::vector<domain::ClientResource>> list(const std::string &rowsSQL,
                                                                 std::int64_t limit = 100) {
    return indexWith(sidebarSettingsSQL() + rowsSQL).entries(limit, {}, {});
  }
};

// The table must have exactly the known columns: one more is refused just like one fewer.
TEST_F(CursorIndexTest, TheRegistryIsReadOnlyInItsKnownShape) {
  std::string base = "CREATE TABLE ItemTable (key TEXT, value BLOB);";
  // Holds the seven columns that the cases share and ends in a comma; a case completes it with
  // checkpointAt and value to reach nine, or with a different tail to miss the shape.
  std::string nine = "composerId TEXT, workspaceId TEXT, createdAt INTEGER, lastUpdatedAt INTEGER, isArchived "
                     "INTEGER, isSubagent INTEGER, recency INTEGER, ";
  struct Case {
    const char *name;
    std::string schema;
    std::optional<CursorTaskDataError> error;
  };
  auto unsupported = cursorError(ClientActionFailure::incompatibleVersion, "Cursor's task registry schema is not supported");
  const Case cases[] = {
      {"nine columns", base + "CREATE TABLE composerHeaders (" + nine + "checkpointAt INTEGER, value TEXT);", std::nullopt},
      {"a tenth column", base + "CREATE TABLE composerHeaders (" + nine + "checkpointAt INTEGER, value TEXT, extra TEXT);",
       unsupported},
      {"no checkpointAt", base + "CREATE TABLE composerHeaders (" + nine + "value TEXT);", unsupported},
      {"no table", base, unsupported},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    auto result = indexWith("", entry.schema).validateSchema();
    if (entry.error)
      EXPECT_EQ(result.error(), *entry.error);
    else
      EXPECT_TRUE(result);
  }
  // With no database file the query itself fails, which is reported as verificationFailed and not
  // as an unsupported schema. A caller can thus tell a registry that can't be read from one of
  // another version.
  CursorComposerHeaderIndex missing(directory / "absent.vscdb", directory / "projects");
  EXPECT_EQ(missing.validateSchema().error(),
            cursorError(ClientActionFailure::verificationFailed, "Cursor's task schema could not be inspected"));
  // SQLite creates a missing file when it is opened for writing, so an absent file after the read
  // shows that the index did not open it that way.
  EXPECT_FALSE(std::filesystem::exists(directory / "absent.vscdb"));

  // The limit is checked before the database is opened.
  for (std::int64_t limit : {0, 501})
    EXPECT_EQ(missing.entries(limit, {}, {}).error(),
              cursorError(ClientActionFailure::invalidRequest, "Cursor task limit is invalid"));
  // 500 is the highest limit accepted, one below the refused 501; it equals maximumCandidateRows.
  EXPECT_TRUE(list(headerRowSQL({"c1"}), 500));
}

TEST_F(CursorIndexTest, TheSidebarMustBeSortedByUpdatedAndItsSectionOrderIsThatOfItsGrouping) {
  auto unavailable = cursorError(ClientActionFailure::verificationFailed, "Cursor's sidebar ordering settings are unavailable");
  struct Case {
    const char *name;
    std::string sql;
    CursorTaskDataResult<CursorComposerHeaderIndex::SidebarOrdering> expected;
  };
  // The section order is looked up under the name in groupBy. A missing list, or one whose items
  // are not strings, gives an empty order and not an error, while a missing groupBy, a value that
  // is no object and a value that is no text all fail. Sorting by anything but "updated" has its
  // own error, as incompatibleVersion, because recency would then not be the order the sidebar
  // shows.
  const Case cases[] = {
      {"ordered", sidebarSettingsSQL("repository", "updated", R"({"repository":["repo:/a","workspace:w1"],"none":["x"]})"),
       CursorComposerHeaderIndex::SidebarOrdering{"repository", {"repo:/a", "workspace:w1"}}},
      {"no order for the grouping", sidebarSettingsSQL("none", "updated", R"({"repository":["repo:/a"]})"),
       CursorComposerHeaderIndex::SidebarOrdering{"none", {}}},
      {"an order of another shape", sidebarSettingsSQL("repository", "updated", R"({"repository":[1]})"),
       CursorComposerHeaderIndex::SidebarOrdering{"repository", {}}},
      {"sorted otherwise, no section order", sidebarSettingsSQL("none", "created", "null"),
       core::Unexpected<CursorTaskDataError>(cursorError(
           ClientActionFailure::incompatibleVersion, "Cursor task keys require the sidebar to be sorted by Updated"))},
      {"without groupBy", itemSQL("cursor/glassSidebarSettings", R"({"sortAgentsBy":"updated"})"),
       core::Unexpected<CursorTaskDataError>(unavailable)},
      {"not an object", itemSQL("cursor/glassSidebarSettings", "[]"), core::Unexpected<CursorTaskDataError>(unavailable)},
      {"not text", "INSERT INTO ItemTable VALUES ('cursor/glassSidebarSettings', 7);",
       core::Unexpected<CursorTaskDataError>(unavailable)},
      {"no row", "", core::Unexpected<CursorTaskDataError>(cursorError(
                         ClientActionFailure::verificationFailed, "Cursor's sidebar settings could not be queried"))},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    expectResult(indexWith(entry.sql).sidebarSettings(), entry.expected);
  }
  // Text that does not parse fails with the JSON reader's own error, and so
  // does the whole list.
  auto index = indexWith(itemSQL("cursor/glassSidebarSettings", "{\"groupBy\":") + headerRowSQL({"c1"}));
  // The task row is valid, so the failure can come only from the truncated settings. Its cause is
  // the JSON reader's error type, not a CursorIntegrationError.
  auto unparsable = index.entries(10, {}, {});
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(std::holds_alternative<json::CodingError>(unparsable.error().cause));
}

// Separates rows that are left out quietly from rows that fail the whole list. A row of a kind the
// sidebar does not show is skipped; a listed kind with contradictory or malformed data is an
// error, so no partial list is returned.
TEST_F(CursorIndexTest, RowsFollowTheRegistrysRulesAndOneBadRowFailsTheList) {
  auto invalidDate = cursorError(ClientActionFailure::verificationFailed, "Cursor's task registry contains an invalid date");
  auto headerInvalid = cursorError(ClientActionFailure::verificationFailed, "Cursor's task header is invalid");
  // Replaces the header JSON alone and leaves the id column as given, which lets a case make the
  // two disagree.
  auto withHeader = [](const char *id, std::string header) {
    CursorHeaderRow row{id};
    row.header = std::move(header);
    return headerRowSQL(row);
  };
  // Goes into the database beside every case's row. A skipped row then leaves exactly "keep",
  // whereas a failing row takes this valid one down with it, so the two outcomes can't be
  // confused.
  std::string listed = headerRowSQL({"keep"});
  struct Case {
    const char *name;
    std::string rows;
    core::Expected<std::vector<std::string>, CursorTaskDataError> expected;
  };
  auto failing = [](CursorTaskDataError error) { return core::Unexpected<CursorTaskDataError>(std::move(error)); };
  // The flags count only as JSON booleans: "hasBeenInSidebar":1 leaves a draft hidden, true lists
  // it. The dates differ too: a lastUpdatedAt of 0 or NULL skips the row, but a NULL or fractional
  // createdAt, or a negative recency, fails the list. Where "c" is listed it precedes "keep"
  // because both rows have the default recency and the id then decides. The raw INSERT statements
  // are needed for NULL and 1.5, in the column order of the table.
  const Case cases[] = {
      {"no unifiedMode", withHeader("c", R"({"composerId":"c"})"), std::vector<std::string>{"keep"}},
      {"another mode", withHeader("c", R"({"composerId":"c","unifiedMode":"chat"})"), std::vector<std::string>{"keep"}},
      {"ephemeral", withHeader("c", agentHeader("c", R"("isEphemeral":true)")), std::vector<std::string>{"keep"}},
      {"a project", withHeader("c", agentHeader("c", R"("isProject":true)")), std::vector<std::string>{"keep"}},
      {"a draft", withHeader("c", agentHeader("c", R"("isDraft":true,"hasBeenInSidebar":1)")),
       std::vector<std::string>{"keep"}},
      {"a draft once in the sidebar", withHeader("c", agentHeader("c", R"("isDraft":true,"hasBeenInSidebar":true)")),
       std::vector<std::string>{"c", "keep"}},
      {"archived and subagent", [] {
         // Both rows carry the default header, so it is the two columns, tested in the SQL query's
         // WHERE clause, that keep them out.
         CursorHeaderRow archived{"a"}, subagent{"s"};
         archived.isArchived = true;
         subagent.isSubagent = true;
         return headerRowSQL(archived) + headerRowSQL(subagent);
       }(), std::vector<std::string>{"keep"}},
      {"lastUpdatedAt 0", headerRowSQL({"c", "w1", 5, 0, 2}), std::vector<std::string>{"keep"}},
      {"lastUpdatedAt missing",
       "INSERT INTO composerHeaders VALUES ('c','w1',5,NULL,0,0,2,0,'" + agentHeader("c") + "');",
       std::vector<std::string>{"keep"}},
      {"createdAt missing", "INSERT INTO composerHeaders VALUES ('c','w1',NULL,5,0,0,2,0,'" + agentHeader("c") + "');",
       failing(invalidDate)},
      {"createdAt a fraction", "INSERT INTO composerHeaders VALUES ('c','w1',1.5,5,0,0,2,0,'" + agentHeader("c") + "');",
       failing(invalidDate)},
      {"a negative recency", headerRowSQL({"c", "w1", 5, 6, -1}), failing(invalidDate)},
      {"another composerId in the header", withHeader("c", agentHeader("d")), failing(headerInvalid)},
      {"a header that is a list", withHeader("c", "[1]"), failing(headerInvalid)},
      {"an empty workspace", headerRowSQL({"c", ""}),
       failing(cursorError(ClientActionFailure::verificationFailed, "Cursor's task registry contains an empty ID"))},
      {"a header that is no text", "INSERT INTO composerHeaders VALUES ('c','w1',5,6,0,0,2,0,NULL);",
       failing(cursorError(ClientActionFailure::verificationFailed, "Cursor's task registry contains an invalid row"))},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    auto result = list(listed + entry.rows);
    if (entry.expected) {
      // The message is evaluated only if the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(result) << result.error().description();
      EXPECT_EQ(ids(*result), *entry.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), entry.expected.error());
    }
  }
  // A header that is not JSON at all keeps the parser's error as its cause, unlike a header that
  // parses but has the wrong shape, which gives "Cursor's task header is invalid".
  auto unparsable = list(listed + withHeader("c", "{\"composerId\":"));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(std::holds_alternative<json::CodingError>(unparsable.error().cause));
}

// The recencies run from 9 down to 4, which fixes the order of the result, so phases can be
// compared by position. Several tasks meet the conditions of more than one phase on purpose, to
// show which one wins.
TEST_F(CursorIndexTest, TasksBecomeResourcesWithTheirTimesTitlesAndPhasesInPrecedence) {
  // Created at 1,700,000,200,000 ms and updated at 1,700,000,100,000 ms: the larger of the two
  // becomes the task's time.
  CursorHeaderRow later{"later", "w1", 1'700'000'200'000, 1'700'000'100'000, 9};
  later.header = agentHeader("later", R"("name":"Fix the build","subtitle":"  ","hasUnreadMessages":true)");
  // Blocked by pending actions and, through its transcript below, ended in an error; being in the
  // active set outranks both. The blank name checks the fallback title.
  CursorHeaderRow running{"running", "w2", 1, 1'700'000'000'000, 8};
  running.header = agentHeader("running", R"("hasBlockingPendingActions":true,"name":"   ")");
  // Pending actions outrank unread messages.
  CursorHeaderRow waiting{"waiting", "w1", 1, 1'700'000'000'000, 7};
  waiting.header = agentHeader("waiting", R"("hasBlockingPendingActions":true,"hasUnreadMessages":true)");
  // Unread as well, but its transcript ends in an error, and failed outranks completedUnread.
  CursorHeaderRow failed{"failed", "w1", 1, 1'700'000'000'000, 6};
  failed.header = agentHeader("failed", R"("hasUnreadMessages":true)");
  // Updated at 1,700,000,000,500 ms and acknowledged at 1,700,000,000.5 s, the same instant. An
  // acknowledgement equal to the update is enough to make the task idle.
  CursorHeaderRow seen{"seen", "w1", 1, 1'700'000'000'500, 5};
  seen.header = agentHeader("seen", R"("hasUnreadMessages":true)");
  // Has no acknowledgement, yet ends up idle: the flag is the string "yes", not the boolean true,
  // and so does not count as unread.
  CursorHeaderRow unacknowledged{"unacknowledged", "w1", 1, 1'700'000'000'500, 4};
  unacknowledged.header = agentHeader("unacknowledged", R"("hasUnreadMessages":"yes")");

  std::string rows;
  for (const auto &row : {later, running, waiting, failed, seen, unacknowledged})
    rows += headerRowSQL(row);
  auto index = indexWith(sidebarSettingsSQL() + rows);
  // Names the same directory that indexWith has just used, so the transcripts land under the
  // projects root this index reads. No other index may be made between the two lines.
  CursorHome home(directory / ("home" + std::to_string(homes)));
  home.writeTranscript("w1", "failed", turnEndedRecord("error"));
  home.writeTranscript("w2", "running", turnEndedRecord("error"));

  // Acknowledgements are in seconds, the rows in milliseconds. "later" was acknowledged at
  // 1,700,000,000.0, which is 200 seconds before its time of 1,700,000,200, so it remains unread.
  auto result = index.entries(100, {"running"}, {{"seen", 1'700'000'000.5}, {"later", 1'700'000'000.0}});
  ASSERT_TRUE(result) << result.error().description();
  ASSERT_EQ(ids(*result), (std::vector<std::string>{"later", "running", "waiting", "failed", "seen", "unacknowledged"}));
  const auto &first = result->front();
  EXPECT_EQ(first.title, "Fix the build");
  // The stored subtitle is two spaces; blank text is treated as missing and replaced.
  EXPECT_EQ(first.subtitle, "Local");
  EXPECT_EQ(first.updatedAt, core::dateFromSecondsSince1970(1'700'000'200.0)); // createdAt, the later
  EXPECT_EQ(first.phase, ClientResourcePhase::completedUnread); // acknowledged before its update
  EXPECT_EQ(first.source, std::optional<std::string>("local"));
  EXPECT_EQ(first.metadata, (std::map<std::string, std::string>{{"orderSource", "composerHeaders.recency"},
                                                                {"workspaceID", "w1"}}));
  EXPECT_EQ((*result)[1].title, "Untitled task");
  std::vector<ClientResourcePhase> phases;
  for (const auto &resource : *result)
    phases.push_back(resource.phase);
  EXPECT_EQ(phases, (std::vector{ClientResourcePhase::completedUnread, ClientResourcePhase::active,
                                 ClientResourcePhase::waitingForInput, ClientResourcePhase::failed,
                                 ClientResourcePhase::idle, ClientResourcePhase::idle}));
}

// First checks the rank function alone, then the order of a list built on it.
TEST_F(CursorIndexTest, TheGroupRankFollowsTheSavedSectionOrder) {
  using Entry = CursorComposerHeaderIndex::Entry;
  // The position in this list is the rank, 0 to 2; an entry that matches nothing gets the list's
  // size, 3, and so sorts after every saved section.
  std::vector<std::string> order{"repo:/work/Beta", "workspace:w1", "repo:/home/x/alpha"};
  // The first repository decides. "/Users/me/ALPHA" matches "repo:/home/x/alpha" by its last
  // folder name without regard to case, giving 2, even though the second repository would give 0.
  Entry alpha = makeEntry("a", "w9", {"/Users/me/ALPHA", "/work/Beta"});
  // Without repositories the workspace is matched instead, here against "workspace:w1".
  Entry inW1 = makeEntry("b", "w1");
  Entry inW9 = makeEntry("c", "w9");
  // The trailing slash and the lower case must not keep "/elsewhere/beta/" from matching
  // "repo:/work/Beta".
  Entry beta = makeEntry("d", "w9", {"/elsewhere/beta/"});
  EXPECT_EQ(CursorComposerHeaderIndex::sidebarGroupRank(alpha, "repository", order), 2U);
  EXPECT_EQ(CursorComposerHeaderIndex::sidebarGroupRank(inW1, "repository", order), 1U);
  EXPECT_EQ(CursorComposerHeaderIndex::sidebarGroupRank(inW9, "repository", order), 3U);
  EXPECT_EQ(CursorComposerHeaderIndex::sidebarGroupRank(beta, "repository", order), 0U);
  for (const auto *ranked : {&alpha, &inW1, &inW9})
    EXPECT_EQ(CursorComposerHeaderIndex::sidebarGroupRank(*ranked, "none", order), 0U);

  // The list is ordered by rank, then recency, then id.
  CursorHeaderRow a{"a", "w9", 1, 5, 3}, b{"b", "w1", 1, 5, 1}, c{"c", "w9", 1, 5, 9}, e{"e", "w1", 1, 5, 1};
  a.header = agentHeader("a", R"("trackedGitRepos":[{"repoPath":"/Users/me/ALPHA"}])");
  // "e" is inserted before "b" although they tie in rank and recency, so the expected b, e can't
  // come from insertion order.
  std::string rows = headerRowSQL(a) + headerRowSQL(e) + headerRowSQL(b) + headerRowSQL(c);
  std::string sections = R"({"repository":["repo:/work/Beta","workspace:w1","repo:/home/x/alpha"]})";
  auto grouped = indexWith(sidebarSettingsSQL("repository", "updated", sections) + rows).entries(10, {}, {});
  ASSERT_TRUE(grouped);
  // The ranks are 1 for b and e, 2 for a, 3 for c. "c" has the highest recency, 9, and still comes
  // last, because rank is compared before recency.
  EXPECT_EQ(ids(*grouped), (std::vector<std::string>{"b", "e", "a", "c"}));
  auto ungrouped = indexWith(sidebarSettingsSQL("none", "updated", sections) + rows).entries(10, {}, {});
  ASSERT_TRUE(ungrouped);
  // With grouping "none" every rank is 0, so recency alone orders c (9), a (3) and then b and e (1
  // each), which the id separates.
  EXPECT_EQ(ids(*ungrouped), (std::vector<std::string>{"c", "a", "b", "e"}));
}

TEST_F(CursorIndexTest, ManyCandidatesGiveTheNewestFiveHundredCutToTheLimit) {
  // One transaction around the 600 inserts spares SQLite a commit to disk for each of them.
  std::string rows = "BEGIN;";
  for (int i = 0; i < 600; ++i) {
    char id[8];
    // Three padded digits make the id four characters, which fits the buffer with its terminator.
    // The recency equals the number, so c599 is the newest.
    std::snprintf(id, sizeof id, "c%03d", i);
    rows += headerRowSQL({id, "w1", 1, 5, i});
  }
  auto index = indexWith(sidebarSettingsSQL() + rows + "COMMIT;");
  auto all = index.entries(500, {}, {});
  ASSERT_TRUE(all) << all.error().description();
  ASSERT_EQ(all->size(), 500U);
  EXPECT_EQ(all->front().id, "c599");
  // 600 rows less the 500 read leaves c000 to c099 out, so c100 is the oldest one listed.
  EXPECT_EQ(all->back().id, "c100");
  // The same index with a smaller limit returns the head of the same order, not three arbitrary
  // rows.
  auto some = index.entries(3, {}, {});
  ASSERT_TRUE(some);
  EXPECT_EQ(ids(*some), (std::vector<std::string>{"c599", "c598", "c597"}));
}

TEST_F(CursorIndexTest, TheSelectedTaskIsTheStoredTextItself) {
  struct Case {
    const char *name;
    std::string sql;
    CursorTaskDataResult<std::optional<std::string>> expected;
  };
  // Blank text counts as no selection, but text that is not blank is returned untrimmed, so " c1 "
  // keeps its spaces and a quoted id its quotes. A value that is no text is an error, not an
  // absent selection.
  const Case cases[] = {
      {"none stored", "", std::optional<std::string>()},
      {"an id", itemSQL("cursor/glass.selectedAgent", "c1"), std::optional<std::string>("c1")},
      {"spaces kept", itemSQL("cursor/glass.selectedAgent", " c1 "), std::optional<std::string>(" c1 ")},
      {"a JSON text is not parsed", itemSQL("cursor/glass.selectedAgent", "\"c1\""), std::optional<std::string>("\"c1\"")},
      {"only spaces", itemSQL("cursor/glass.selectedAgent", "   "), std::optional<std::string>()},
      {"not text", "INSERT INTO ItemTable VALUES ('cursor/glass.selectedAgent', 12);",
       core::Unexpected<CursorTaskDataError>(
           cursorError(ClientActionFailure::verificationFailed, "Cursor's selected task is invalid"))},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // No sidebar settings are inserted: reading the selection does not depend on them.
    expectResult(indexWith(entry.sql).selectedComposerID(), entry.expected);
  }
  // A failing query passes the storage's own error on.
  auto missing = CursorComposerHeaderIndex(directory / "absent.vscdb", directory.path()).selectedComposerID();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<automation::AutomationError>(missing.error().cause));
  EXPECT_FALSE(missing.error().description().empty());
}

TEST(CursorIndexIntegers, OnlyWholeFiniteNumbersInRangeAreIntegers) {
  using domain::ClientValue;
  struct Case {
    ClientValue value;
    std::optional<std::int64_t> integer;
  };
  // The two large values mark the edges of the range. -2^63 is INT64_MIN and fits; 2^63 is one
  // past INT64_MAX and must be refused before any conversion, since casting an out-of-range double
  // to an integer is undefined. INT64_MAX itself is no double and rounds to 2^63, so a check with
  // <= against it would let this value through. Numeric text such as "12" is not converted.
  const Case cases[] = {
      {ClientValue::number(1'700'000'000'000.0), 1'700'000'000'000},
      {ClientValue::number(-3.0), -3},
      {ClientValue::number(-9'223'372'036'854'775'808.0), INT64_MIN},
      {ClientValue::number(9'223'372'036'854'775'808.0), std::nullopt},
      {ClientValue::number(1.5), std::nullopt},
      {ClientValue::number(NAN), std::nullopt},
      {ClientValue::number(INFINITY), std::nullopt},
      {ClientValue::string("12"), std::nullopt},
      {ClientValue::null(), std::nullopt},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(CursorComposerHeaderIndex::integerValue(entry.value), entry.integer);
}

// An empty message falls back to the fixed sentence, both on the error itself and when it is
// wrapped in a CursorTaskDataError, so a description is not blank.
TEST(CursorIntegrationError, DescribesItselfByItsMessageOrAFixedSentence) {
  EXPECT_EQ((CursorIntegrationError{ClientActionFailure::timeout, "It took too long"}).description(), "It took too long");
  EXPECT_EQ((CursorIntegrationError{ClientActionFailure::timeout, ""}).description(), "Cursor integration failed");
  EXPECT_EQ(CursorTaskDataError(CursorIntegrationError{ClientActionFailure::timeout, ""}).description(),
            "Cursor integration failed");
}

// ---- Size bounds ------------------------------------------------------------

// SQL for a text of `bytes` bytes of "0" (bytes even), made by SQLite
// itself, so the statement stays short.
std::string zerosSQL(std::int64_t bytes) { return "hex(zeroblob(" + std::to_string(bytes / 2) + "))"; }

// About 19 times maximumValueBytes, so a case can't pass by lying near the bound. It must be even,
// because zerosSQL halves it and hex() writes two characters for each byte.
constexpr std::int64_t hugeValueBytes = 20'000'000;

// A value past the bound fails the read that meets it, with the size named,
// whichever query meets it; the rows' sum past its bound too.
TEST_F(CursorIndexTest, AValueTooLargeFailsItsQueryWithTheSizeText) {
  const std::string size = CursorComposerHeaderIndex::valueTooLargeText;
  auto failureText = [&size](const char *text) { return std::string(text) + ": " + size; };
  // The huge name sits inside well-formed JSON with a matching composerId, which leaves size as
  // the reason for the read to fail.
  std::string header = "'{\"composerId\":\"c1\",\"name\":\"' || " + zerosSQL(hugeValueBytes) + " || '\"}'";
  // One statement: SQLite makes the rows itself.
  std::string manyHeaders = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) "
                            "INSERT INTO composerHeaders SELECT 'm' || i, 'w1', 1, 2, 0, 0, 1, 0, "
                            "'{\"composerId\":\"m' || i || '\",\"name\":\"' || " +
                            zerosSQL(20'000) + " || '\"}' FROM n;";
  // The check is a function that returns the error's description, so reads with different result
  // types fit into one table.
  struct Case {
    const char *name;
    std::string sql;
    std::function<std::string(const CursorComposerHeaderIndex &)> failure;
    std::string expected;
  };
  // An unexpected success becomes the text "no failure", which shows up as an ordinary mismatch in
  // the comparison.
  auto selected = [](const CursorComposerHeaderIndex &index) {
    auto read = index.selectedComposerID();
    return read ? std::string("no failure") : read.error().description();
  };
  auto listed = [](const CursorComposerHeaderIndex &index) {
    auto read = index.entries(100, {}, {});
    return read ? std::string("no failure") : read.error().description();
  };
  auto previewed = [](const CursorComposerHeaderIndex &index) {
    auto read = index.preview("c1", false, std::nullopt);
    return read ? std::string("no failure") : read.error().description();
  };
  // The selected task passes the storage's error on as it is, so its text is the size sentence
  // alone; the other reads put their own sentence and a colon before it. The last case tests the
  // sum: each name of 20,000 bytes is far below 1 MiB, but 450 of them make 9,000,000 bytes, past
  // the 8,388,608 of maximumResultBytes, while 450 rows stay within the query's 500.
  const Case cases[] = {
      {"the selected task",
       "INSERT INTO ItemTable VALUES ('cursor/glass.selectedAgent', " + zerosSQL(hugeValueBytes) + ");", selected,
       size},
      {"the sidebar settings",
       "INSERT INTO ItemTable VALUES ('cursor/glassSidebarSettings', " + zerosSQL(hugeValueBytes) + ");", listed,
       failureText("Cursor's sidebar settings could not be queried")},
      {"a task's header",
       sidebarSettingsSQL() + "INSERT INTO composerHeaders VALUES ('c1', 'w1', 1, 2, 0, 0, 1, 0, " + header + ");",
       listed, failureText("Cursor's recent tasks could not be queried")},
      {"a previewed task's header",
       sidebarSettingsSQL() + "INSERT INTO composerHeaders VALUES ('c1', 'w1', 1, 2, 0, 0, 1, 0, " + header + ");",
       previewed, failureText("Cursor's task preview could not be queried")},
      {"450 headers of 20 kB", sidebarSettingsSQL() + manyHeaders, listed,
       failureText("Cursor's recent tasks could not be queried")},
  };
  // The queries' clock stands still: reading megabytes takes a loaded
  // machine longer than the time limit, and the size bound is what these
  // cases are about.
  const core::Instant start = std::chrono::steady_clock::now();
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(testCase.failure(indexWith(testCase.sql, cursorStateSchemaSQL(), [start] { return start; })),
              testCase.expected);
  }
}

TEST_F(CursorIndexTest, TheQueriesTimeLimitFollowsTheClockItIsGiven) {
  std::string rows = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                     "INSERT INTO composerHeaders SELECT 'm' || i, 'w1', 1, 2, 0, 0, 1, 0, "
                     "'{\"composerId\":\"m' || i || '\",\"name\":\"Task\"}' FROM n;";
  const core::Instant start = std::chrono::steady_clock::now();
  // However often the clock is read it shows no time passed, so the query can't exceed its limit
  // even on a slow machine.
  auto standing = indexWith(sidebarSettingsSQL() + rows, cursorStateSchemaSQL(), [start] { return start; })
                      .entries(100, {}, {});
  EXPECT_TRUE(standing) << standing.error().description();
  // Each reading is a second past the last: the same rows outlast the
  // limit within the header query, however quick the machine.
  auto elapsed = std::make_shared<core::Instant>(start);
  // The time is held through a shared pointer because the clock is copied on its way into the
  // index; copies of the lambda advance the same instant and do not start again.
  auto racing = [elapsed] { return *elapsed += std::chrono::seconds(1); };
  auto late = indexWith(sidebarSettingsSQL() + rows, cursorStateSchemaSQL(), racing).entries(100, {}, {});
  ASSERT_FALSE(late);
  // The sentence names the header query, so the schema and settings queries before it finished
  // within their limits. It has no size text after it, which tells this failure from that of a
  // value too large.
  EXPECT_EQ(late.error().description(), "Cursor's recent tasks could not be queried");
}

// The peak of this process's resident memory past what it holds now, in
// bytes; the peak is reset first.
class ResidentPeak {
public:
  // The order matters: the temporary stream closes at the end of its statement, which sends the
  // write to the kernel before the starting size is read. Linux alone has these /proc files.
  ResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmRSS:");
  }
  // Takes the high-water mark and not the current size, so a buffer that was allocated and freed
  // again before this call still counts.
  std::int64_t growth() const { return field("VmHWM:") - start_; }

private:
  // A status line reads like "VmRSS:    2048 kB". std::stoll skips the leading blanks and stops at
  // the unit, and the factor turns kB into bytes: 2048 gives 2,097,152.
  static std::int64_t field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(name))
        return std::stoll(line.substr(name.size())) * 1024;
    // A missing field fails the test explicitly; the 0 returned alone could make the growth look
    // small and let the limit pass.
    ADD_FAILURE() << name << " not found";
    return 0;
  }
  std::int64_t start_ = 0;
};

// Made in the parent (writing it takes memory of its own); the child, a
// fresh process, only reads it.
TEST_F(CursorIndexTest, AValueTooLargeCostsASmallMultipleOfTheBound) {
  // The variable decides the role. Unset, this is the parent, which writes the database and runs
  // this same test again in a child; set, it is the child and holds the path to read.
  const char *database = std::getenv("VESK_CURSOR_HUGE_DATABASE");
  if (!database) {
    CursorHome home(directory / "huge");
    std::filesystem::create_directories(home.database().parent_path());
    vesk::testing::executeSQL(home.database(),
                              (cursorStateSchemaSQL() + "INSERT INTO ItemTable VALUES ('cursor/glassSidebarSettings', " +
                               zerosSQL(hugeValueBytes) + ");")
                                  .c_str());
    // The name given here must match this test's own name, or the child does not run the measuring
    // half below. The quotes keep a path with spaces in one piece.
    return vesk::testing::expectTestPassesInChild(
        "VESK_CURSOR_HUGE_DATABASE='" + home.database().string() + "'",
        "CursorIndexTest.AValueTooLargeCostsASmallMultipleOfTheBound");
  }
  CursorComposerHeaderIndex index(database, directory / "projects");
  // Made after the index, so that constructing the index does not count towards the growth.
  ResidentPeak peak;
  // The list fails at the sidebar settings, the huge value. The allowance checked below is 8 MiB,
  // less than half of that value's 20,000,000 bytes, so even a single whole copy of it would go
  // past.
  auto listed = index.entries(100, {}, {});
  ASSERT_FALSE(listed);
  // Some 2.5 MiB (4.5 MiB under the sanitizers); reading the value whole
  // took over 40 MiB.
  EXPECT_LE(peak.growth(), 8 * CursorComposerHeaderIndex::maximumValueBytes);
}

} // namespace
} // namespace vesk::clients
