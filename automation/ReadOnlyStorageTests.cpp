/*
 * Runs the bounded readers, the SQLite queries and the file observer against real files, FIFOs and
 * databases, and compares results and whole error values. Each test works in a temporary folder of
 * its own, either from the fixture or made in the test body, so no state passes from one test to
 * another. The database tests build on the file fixture: their set-up writes the tables through
 * the SQLite API, and the storage under test then reads them by path. Checked files are made first
 * and their names given to other files afterwards, which shows whether a read follows the
 * descriptor or the path. The observer tests act on the disk and then wait for a handler call, so
 * the recorder must outlive the observer that calls it.
 */
#include "automation/ReadOnlyStorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/testing/AutomationTestSupport.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::automation;
using namespace vesk::automation::testing;
using vesk::domain::ClientValue;

// One answer covers both a file over its limit and a path that is no regular file, so the tests
// for size and for links, folders and FIFOs compare against this same value.
const AutomationError unavailableOrTooLarge(AutomationFailure::outputLimitExceeded,
                                            "The file is unavailable or exceeds the read limit");

class ReadOnlyStorageTest : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so file names such as "log" can be used
  // again without meeting an earlier test's contents.
  vesk::testing::TemporaryDirectory directory;
  ReadOnlyStorage storage;
};

// A file held as a caller that checked it holds it, in the folder it was
// found in.
CheckedFile checkedFile(const std::filesystem::path &path) {
  // The folder is opened first and the file is then looked up relative to that descriptor, so both
  // come from the same folder even if its path changes between the two calls. The path must have a
  // parent, since an empty folder name cannot be opened.
  CheckedFile checked;
  checked.folder = vesk::platform::UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // O_PATH yields a descriptor that identifies the file but cannot itself be read from. With
  // O_NOFOLLOW a link in the last place is held as the link, not as its target.
  checked.file = vesk::platform::UniqueFd(
      ::openat(checked.folder.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  checked.name = path.filename().string();
  checked.path = path;
  return checked;
}

// Limits far above what the callers' few short rows need, with a real clock, so a query made with
// them fails for the reason under test and not for its size or duration.
SQLiteQueryBounds generousBounds() {
  SQLiteQueryBounds bounds;
  bounds.clock = [] { return std::chrono::steady_clock::now(); };
  bounds.maximumDuration = std::chrono::seconds(30);
  bounds.maximumValueBytes = 1'048'576;
  bounds.maximumResultBytes = 1'048'576;
  bounds.sizeDetail = "The rows are too large";
  return bounds;
}

TEST_F(ReadOnlyStorageTest, ACheckedFileIsReadThroughItsDescriptorWhateverItsNameNamesByThen) {
  // The old and new contents differ in kind as well as in text: "held\n" is one line and no JSON,
  // while its replacement is valid JSON. Each read below can therefore tell which of the two it
  // got.
  writeFile(directory / "log", "held\n");
  const CheckedFile checked = checkedFile(directory / "log");
  ASSERT_TRUE(checked.file.valid());
  // Another file takes the name after the check.
  writeFile(directory / "other", "{\"other\":true}\n");
  // The rename replaces the directory entry in one step. The first file no longer has a name, but
  // the open descriptor keeps its inode and its bytes alive.
  std::filesystem::rename(directory / "other", directory / "log");

  auto whole = storage.readFile(checked, 64);
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->view(), "held\n");
  auto lines = storage.tail(checked, 0, 64);
  ASSERT_TRUE(lines) << lines.error().detail;
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_EQ(lines->lines[0].view(), "held");
  // A failure is the proof here: reading by name would find {"other":true} and succeed, whereas
  // the held bytes do not parse.
  EXPECT_EQ(storage.readJSON(checked, 64).error().kind, AutomationFailure::protocolViolation);

  // Found missing: the limits are judged first, then the errno is the answer.
  CheckedFile missing;
  // No descriptor is set, only the path and the errno the check met. The reads must answer from
  // that errno instead of trying to use an empty descriptor.
  missing.path = directory / "absent";
  missing.missing = ENOENT;
  // A limit of 0 is invalid for a whole file but allowed for a tail, so the tail below needs -1 to
  // be refused. Both calls give invalidRequest although the file is also absent, which fixes the
  // order of the two checks.
  EXPECT_EQ(storage.readFile(missing, 0).error().kind, AutomationFailure::invalidRequest);
  EXPECT_EQ(storage.tail(missing, 0, -1).error().kind, AutomationFailure::invalidRequest);
  EXPECT_EQ(storage.readFile(missing, 16).error().errorNumber, ENOENT);
  EXPECT_EQ(storage.tailJSONLines(missing, 0, 16).error().errorNumber, ENOENT);
}

TEST_F(ReadOnlyStorageTest, AWholeFileIsReadUpToItsLimitAndNotOneBytePast) {
  writeFile(directory / "ten", "0123456789");
  // Ten bytes under a limit of 10 succeed and under 9 fail, so the limit is inclusive and a file
  // that is too long is refused, not cut short. A tail differs: there, a read that fills its limit
  // fails.
  auto exact = storage.readFile(directory / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->view(), "0123456789");
  EXPECT_EQ(storage.readFile(directory / "ten", 9).error(), unavailableOrTooLarge);
  // 16'777'217 is maximumReadLimit plus one. These limits fail as a bad request, apart from the
  // outputLimitExceeded that a valid but too small limit gives.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{16'777'217}})
    EXPECT_EQ(storage.readFile(directory / "ten", limit).error(),
              AutomationError(AutomationFailure::invalidRequest, "The file read limit is invalid"));
  EXPECT_TRUE(storage.readFile(directory / "ten", 16'777'216));
}

TEST_F(ReadOnlyStorageTest, ALinkAFolderOrAFifoIsNeverReadAsAFile) {
  writeFile(directory / "target", "secret");
  std::filesystem::create_symlink(directory / "target", directory / "link");
  // A FIFO without a writer blocks an ordinary open for reading, so a reader that opened it that
  // way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  // The "." entry names the temporary folder itself and so stands for the folder case. The link
  // points to a readable regular file, so its refusal comes from the link and not from what it
  // leads to.
  for (const char *name : {"link", "fifo", "."}) {
    EXPECT_EQ(storage.readFile(directory / name, 1024).error(), unavailableOrTooLarge) << name;
    EXPECT_EQ(storage.readJSON(directory / name, 1024).error(), unavailableOrTooLarge) << name;
    // fileSize has no limit to exceed, so its refusal is targetUnavailable and not the combined
    // answer of the reads.
    EXPECT_EQ(storage.fileSize(directory / name).error(),
              AutomationError(AutomationFailure::targetUnavailable, "The file is unavailable"))
        << name;
  }
}

TEST_F(ReadOnlyStorageTest, FileSystemErrorsArePassedOnWithTheirErrno) {
  // A path that does not exist keeps its ENOENT, unlike a path that exists but is no regular file.
  // Callers can tell "not there yet" from "there but refused" by the error number.
  auto missing = storage.readFile(directory / "absent", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errorNumber, ENOENT);
  EXPECT_EQ(storage.fileSize(directory / "absent").error().errorNumber, ENOENT);
  EXPECT_EQ(storage.tail(directory / "absent", 0, 16).error().errorNumber, ENOENT);
  EXPECT_EQ(storage.readSuffix(directory / "absent", 16).error().errorNumber, ENOENT);
  writeFile(directory / "present", "12345");
  EXPECT_EQ(*storage.fileSize(directory / "present"), 5);
}

TEST_F(ReadOnlyStorageTest, JsonFilesDecodeToClientValuesOrFailAsNotValidJson) {
  writeFile(directory / "good.json", R"({"a": [1, true, null, "x"]})");
  auto value = storage.readJSON(directory / "good.json", 1024);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, ClientValue::object({{"a", ClientValue::array({ClientValue::number(1),
                                                                   ClientValue::boolean(true),
                                                                   ClientValue::null(),
                                                                   ClientValue::string("x")})}}));
  // The four inputs are a value cut short, an empty file, two values in one file and a valid
  // object with something after it. The last two show that the parser must use up the whole file,
  // not stop after the first value.
  for (const char *bad : {"{", "", "1 2", "{\"a\":1}x"}) {
    writeFile(directory / "bad.json", bad);
    EXPECT_EQ(storage.readJSON(directory / "bad.json", 1024).error(),
              AutomationError(AutomationFailure::protocolViolation, "The file is not valid JSON"))
        << bad;
  }
}

