/*
 * Sends "technique.storage" requests through a simulated broker to real files and SQLite databases
 * in temporary folders, and compares the replies with exact text. describeResult flattens a reply
 * to either its JSON or "code: message", so one table column can hold successes and failures
 * alike. The first tests share a fixture with a fresh folder and broker and cover tails, whole
 * files and queries. The later ones set a clock or protected roots in the storage options first,
 * because those are moved into the broker when it is built. The last test also runs a second
 * thread, which has to be joined before its folder goes away.
 */
#include "adapters/TechniqueBroker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace storage_technique_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::testing::clientValue;
using adapters::testing::describeResult;
using adapters::testing::SimulatedTechniqueBroker;
using nlohmann::json;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// request finds the bytes in the file. Earlier contents are replaced, and binary mode keeps the
// byte offsets exact.
void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Adds to the end without touching what is there, so an offset returned by an earlier tail still
// points at the same byte.
void appendBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The operation and path are set after the extra fields are taken in, so they win if a case also
// carries those keys. With no extras the default empty object still yields valid params.
std::string params(const std::string &operation, const std::filesystem::path &path, json more = json::object()) {
  more["operation"] = operation;
  more["path"] = path.string();
  return more.dump();
}

// GoogleTest builds a new object of this class for each test, so neither files nor broker state
// carry over. The members are destroyed in reverse order: the broker goes before the folder it has
// been reading.
class StorageTechniqueTest : public ::testing::Test {
protected:
  // One full round trip: the params become JSON text, then a client value, then a served request,
  // then the flattened reply that the tests compare.
  std::string read(const std::string &operation, const std::filesystem::path &path, json more = json::object()) {
    return describeResult(fixture.serve("technique.storage", clientValue(params(operation, path, std::move(more)))));
  }

  vesk::testing::TemporaryDirectory folder;
  SimulatedTechniqueBroker fixture;
};

// A tail returns only lines that end in a newline, and nextOffset is the byte after the last of
// them. Passing that offset back resumes without losing or repeating a line, even when the writer
// was halfway through one.
TEST_F(StorageTechniqueTest, TailsKeepCompleteLinesAndResumeFromTheNextOffset) {
  const auto log = folder / "log";
  writeBytes(log, "a\nb\nc");
  // "a\n" and "b\n" take bytes 0 to 3, so the next offset is 4; the unfinished "c" is held back.
  EXPECT_EQ(read("file.tail", log), R"({"linesBase64":["YQ==","Yg=="],"nextOffset":4})");
  // With no complete line after byte 4 the tail succeeds with an empty list and the offset stays
  // where it was.
  EXPECT_EQ(read("file.tail", log, {{"offset", 4}}), R"({"linesBase64":[],"nextOffset":4})");
  appendBytes(log, "\n\n");
  // The file now has seven bytes: "c" at 4 and newlines at 5 and 6. The empty second line is not
  // reported, but the offset still moves past it to 7.
  EXPECT_EQ(read("file.tail", log, {{"offset", 4}}), R"({"linesBase64":["Yw=="],"nextOffset":7})");

  const auto records = folder / "records.jsonl";
  writeBytes(records, "{\"a\":1}\n[2]\n{\"b\"");
  // The first record takes 8 bytes with its newline and the second 4, which gives 12. The
  // half-written third record is no parse error, because it is not looked at until its newline
  // arrives.
  EXPECT_EQ(read("jsonl.tail", records), R"({"nextOffset":12,"values":[{"a":1},[2]]})");
  appendBytes(records, ":3}\n");
  // The completed record is 8 bytes long, so the offset goes from 12 to 20.
  EXPECT_EQ(read("jsonl.tail", records, {{"offset", 12}}), R"({"nextOffset":20,"values":[{"b":3}]})");

  struct Case {
    json limit;
    const char *answer;
  };
  // Limits from 0 to 16 MiB are valid, and one byte more is not. A limit of 0 passes that check
  // and then fails on size. The last value is 2 to the 40th, whose low 32 bits are all zero:
  // narrowed to 32 bits it would become 0 and give the wrong failure.
  const Case cases[] = {
      // Five bytes wait after 0: a limit of five or less fails.
      {5, "outputLimitExceeded: The file tail exceeded the read limit"},
      {6, R"({"linesBase64":["YQ==","Yg=="],"nextOffset":4})"},
      {0, "outputLimitExceeded: The file tail exceeded the read limit"},
      {-1, "invalidRequest: The file tail limit is invalid"},
      {16'777'216, R"({"linesBase64":["YQ==","Yg=="],"nextOffset":4})"},
      {16'777'217, "invalidRequest: The file tail limit is invalid"},
      {1'099'511'627'776, "invalidRequest: The file tail limit is invalid"},
  };
  // The appends above left seven bytes in the log; the table counts on five.
  writeBytes(log, "a\nb\nc");
  for (const auto &c : cases)
    EXPECT_EQ(read("file.tail", log, {{"maximumBytes", c.limit}}), c.answer) << c.limit;
  // Refused before the file is even opened.
  EXPECT_EQ(read("file.tail", folder / "absent", {{"maximumBytes", 1'099'511'627'776}}),
            "invalidRequest: The file tail limit is invalid");
}

