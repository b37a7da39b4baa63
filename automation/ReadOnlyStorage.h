#pragma once

// Bounded, read-only access to other applications' files and SQLite
// databases, and a watch on one file or folder. Nothing here ever writes
// what it reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/AutomationError.h"
#include "automation/CheckedFile.h"
#include "core/Base64.h"
#include "core/QueueFactory.h"
#include "core/Time.h"
#include "domain/ClientValue.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::automation {

class FileWatch;

struct SQLiteRow {
  // One entry per result column; a later column replaces an earlier one of
  // the same name.
  std::map<std::string, domain::ClientValue> values;
  friend bool operator==(const SQLiteRow &, const SQLiteRow &) = default;
};

struct FileTailLines {
  std::vector<core::Data> lines; // complete lines, without their line feed
  std::uint64_t nextOffset = 0;  // where the first unfinished line starts
};

struct FileTailValues {
  std::vector<domain::ClientValue> values;
  std::uint64_t nextOffset = 0;
};

// What a caller that hands a query's rows on (to another process, in one
// message) bounds besides the rows: the time on its own clock, and the
// memory the rows may take, so that another program's database can neither
// hold a thread for long nor grow the host by a blob it makes up
// ("select zeroblob(...)").
struct SQLiteQueryBounds {
  // Checked every few thousand instructions; past it the query fails with
  // `timeout` "The SQLite query failed".
  core::MonotonicClock clock;
  core::Nanoseconds maximumDuration{};
  // The longest text or blob SQLite may build, also while computing.
  std::int64_t maximumValueBytes = 0;
  // All the rows' column names and values together: texts by their bytes,
  // blobs by their Base64 text, other values by 8.
  std::uint64_t maximumResultBytes = 0;
  // The detail of the `outputLimitExceeded` failure past either size.
  std::string sizeDetail;
};

// Stateless; any thread may call it, also several at once. Errors of the
// file system (a missing file, a refused open, a failed seek or read) are
// passed on with their errno. Each read of a path has a twin that reads a
// CheckedFile instead: the file the caller checked, through its
// descriptor, with the same limits and answers (a file checked missing
// fails as a missing path does, after the limits are checked).
class ReadOnlyStorage {
public:
  static constexpr std::int64_t maximumReadLimit = 16'777'216;
  static constexpr std::int64_t maximumRows = 500;
  // Another program's database decides how much work a query is (a view
  // may recurse without end, a table may be huge), so SQLite's virtual
  // machine is stopped after this many instructions or once this much time
  // has passed, whichever comes first; the query then fails with
  // `timeout`. A real look-up by key takes some thousands of instructions
  // and a millisecond; the instruction count keeps the bound independent of
  // a loaded machine's clock, the time catches a slow disk.
  static constexpr std::uint64_t maximumQueryInstructions = 100'000'000;
  static constexpr core::Nanoseconds maximumQueryDuration = std::chrono::seconds(2);