// Copies each line's bytes into a string of its own, so the result compares directly with a list
// of literals and does not depend on the tail's buffers.
std::vector<std::string> texts(const FileTailLines &tail) {
  std::vector<std::string> out;
  for (const auto &line : tail.lines)
    out.emplace_back(line.view());
  return out;
}

TEST_F(ReadOnlyStorageTest, ATailReturnsCompleteLinesAndLeavesTheUnfinishedOneForLater) {
  auto log = directory / "log";
  // "a\n" and "b\n" take two bytes each, so the unfinished line starts at offset 4. Its seven
  // bytes are not returned yet, and nextOffset stays in front of them.
  writeFile(log, "a\nb\npartial");
  auto first = storage.tail(log, 0, 1024);
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->nextOffset, 4u);

  // The added line feed completes the line: 4 plus the seven letters of "partial" plus the line
  // feed gives 12. Passing nextOffset back in yields the line once and whole, though it was
  // written in two parts.
  std::ofstream(log, std::ios::app) << "\n";
  auto second = storage.tail(log, first->nextOffset, 1024);
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), (std::vector<std::string>{"partial"}));
  EXPECT_EQ(second->nextOffset, 12u);

  // With nothing new to read the offset stays at 12, so a caller can poll with the same value as
  // often as it likes.
  auto atEnd = storage.tail(log, second->nextOffset, 1024);
  ASSERT_TRUE(atEnd);
  EXPECT_TRUE(atEnd->lines.empty());
  EXPECT_EQ(atEnd->nextOffset, 12u);
}