// Three bounds apply to a whole file: the limit the request names, the default when it names none,
// and the size of one reply message. The cases reach each of them separately.
TEST_F(StorageTechniqueTest, WholeFilesAreReadUpToTheirLimitAndTheReplysRoom) {
  writeBytes(folder / "small", "hello");
  writeBytes(folder / "value.json", R"({"b":[1,true,null],"a":"x"})");
  writeBytes(folder / "broken.json", "{");
  // Exactly 2 MiB: above the default read limit, yet readable when the request asks for that many
  // bytes.
  writeBytes(folder / "two-mebibytes", std::string(2'097'152, 'z'));
  std::filesystem::create_symlink(folder / "small", folder / "link");
  struct Case {
    const char *operation;
    const char *file;
    json more;
    const char *answer;
  };
  // "hello" has five bytes, so a limit of 4 fails. Zero is an invalid limit here, whereas a tail
  // accepts it. Operation names are compared exactly, so "File.read" is as unknown as
  // "file.write". The JSON case lists "b" before "a" in the file and gets them back in key order.
  const Case cases[] = {
      {"file.read", "small", json::object(), R"("aGVsbG8=")"},
      {"json.read", "value.json", json::object(), R"({"a":"x","b":[1,true,null]})"},
      {"json.read", "broken.json", json::object(), "protocolViolation: The file is not valid JSON"},
      {"file.read", "small", {{"maximumBytes", 4}}, "outputLimitExceeded: The file is unavailable or exceeds the read limit"},
      {"file.read", "two-mebibytes", json::object(),
       "outputLimitExceeded: The file is unavailable or exceeds the read limit"},
      // Read, but no one message holds it.
      {"file.read", "two-mebibytes", {{"maximumBytes", 2'097'152}},
       "outputLimitExceeded: The technique result exceeds the 1 MiB message limit"},
      {"file.read", "small", {{"maximumBytes", 0}}, "invalidRequest: The file read limit is invalid"},
      {"file.write", "small", json::object(), "unsupported: Unsupported storage operation file.write"},
      {"File.read", "small", json::object(), "unsupported: Unsupported storage operation File.read"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read(c.operation, folder / c.file, c.more), c.answer) << c.operation << " " << c.file;
  // A link in the path is followed to what it names.
  EXPECT_EQ(read("file.read", folder / "link"), R"("aGVsbG8=")");
  // rfind with position 0 matches only at the start, so this pins the failure code and leaves the
  // rest of the message open.
  EXPECT_EQ(read("file.read", folder / "absent").rfind("targetUnavailable", 0), 0u);
}

// The same table runs on a database with a rollback journal and on one with a write-ahead log,
// since SQLite opens and reads the two through different companion files.
TEST_F(StorageTechniqueTest, OneBoundedReadOnlyQueryRunsOnAnotherProgramsDatabase) {
  for (bool writeAhead : {false, true}) {
    SCOPED_TRACE(writeAhead);
    const auto database = folder / (writeAhead ? "wal.sqlite" : "plain.sqlite");
    // The journal mode is set before the table exists. WAL mode is recorded in the database file,
    // so it still holds for the connections opened later.
    vesk::testing::executeSQL(database, writeAhead ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
    // The table ends up with ids 1 and 2 and then 11 to 410. hex() writes two characters a byte,
    // so each of those 400 titles is 4,000 characters long, about 1.6 million in all and more than
    // a reply holds.
    vesk::testing::executeSQL(database, "CREATE TABLE t (id INTEGER PRIMARY KEY, title TEXT, data BLOB);"
                                        "INSERT INTO t VALUES (1, 'one', x'00ff'), (2, 'two', NULL);"
                                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                                        " INSERT INTO t (id, title) SELECT i + 10, hex(zeroblob(2000)) FROM n;");
    struct Case {
      json query;
      std::string answer;
    };
    // Missing SQL, two statements, a write and a row limit of 501 all get this one text.
    const std::string oneQuery = "invalidRequest: Only one bounded read-only SQLite query is allowed";
    const std::string tooLarge = "outputLimitExceeded: The technique result exceeds the 1 MiB message limit";
    const Case cases[] = {
        {{{"sql", "  SELECT id, title, data FROM t WHERE id <= ? ORDER BY id;"}, {"bindings", {2}}},
         R"([{"data":"AP8=","id":1,"title":"one"},{"data":null,"id":2,"title":"two"}])"},
        {{{"sql", "pragma table_info(t)"}, {"maximumRows", 1}},
         "outputLimitExceeded: The SQLite query exceeded its row limit"},
        {json::object(), oneQuery},
        {{{"sql", "select 1; select 2"}}, oneQuery},
        {{{"sql", "update t set title = 'changed'"}}, oneQuery},
        {{{"sql", "select 1"}, {"maximumRows", 501}}, oneQuery},
        // SQLite may not even build a value larger than a reply.
        {{{"sql", "select zeroblob(10000000) as z"}}, tooLarge},
        // 400 rows of 4,000 bytes each are refused before all are held.
        {{{"sql", "select title from t where id > 10"}}, tooLarge},
        {{{"sql", "select title from t where id = 2"}}, R"([{"title":"two"}])"},
    };
    for (const auto &c : cases)
      EXPECT_EQ(read("sqlite.query", database, c.query), c.answer) << c.query;
  }
}

// The query is stopped by the injected clock and not by real time, so the test is quick and the
// number of clock readings is exact.
TEST(StorageTechniqueQuery, ASlowQueryIsInterruptedAtFiveSecondsOfItsClock) {
  vesk::testing::TemporaryDirectory folder;
  const auto database = folder / "slow.sqlite";
  // A thousand rows joined with themselves four times make 10 to the 12th combinations, so the
  // count cannot finish before the deadline.
  vesk::testing::executeSQL(database, "CREATE TABLE n (i INTEGER);"
                                      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)"
                                      " INSERT INTO n SELECT i FROM c;");
  // Every reading of the clock moves it on by a millisecond.
  auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
  // The counter is shared because the clock function is moved into the broker, while the test
  // still reads the count at the end.
  adapters::testing::SimulatedStorageOptions storage;
  const core::Instant start{};
  storage.clock = [readings, start] { return start + std::chrono::milliseconds(readings->fetch_add(1)); };
  SimulatedTechniqueBroker fixture({}, std::move(storage));
  const std::string query = params("sqlite.query", database,
                                   {{"sql", "select count(*) as c from n a, n b, n c, n d"}});
  EXPECT_EQ(describeResult(fixture.serve("technique.storage", clientValue(query))),
            "timeout: The SQLite query failed");
  // Read once at the start, then until the reading that is five seconds on.
  EXPECT_EQ(readings->load(), 5'001);
}

// The adapter's own folder lies inside a protected root and is carved out of it as readable. The
// cases try to leave that folder, or to enter a root, by way of dots, links, second names and
// process files.
TEST(StorageTechniqueGuard, TheHostsOwnFilesAreOutOfReachAndTheAdaptersOwnAreNot) {
  vesk::testing::TemporaryDirectory home;
  const auto credentials = home / "Credentials";
  const auto support = home / "Support";
  const auto own = support / "Adapters" / "com.example.tool";
  const auto other = support / "Adapters" / "com.example.other";
  // "Credentials-old" begins with the name of a protected folder without being inside it, so a
  // check by plain text prefix would refuse it wrongly.
  for (const auto &made : {credentials, own, other, home / "Credentials-old", home / "elsewhere"})
    std::filesystem::create_directories(made);
  writeBytes(credentials / "credentials.json", R"({"key":"secret"})");
  writeBytes(support / "approvals.json", "{}");
  writeBytes(own / "data.json", R"({"mine":true})");
  writeBytes(other / "data.json", R"({"theirs":true})");
  writeBytes(home / "Credentials-old" / "note.json", "[]");
  std::filesystem::create_symlink(credentials / "credentials.json", own / "keys.json");
  std::filesystem::create_symlink(credentials, home / "elsewhere" / "folder");
  // A relative link resolves from the folder that holds it: two steps up from Support/Adapters is
  // home, and from there it enters Credentials.
  std::filesystem::create_symlink("../../Credentials/credentials.json", support / "Adapters" / "relative.json");
  vesk::testing::executeSQL(credentials / "keys.sqlite", "CREATE TABLE k (v TEXT);");
  // A second name for a file reads it from outside every root.
  std::filesystem::create_hard_link(credentials / "credentials.json", own / "hard.json");
  writeBytes(home / "elsewhere" / "public.json", "[]");
  // These bytes come from outside the roots, yet the case below is refused: having a second name
  // is enough, whatever the file contains.
  std::filesystem::create_hard_link(home / "elsewhere" / "public.json", own / "public-twice.json");
  // A database's companions are judged as the database is.
  for (const char *name : {"mine.sqlite", "logged.sqlite", "indexed.sqlite"})
    vesk::testing::executeSQL(own / name, "CREATE TABLE k (v TEXT); INSERT INTO k VALUES ('mine');");
  // SQLite reads a "-wal" file beside the database by itself, so checking the database path alone
  // would let these bytes in. The "-shm" link below ends in a failed open instead of a refusal.
  std::filesystem::create_hard_link(credentials / "credentials.json", own / "logged.sqlite-wal");
  std::filesystem::create_symlink(credentials / "credentials.json", own / "indexed.sqlite-shm");

  adapters::testing::SimulatedStorageOptions storage;
  // The host's process folder is a root as well, which covers the /proc, /dev/fd and /dev/stdin
  // cases.
  storage.protectedRoots.roots = {credentials, support, adapters::ProtectedRoots::hostProcessFolder()};
  storage.protectedRoots.readable = {own};
  SimulatedTechniqueBroker fixture({}, std::move(storage));
  const std::string refused = "permissionDenied: The host's own settings and credentials cannot be read";
  struct Case {
    std::string operation;
    std::filesystem::path path;
    std::string answer;
  };
  // A missing file under a root gets the same refusal as one that exists, so the reply does not
  // reveal which names are there.
  const Case cases[] = {
      {"json.read", credentials / "credentials.json", refused},
      {"json.read", credentials / "absent.json", refused},
      {"file.tail", support / "approvals.json", refused},
      {"json.read", other / "data.json", refused},
      {"json.read", own / ".." / "com.example.other" / "data.json", refused},
      {"json.read", own / "keys.json", refused},
      {"json.read", home / "elsewhere" / "folder" / "credentials.json", refused},
      {"json.read", support / "Adapters" / "relative.json", refused},
      {"sqlite.query", credentials / "keys.sqlite", refused},
      {"file.read", "/proc/self/environ", refused},
      {"file.tail", "/proc/self/fd/0", refused},
      {"file.tail", "/dev/fd/0", refused},
      {"file.tail", "/dev/stdin", refused},
      {"file.read", "/proc/thread-self/environ", refused},
      {"json.read", own / "hard.json", refused},
      {"file.tail", own / "public-twice.json", refused},
      {"sqlite.query", own / "logged.sqlite", refused},
      {"sqlite.query", own / "indexed.sqlite", "ioFailure: The SQLite database could not be opened read-only"},
      {"json.read", own / "data.json", R"({"mine":true})"},
      {"json.read", home / "Credentials-old" / "note.json", "[]"},
      {"sqlite.query", own / "mine.sqlite", R"([{"v":"mine"}])"},
      // The adapter's own folder itself is no root, only no file either.
      {"file.read", own, "outputLimitExceeded: The file is unavailable or exceeds the read limit"},
  };
  // Only queries take SQL; the other operations run with nothing but a path.
  for (const auto &c : cases) {
    json more = json::object();
    if (c.operation == "sqlite.query")
      more["sql"] = "select v from k";
    EXPECT_EQ(describeResult(fixture.serve("technique.storage", clientValue(params(c.operation, c.path, more)))),
              c.answer)
        << c.path;
  }
}

// Checking a path and then opening it by name again would leave a gap in which the name can
// change. This test keeps changing it, and accepts either the public contents or a refusal but
// never the protected contents.
TEST(StorageTechniqueGuard, AFolderSwappedForALinkIntoARootWhileReadsRunNeverReadsTheRoot) {
  vesk::testing::TemporaryDirectory home;
  const auto support = home / "Support";
  const auto own = support / "Adapters" / "com.example.tool";
  std::filesystem::create_directories(own / "swap");
  // Both folders hold the same two file names with different contents, so an answer shows which
  // folder was read.
  writeBytes(support / "approvals.json", "protected approvals\n");
  vesk::testing::executeSQL(support / "state.sqlite", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('protected');");
  writeBytes(own / "swap" / "approvals.json", "public\n");
  vesk::testing::executeSQL(own / "swap" / "state.sqlite", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('public');");
  std::filesystem::create_symlink(support, own / "link");

  adapters::testing::SimulatedStorageOptions storage;
  storage.protectedRoots.roots = {support};
  storage.protectedRoots.readable = {own};
  SimulatedTechniqueBroker fixture({}, std::move(storage));

  // "swap" is the adapter's folder one moment and a link to the support
  // folder the next, exchanged atomically so the name always resolves.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> exchanges{0};
  // The thread borrows the paths and counters of this function by reference, so it has to be
  // joined before they go out of scope.
  std::thread swapper([&] {
    while (!stop.load())
      if (::renameat2(AT_FDCWD, (own / "swap").c_str(), AT_FDCWD, (own / "link").c_str(), RENAME_EXCHANGE) == 0)
        exchanges.fetch_add(1);
  });

  struct Operation {
    std::string params;
    std::string publicAnswer;
  };
  // "public\n" is seven bytes: the whole read encodes the newline too, while the tail drops it and
  // reports offset 7.
  const Operation operations[] = {
      {params("file.read", own / "swap" / "approvals.json"), R"("cHVibGljCg==")"},
      {params("file.tail", own / "swap" / "approvals.json"), R"({"linesBase64":["cHVibGlj"],"nextOffset":7})"},
      {params("sqlite.query", own / "swap" / "state.sqlite", {{"sql", "select v from t"}}), R"([{"v":"public"}])"},
  };
  const std::string refused = "permissionDenied: The host's own settings and credentials cannot be read";
  int publicAnswers = 0;
  int refusals = 0;
  // Thousands of reads, and on until both answers were seen.
  for (int request = 0; request < 30'000 && (request < 3'000 || publicAnswers == 0 || refusals == 0); ++request) {
    // The remainder rotates through whole read, tail and query, so all three meet the exchanges.
    const Operation &operation = operations[request % 3];
    const std::string answer =
        describeResult(fixture.serve("technique.storage", clientValue(operation.params)));
    if (answer == operation.publicAnswer) {
      ++publicAnswers;
    } else if (answer == refused) {
      ++refusals;
    } else {
      // A third kind of answer fails the test and leaves the loop without returning, so the thread
      // below is still stopped and joined.
      ADD_FAILURE() << "request " << request << " answered " << answer;
      break;
    }
  }
  // Destroying a thread that is still joinable would end the whole process.
  stop.store(true);
  swapper.join();
  // Without these three checks the test could pass although no exchange happened or one of the two
  // outcomes never came up.
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_GT(publicAnswers, 0);
  EXPECT_GT(refusals, 0);
}

} // namespace
} // namespace storage_technique_tests