  // The size of a regular file; a link is not followed.
  AutomationResult<std::int64_t> fileSize(const std::filesystem::path &path) const;
  // A whole regular file of at most `maximumBytes`; a link is refused.
  AutomationResult<core::Data> readFile(const std::filesystem::path &path,
                                        std::int64_t maximumBytes) const;
  AutomationResult<core::Data> readFile(const CheckedFile &file, std::int64_t maximumBytes) const;
  AutomationResult<domain::ClientValue> readJSON(const std::filesystem::path &path,
                                                 std::int64_t maximumBytes) const;
  AutomationResult<domain::ClientValue> readJSON(const CheckedFile &file, std::int64_t maximumBytes) const;
  // The complete lines from `offset`, read in one go of less than
  // `maximumBytes` (0 to maximumReadLimit); a read that fills the limit
  // fails, so the caller can try again with a larger one.
  AutomationResult<FileTailLines> tail(const std::filesystem::path &path, std::uint64_t offset,
                                       std::int64_t maximumBytes) const;
  AutomationResult<FileTailLines> tail(const CheckedFile &file, std::uint64_t offset, std::int64_t maximumBytes) const;
  AutomationResult<FileTailValues> tailJSONLines(const std::filesystem::path &path,
                                                 std::uint64_t offset,
                                                 std::int64_t maximumBytes) const;
  AutomationResult<FileTailValues> tailJSONLines(const CheckedFile &file, std::uint64_t offset,
                                                 std::int64_t maximumBytes) const;
  // The bytes from `offset` to the end of the file, at most `maximumBytes`
  // (1 to maximumReadLimit), not cut at lines; reaching the limit is no
  // failure, so a caller can read a long file in pieces. Past the end it
  // gives no bytes.
  AutomationResult<core::Data> readRange(const std::filesystem::path &path, std::uint64_t offset,
                                         std::int64_t maximumBytes) const;
  // At most the last `maximumBytes` of the file, not cut at lines.
  AutomationResult<core::Data> readSuffix(const std::filesystem::path &path,
                                          std::int64_t maximumBytes) const;
  // One SELECT or table-info statement, with bound parameters, against a
  // database opened read-only; at most `maximumRows` rows, within
  // `maximumInstructions` (at most maximumQueryInstructions) and
  // maximumQueryDuration on the steady clock. It runs on the caller's
  // thread for as long as that, so the main executor never calls it.
  AutomationResult<std::vector<SQLiteRow>> query(const std::filesystem::path &database,
                                                 const std::string &sql,
                                                 const std::vector<domain::ClientValue> &bindings,
                                                 std::int64_t maximumRows,
                                                 std::uint64_t maximumInstructions = maximumQueryInstructions) const;
  // The same query bounded by `bounds` instead of the instruction count
  // and the steady clock.
  AutomationResult<std::vector<SQLiteRow>> query(const std::filesystem::path &database,
                                                 const std::string &sql,
                                                 const std::vector<domain::ClientValue> &bindings,
                                                 std::int64_t maximumRows,
                                                 const SQLiteQueryBounds &bounds) const;
  // The same bounded query on a checked database (automation/CheckedDatabase.h
  // says how its log and journal are read); a companion file its caller
  // does not admit fails the query with the caller's refusal.
  AutomationResult<std::vector<SQLiteRow>> query(const CheckedFile &database, const std::string &sql,
                                                 const std::vector<domain::ClientValue> &bindings,
                                                 std::int64_t maximumRows,
                                                 const SQLiteQueryBounds &bounds) const;
};

// Whether `sql` passes the single-statement rule of ReadOnlyStorage::query.
bool isSingleReadOnlyStatement(std::string_view sql);

// Watches one file or folder. A file reports writes and growth, a rename and
// a deletion; a folder reports entries added, removed or renamed, and its
// own deletion or rename. It keeps watching the object that was there at
// start, not the path.
class ReadOnlyFileObserver {
public:
  // `handler` runs on the observer's own queue, one call at a time, which
  // `makeQueue` makes at the first start that watches.
  ReadOnlyFileObserver(std::filesystem::path path, std::function<void()> handler,
                       core::QueueFactory makeQueue = core::systemQueues());
  // Must not be called from the handler.
  ~ReadOnlyFileObserver();
  ReadOnlyFileObserver(const ReadOnlyFileObserver &) = delete;
  ReadOnlyFileObserver &operator=(const ReadOnlyFileObserver &) = delete;

  AutomationResult<void> start();
  // No handler call starts after stop returns (unless stop runs inside the
  // handler). Safe at any time, also more than once.
  void stop();

private:
  std::filesystem::path path_;
  std::function<void()> handler_;
  core::QueueFactory makeQueue_;
  std::unique_ptr<core::SerialQueue> queue_; // made by the first start that watches
  std::unique_ptr<FileWatch> watch_; // present while watching
};

} // namespace vesk::automation