TEST_F(ReadOnlyStorageTest, TailEdgeCases) {
  struct Case {
    const char *name;
    std::string contents;
    std::uint64_t offset;
    std::int64_t limit;
    // When this is empty the case expects a failure, and nextOffset below is not looked at.
    std::optional<std::vector<std::string>> lines; // none: the read filled the limit
    std::uint64_t nextOffset;
  };
  // Empty lines are dropped from the result, yet the offset moves past them: three line feeds give
  // no lines and offset 3. Six bytes under a limit of 6 fail, since a full buffer cannot show
  // whether more follows, while a limit of 7 succeeds. By the same rule a limit of 0 is filled by
  // reading nothing, even in an empty file. An offset past the end comes back unchanged.
  std::vector<Case> cases = {
      {"only newlines", "\n\n\n", 0, 64, std::vector<std::string>{}, 3},
      {"carriage return stays", "x\r\ny", 0, 64, std::vector<std::string>{"x\r"}, 3},
      {"read exactly the limit", "ab\ncd\n", 0, 6, std::nullopt, 0},
      {"limit of 0", "", 0, 0, std::nullopt, 0},
      {"offset past the end", "ab\n", 10, 64, std::vector<std::string>{}, 10},
      {"one byte under the limit", "ab\ncd\n", 0, 7, std::vector<std::string>{"ab", "cd"}, 6},
  };
  for (const auto &c : cases) {
    writeFile(directory / "t", c.contents);
    auto result = storage.tail(directory / "t", c.offset, c.limit);
    if (!c.lines) {
      EXPECT_EQ(result.error(), AutomationError(AutomationFailure::outputLimitExceeded,
                                                "The file tail exceeded the read limit"))
          << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(texts(*result), *c.lines) << c.name;
    EXPECT_EQ(result->nextOffset, c.nextOffset) << c.name;
  }
  // A negative tail limit is a malformed request, whereas 0 in the table above is accepted and
  // then fails as outputLimitExceeded.
  EXPECT_EQ(storage.tail(directory / "t", 0, -1).error().kind, AutomationFailure::invalidRequest);
  // A limit above the largest read is refused before the file is opened:
  // on a file that grows while it is read, the buffer would grow with it.
  for (std::int64_t limit : {ReadOnlyStorage::maximumReadLimit + 1, std::int64_t{1} << 40,
                             std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(storage.tail(directory / "absent", 0, limit).error(),
              AutomationError(AutomationFailure::invalidRequest, "The file tail limit is invalid"))
        << limit;
  // The largest limit on a small file allocates only what the file holds.
  EXPECT_TRUE(storage.tail(directory / "t", 0, ReadOnlyStorage::maximumReadLimit));
}

TEST_F(ReadOnlyStorageTest, JsonLinesDecodeInOrderOrFailAsAWhole) {
  // The third record has no line feed and its string is not closed. It must be left for a later
  // read and not be parsed, or the two good records before it would be lost to an error.
  writeFile(directory / "events.jsonl", "{\"n\":1}\n[2]\n\"unfinished");
  auto values = storage.tailJSONLines(directory / "events.jsonl", 0, 1024);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->values, (std::vector<ClientValue>{
                                ClientValue::object({{"n", ClientValue::number(1)}}),
                                ClientValue::array({ClientValue::number(2)})}));
  // The object with its line feed takes 8 bytes and the array with its own takes 4, so the next
  // read starts at 12, on the unfinished string.
  EXPECT_EQ(values->nextOffset, 12u);
  // The first record is valid, but the call returns an error and no values, so a caller gets
  // neither a partial list nor an offset to go on from.
  writeFile(directory / "events.jsonl", "{\"n\":1}\nnot json\n");
  EXPECT_EQ(storage.tailJSONLines(directory / "events.jsonl", 0, 1024).error(),
            AutomationError(AutomationFailure::protocolViolation,
                            "The file contains an invalid JSONL record"));
}

TEST_F(ReadOnlyStorageTest, ASuffixIsTheLastBytesNotCutAtLines) {
  writeFile(directory / "log", "first line\nsecond line\n");
  struct Case {
    std::int64_t limit;
    std::string suffix;
  };
  // The file holds 23 bytes. The last 8 begin in the middle of "second", which shows that a suffix
  // is counted in bytes, and a limit of 1000 simply gives the whole file.
  for (const auto &[limit, suffix] : {Case{8, "nd line\n"}, Case{1, "\n"},
                                      Case{1000, "first line\nsecond line\n"}}) {
    auto result = storage.readSuffix(directory / "log", limit);
    ASSERT_TRUE(result) << limit;
    EXPECT_EQ(result->view(), suffix);
  }
  // Here 0 is refused as a bad request, although tail accepts it as a limit. The error text is the
  // same one tail uses.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{16'777'217}})
    EXPECT_EQ(storage.readSuffix(directory / "log", limit).error(),
              AutomationError(AutomationFailure::invalidRequest, "The file tail limit is invalid"));
  // An empty file gives a successful empty result, so no bytes is not taken for an error.
  writeFile(directory / "empty", "");
  EXPECT_TRUE(storage.readSuffix(directory / "empty", 16)->empty());
}

TEST_F(ReadOnlyStorageTest, ARangeIsTheBytesFromAnOffsetUpToItsLimitWithoutFailingAtIt) {
  writeFile(directory / "log", "first line\nsecond line\n");
  struct Case {
    std::uint64_t offset;
    std::int64_t limit;
    std::string bytes;
  };
  // From offset 6, nine bytes are "line", its line feed and "seco": a range crosses lines and
  // stops at its limit without failing. Offset 23 is exactly the end of the file and 500 lies far
  // past it, and both give an empty success.
  for (const auto &entry : {Case{0, 5, "first"}, Case{6, 9, "line\nseco"}, Case{11, 100, "second line\n"},
                            Case{23, 4, ""}, Case{500, 4, ""}}) {
    auto result = storage.readRange(directory / "log", entry.offset, entry.limit);
    ASSERT_TRUE(result) << entry.offset;
    EXPECT_EQ(result->view(), entry.bytes) << entry.offset;
  }
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{16'777'217}})
    EXPECT_EQ(storage.readRange(directory / "log", 0, limit).error(),
              AutomationError(AutomationFailure::invalidRequest, "The file tail limit is invalid"));
  EXPECT_EQ(storage.readRange(directory / "absent", 0, 16).error().errorNumber, ENOENT);
}

// A database that the test makes with the SQLite C API.
class SQLiteQueryTest : public ReadOnlyStorageTest {
protected:
  // Base classes are constructed before the members of a derived class, so the temporary folder
  // already exists when this path is built from it.
  std::filesystem::path database = directory / "state.sqlite";

  // The recursive insert makes ids 1 to 501, one row more than a query may return. Row 1 gets a
  // three-byte blob and a real number, row 2 a blob of no bytes, and the other rows keep NULL
  // there. The value in "big" is 2^53 + 1, the first positive integer that a double cannot hold.
  void SetUp() override {
    execute("CREATE TABLE threads (id INTEGER PRIMARY KEY, title TEXT, payload BLOB, score REAL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)"
            " INSERT INTO threads (id, title) SELECT i, 'thread ' || i FROM n;"
            "UPDATE threads SET payload = x'00FF10', score = 2.5 WHERE id = 1;"
            "UPDATE threads SET payload = x'' WHERE id = 2;"
            "CREATE TABLE big (value INTEGER);"
            "INSERT INTO big VALUES (9007199254740993);");
  }

  void execute(const char *sql) { vesk::testing::executeSQL(database, sql); }

  // Uses the overload bounded by instructions, with its default count, on the fixture's database.
  // Tests that need other bounds or another file call the storage directly.
  AutomationResult<std::vector<SQLiteRow>> query(const std::string &sql,
                                                 std::vector<ClientValue> bindings = {},
                                                 std::int64_t maximumRows = 500) {
    return storage.query(database, sql, bindings, maximumRows);
  }
};

TEST_F(SQLiteQueryTest, FiveHundredRowsComeBackAndFiveHundredAndOneFail) {
  auto fine = query("select id from threads where id <= 500");
  ASSERT_TRUE(fine) << fine.error().detail;
  ASSERT_EQ(fine->size(), 500u);
  EXPECT_EQ(fine->front().values.at("id"), ClientValue::number(1));
  EXPECT_EQ(fine->back().values.at("id"), ClientValue::number(500));
  // With 501 rows the query fails as a whole. It does not return the first 500, which a caller
  // could mistake for the full answer.
  EXPECT_EQ(query("select id from threads").error(),
            AutomationError(AutomationFailure::outputLimitExceeded,
                            "The SQLite query exceeded its row limit"));
  // The caller's own limit counts, not just the fixed maximum: three matching rows against a limit
  // of 2 fail in the same way.
  EXPECT_EQ(query("select id from threads where id <= 3", {}, 2).error().kind,
            AutomationFailure::outputLimitExceeded);
}

TEST_F(SQLiteQueryTest, ColumnsBecomeClientValuesByTheirStoredType) {
  auto rows = query("select id, title, payload, score, null as absent, id as id2 from threads "
                    "where id <= 2 order by id");
  ASSERT_TRUE(rows) << rows.error().detail;
  ASSERT_EQ(rows->size(), 2u);
  // The blob 00 FF 10 comes back as its Base64 text "AP8Q", so a blob and a text both arrive as
  // strings and the row does not tell them apart. NULL becomes a null value under its column's
  // name and is not left out.
  EXPECT_EQ((*rows)[0].values, (std::map<std::string, ClientValue>{
                                   {"id", ClientValue::number(1)},
                                   {"title", ClientValue::string("thread 1")},
                                   {"payload", ClientValue::string("AP8Q")},
                                   {"score", ClientValue::number(2.5)},
                                   {"absent", ClientValue::null()},
                                   {"id2", ClientValue::number(1)}}));
  // A blob of no bytes must stay apart from NULL: the first gives an empty string, the second a
  // null.
  EXPECT_EQ((*rows)[1].values.at("payload"), ClientValue::string(""));
  EXPECT_EQ((*rows)[1].values.at("score"), ClientValue::null());

  auto big = query("select value from big");
  ASSERT_TRUE(big);
  // Numbers are carried as doubles, so 9007199254740993 is rounded to the even neighbour
  // 9007199254740992. Integers beyond 2^53 may therefore lose their last digits on the way.
  EXPECT_EQ(big->front().values.at("value"), ClientValue::number(9007199254740992.0));

  // Two columns with one name leave a single entry that holds the later value, 2. A query that
  // needs both must give them different names.
  auto same = query("select 1 as twin, 2 as twin");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->front().values, (std::map<std::string, ClientValue>{{"twin", ClientValue::number(2)}}));
}

TEST_F(SQLiteQueryTest, ParametersAreBoundNeverSpliced) {
  auto byText = query("select id from threads where title = ?", {ClientValue::string("thread 7")});
  ASSERT_TRUE(byText);
  ASSERT_EQ(byText->size(), 1u);
  EXPECT_EQ(byText->front().values.at("id"), ClientValue::number(7));

  // Pasted between quotes, this text would make the condition true for all 501 rows. Bound as a
  // value it is compared as one odd title, which no row has.
  auto hostile = query("select count(*) as n from threads where title = ?",
                       {ClientValue::string("x' or '1'='1")});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->front().values.at("n"), ClientValue::number(0));

  // SQLite has no boolean type, so true comes back as the number 1. The text is built with an
  // explicit length of 3 because it holds a zero byte; a binding that measured it as a C string
  // would return just "a".
  auto scalars = query("select ? as b, ? as d, ? as z, ? as s",
                       {ClientValue::boolean(true), ClientValue::number(1.5), ClientValue::null(),
                        ClientValue::string(std::string("a\0b", 3))});
  ASSERT_TRUE(scalars);
  EXPECT_EQ(scalars->front().values,
            (std::map<std::string, ClientValue>{{"b", ClientValue::number(1)},
                                                {"d", ClientValue::number(1.5)},
                                                {"z", ClientValue::null()},
                                                {"s", ClientValue::string(std::string("a\0b", 3))}}));

  // One placeholder with two values: the second has no parameter to go to, so the query fails
  // instead of ignoring it.
  EXPECT_EQ(query("select ? as a", {ClientValue::number(1), ClientValue::number(2)}).error(),
            AutomationError(AutomationFailure::ioFailure, "A SQLite value could not be bound"));
  for (const auto &composite : {ClientValue::array({}), ClientValue::object({})})
    EXPECT_EQ(query("select ? as a", {composite}).error(),
              AutomationError(AutomationFailure::invalidRequest,
                              "SQLite bindings must be scalar values"));
}

TEST_F(SQLiteQueryTest, AQueryPastItsWorkBoundFailsAsATimeOutAndTheNextOneRuns) {
  // A view that recurses without end: no row ever matches, so only the
  // work bound ends the query.
  execute("CREATE VIEW endless AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r;");
  // The second pass uses the largest count allowed. On a slow machine the two-second limit may
  // come first there, and the expected error is the same for both bounds.
  for (std::uint64_t instructions : {std::uint64_t{1'000'000}, ReadOnlyStorage::maximumQueryInstructions}) {
    SCOPED_TRACE(instructions);
    auto endless = storage.query(database, "select n from endless where n < 0", {}, 1, instructions);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind, AutomationFailure::timeout);
    EXPECT_EQ(endless.error().detail, "The SQLite query exceeded its work limit");
  }
  // The same small instruction count that stopped the endless view is enough for a look-up by
  // primary key, and the stopped query leaves nothing behind that hinders this one.
  auto small = storage.query(database, "select id from threads where id = ?", {ClientValue::number(7)}, 1, 1'000'000);
  ASSERT_TRUE(small) << small.error().detail;
  EXPECT_EQ(small->size(), 1u);
  // A count of 0 does not mean "no bound", and one above the maximum is not lowered to it. Both
  // are refused, even for a statement as small as this.
  for (std::uint64_t instructions : {std::uint64_t{0}, ReadOnlyStorage::maximumQueryInstructions + 1}) {
    auto refused = storage.query(database, "select 1", {}, 1, instructions);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AutomationFailure::invalidRequest);
  }
}

TEST_F(SQLiteQueryTest, ACallersBoundsOfTimeAndSizeStopAQueryThatWouldHoldTooMuch) {
  execute("CREATE VIEW endless AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r;");
  // A clock that moves on by a millisecond at every reading.
  auto readings = std::make_shared<std::int64_t>(0);
  SQLiteQueryBounds bounds;
  // The counter is shared through a pointer, so copies of this function object advance the same
  // time and the test can read it afterwards. More than 5,000 readings are needed to pass the five
  // seconds, whatever the speed of the machine.
  bounds.clock = [readings] { return vesk::core::Instant{} + std::chrono::milliseconds((*readings)++); };
  bounds.maximumDuration = std::chrono::seconds(5);
  bounds.maximumValueBytes = 1000;
  bounds.maximumResultBytes = 2000;
  bounds.sizeDetail = "Too much";
  struct Case {
    const char *sql;
    std::optional<AutomationError> failure;
  };
  const AutomationError tooMuch(AutomationFailure::outputLimitExceeded, "Too much");
  // A blob of 1,000 bytes just fits the value limit, and as 1,336 characters of Base64 plus its
  // one-letter name it also fits the 2,000 for the result. length(zeroblob(5000)) returns one
  // small number but is still refused, as the blob is built on the way. The first 100 titles with
  // their column names come to 1,392 bytes, while 200 of them come to 2,892 and fail.
  const Case cases[] = {
      {"select zeroblob(1000) as z", std::nullopt},
      {"select zeroblob(1001) as z", tooMuch},
      {"select length(zeroblob(5000)) as n", tooMuch},
      // About 15 bytes a row with its column's name.
      {"select title from threads where id <= 100", std::nullopt},
      {"select title from threads where id <= 200", tooMuch},
      {"select n from endless where n < 0", AutomationError(AutomationFailure::timeout, "The SQLite query failed")},
  };
  for (const auto &c : cases) {
    auto rows = storage.query(database, c.sql, {}, 500, bounds);
    if (c.failure)
      EXPECT_EQ(rows.error(), *c.failure) << c.sql;
    else
      EXPECT_TRUE(rows) << c.sql << ": " << rows.error().detail;
  }
  EXPECT_GE(*readings, 5'000) << "the time bound ran on the caller's clock";
}

TEST_F(SQLiteQueryTest, OnlyOneSelectOrTableInfoStatementPassesTheRule) {
  struct Case {
    const char *sql;
    bool passes;
  };
  for (auto [sql, passes] : {Case{"  SELECT 1;", true}, Case{"pragma table_info(threads)", true},
                             Case{"\n\tSelect id from threads\n", true},
                             Case{"select 1; select 2", false}, Case{"select 1;;", false},
                             Case{"WITH t AS (SELECT 1) SELECT * FROM t", false},
                             Case{"select\n1", false}, Case{"PRAGMA user_version", false},
                             Case{"delete from threads", false}, Case{"", false},
                             Case{"attach database 'x' as y", false}}) {
    EXPECT_EQ(isSingleReadOnlyStatement(sql), passes) << sql;
    // Each refused text is also sent through a real query, so the predicate and the query cannot
    // come to disagree unnoticed on what is refused.
    if (!passes) {
      EXPECT_EQ(query(sql).error(),
                AutomationError(AutomationFailure::invalidRequest,
                                "Only one bounded read-only SQLite query is allowed"))
          << sql;
    }
  }
  // table_info returns one row for each column of the table, here id, title, payload and score.
  auto info = query("pragma table_info(threads)");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 4u);
  // The row limit is checked for its range, 1 to 500, whatever the query returns: 501 is refused
  // although this statement gives a single row.
  for (std::int64_t rows : {std::int64_t{0}, std::int64_t{501}})
    EXPECT_EQ(query("select 1", {}, rows).error().kind, AutomationFailure::invalidRequest);
}

TEST_F(SQLiteQueryTest, TheDatabaseIsOpenedReadOnlyAndNeverCreated) {
  // An unknown table is found while the statement is prepared and counts as the caller's mistake.
  // The load_extension call below prepares well and fails while it runs, which is why it gets
  // ioFailure.
  EXPECT_EQ(query("select nothing from nowhere").error(),
            AutomationError(AutomationFailure::invalidRequest, "The SQLite query could not be prepared"));
  EXPECT_EQ(query("select load_extension('/nonexistent')").error(),
            AutomationError(AutomationFailure::ioFailure, "The SQLite query failed"));
  // A write smuggled in a SELECT fails on the read-only connection.
  EXPECT_FALSE(query("select * from threads where id in (select 1 returning 1)"));

  auto missing = directory / "absent.sqlite";
  EXPECT_EQ(storage.query(missing, "select 1", {}, 1).error(),
            AutomationError(AutomationFailure::ioFailure,
                            "The SQLite database could not be opened read-only"));
  // SQLite's plain open creates a file that is absent, so the error alone would not be enough; the
  // folder must also be unchanged.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A relative name that looks like a URI is still a plain file name.
  std::filesystem::path previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the query
  // and before any expectation. Read as a URI, the name would open the existing state.sqlite and
  // the query would succeed; as a plain name it matches nothing and must fail.
  std::filesystem::current_path(directory.path());
  auto uriLike = storage.query("file:state.sqlite?mode=rwc", "select 1 as one", {}, 1);
  std::filesystem::current_path(previous);
  EXPECT_FALSE(uriLike);
  EXPECT_FALSE(std::filesystem::exists(directory / "file:state.sqlite?mode=rwc"));
}

TEST_F(SQLiteQueryTest, ACheckedDatabasesRowsComeFromTheHeldFileNotFromItsName) {
  // The descriptor is taken before the rename below. Both databases have a row with id 1, so its
  // title, "thread 1" or "other", tells whose pages were read.
  const CheckedFile checked = checkedFile(database);
  // SQLite opens the name again; the pages must still be the held file's.
  vesk::testing::executeSQL(directory / "other.sqlite", "CREATE TABLE threads (id INTEGER, title TEXT);"
                                                        "INSERT INTO threads VALUES (1, 'other');");
  std::filesystem::rename(directory / "other.sqlite", database);
  auto rows = storage.query(checked, "select title from threads where id = 1", {}, 1, generousBounds());
  ASSERT_TRUE(rows) << rows.error().detail;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().values.at("title"), ClientValue::string("thread 1"));
  // The single-statement rule holds for a checked database as well; checking the file does not
  // loosen what may be run on it.
  EXPECT_EQ(storage.query(checked, "select 1; select 2", {}, 1, generousBounds()).error().kind,
            AutomationFailure::invalidRequest);
}

TEST_F(ReadOnlyStorageTest, ALiveWritersLogIsReadThroughCompanionsItsCallerAdmits) {
  const auto live = directory / "live.sqlite";
  sqlite3 *opened = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &opened), SQLITE_OK);
  // The connection must stay open through both queries: when the last connection to a database
  // closes, SQLite moves the log into the main file and deletes it, and there would be no
  // companion left to admit.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(opened, &sqlite3_close);
  // The rows stay in the log while the writer is open, as in a running
  // application's database.
  ASSERT_EQ(sqlite3_exec(writer.get(),
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('logged');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Makes sure the row really sits in the log. With automatic checkpoints off it is not moved to
  // the main file, so finding "logged" later means the log was read.
  ASSERT_TRUE(std::filesystem::file_size(directory / "live.sqlite-wal") > 0);

  CheckedFile checked = checkedFile(live);
  auto admissions = std::make_shared<int>(0);
  // Called with the status of a companion file, and an empty result admits it. The count is held
  // by a shared pointer because the checked file keeps this function while the test reads the
  // number.
  checked.admitsCompanion = [admissions](const struct stat &companion) -> AutomationResult<void> {
    EXPECT_TRUE(S_ISREG(companion.st_mode));
    ++*admissions;
    return {};
  };
  auto rows = storage.query(checked, "select v from t", {}, 10, generousBounds());
  ASSERT_TRUE(rows) << rows.error().detail;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().values.at("v"), ClientValue::string("logged"));
  // The log and its index before the open, the log again as it opens.
  EXPECT_GE(*admissions, 3);

  const AutomationError refused(AutomationFailure::permissionDenied, "Not this one");
  // Refuses the first companion it is shown. The query must return this very error, kind and text,
  // and not one of its own about a database that failed to open.
  checked.admitsCompanion = [refused](const struct stat &) -> AutomationResult<void> {
    return vesk::core::Unexpected(refused);
  };
  EXPECT_EQ(storage.query(checked, "select v from t", {}, 10, generousBounds()).error(), refused);
}

// The observer's handler calls, for tests to wait on.
class Calls {
public:
  // The function keeps a plain pointer to this object, so the object must live until the observer
  // has stopped. The tests declare it before the observer, which is therefore destroyed first.
  std::function<void()> handler() {
    return [this] { calls_.add(true); };
  }
  // Take the count before the action and pass it here. Read after the action, it might already
  // include the call being waited for, and the wait would then ask for one more.
  bool waitBeyond(std::size_t seen) { return calls_.waitForCount(seen + 1); }
  std::size_t count() const { return calls_.count(); }

private:
  vesk::testing::Recorder<bool> calls_;
};

TEST(ReadOnlyFileObserver, ReportsAnAppendARenameAndADeletionOfTheWatchedFile) {
  vesk::testing::TemporaryDirectory directory;
  auto file = directory / "state.json";
  writeFile(file, "{}");
  Calls calls;
  ReadOnlyFileObserver observer(file, calls.handler());
  ASSERT_TRUE(observer.start());

  // The steps depend on their order: the rename creates the name that the later append and
  // deletion use. That append is heard although the observer was given the old path, because the
  // watch follows the file and not its name.
  struct Step {
    const char *name;
    std::function<void()> act;
  };
  for (const auto &[name, act] :
       {Step{"append", [&] { std::ofstream(file, std::ios::app) << "more"; }},
        Step{"rename", [&] { std::filesystem::rename(file, directory / "moved.json"); }},
        Step{"append after the rename",
             [&] { std::ofstream(directory / "moved.json", std::ios::app) << "x"; }},
        Step{"deletion", [&] { std::filesystem::remove(directory / "moved.json"); }}}) {
    std::size_t seen = calls.count();
    act();
    EXPECT_TRUE(calls.waitBeyond(seen)) << name;
  }
  // The second stop finds nothing to end and must return quietly, as the destructor will also run
  // afterwards.
  observer.stop();
  observer.stop();
}

TEST(ReadOnlyFileObserver, ReportsANewEntryOfTheWatchedFolder) {
  vesk::testing::TemporaryDirectory directory;
  Calls calls;
  ReadOnlyFileObserver observer(directory.path(), calls.handler());
  ASSERT_TRUE(observer.start());
  writeFile(directory / "new-entry", "x");
  EXPECT_TRUE(calls.waitBeyond(0));
}

TEST(ReadOnlyFileObserver, AnEmptyWatchedFolderIsHeardWhenDeletedOrMovedAway) {
  vesk::testing::TemporaryDirectory directory;
  for (const char *how : {"deleted", "moved"}) {
    // Each pass has a folder of its own, and nothing is ever put into it. The awaited call can
    // therefore come only from the folder's own deletion or move, not from a change to its
    // entries.
    auto watched = directory / (std::string("watched-") + how);
    std::filesystem::create_directory(watched);
    Calls calls;
    ReadOnlyFileObserver observer(watched, calls.handler());
    ASSERT_TRUE(observer.start()) << how;
    if (std::string_view(how) == "deleted")
      std::filesystem::remove(watched);
    else
      std::filesystem::rename(watched, directory / "elsewhere");
    EXPECT_TRUE(calls.waitBeyond(0)) << how;
    observer.stop();
  }
}

TEST(ReadOnlyFileObserver, StartsOnceUntilStoppedAndNeedsAnExistingPath) {
  vesk::testing::TemporaryDirectory directory;
  Calls calls;
  auto threads = [] {
    // On Linux this folder has one entry for each thread of the process, so its length is the
    // number of threads now running.
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  const auto threadsBefore = threads();
  ReadOnlyFileObserver missing(directory / "absent", calls.handler());
  // The failed start must not have made the observer's queue, since the thread count right after
  // it is expected to equal the one taken before.
  EXPECT_EQ(missing.start().error(), AutomationError(AutomationFailure::targetUnavailable,
                                                     "The observed file is unavailable"));
  EXPECT_EQ(threads(), threadsBefore) << "a missing path costs no thread";
  ReadOnlyFileObserver observer(directory.path(), calls.handler());
  ASSERT_TRUE(observer.start());
  // A second start is refused while the watch is running, and does not quietly replace it.
  EXPECT_EQ(observer.start().error(), AutomationError(AutomationFailure::invalidRequest,
                                                      "The file observer is already running"));
  observer.stop();
  // Stopping is not final: the same observer can watch again. The file is written after this
  // restart, so the call waited for comes from the new watch.
  ASSERT_TRUE(observer.start());
  writeFile(directory / "after-restart", "x");
  EXPECT_TRUE(calls.waitBeyond(0));
}

} // namespace
