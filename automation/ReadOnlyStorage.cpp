/*
 * Gives bounded, read-only access to files, JSON, line tails and SQLite databases, and runs a
 * callback when a watched path changes. Reads of content check their limit before opening
 * anything, get a descriptor from a path or a checked file, and share helpers that read at
 * absolute offsets; the JSON variants decode what those return. Queries pass a text check, get a
 * budget, open a connection and meet in runQuery, where the budget, the row count and optional
 * size bounds can each end the work. The observer creates its queue at the first successful watch
 * and keeps it across stop and start.
 */
#include "automation/ReadOnlyStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/CheckedDatabase.h"
#include "automation/ChildProcess.h"
#include "automation/FileWatch.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "core/QueueFactory.h"
#include "core/Unicode.h"

namespace vesk::automation {

using domain::ClientValue;

namespace {

// Shared by readFile and readWhole: a link, a file that is not regular and one that is too large
// all give this text, so it does not tell a caller which of them it was.
constexpr const char *unavailableOrTooLargeText = "The file is unavailable or exceeds the read limit";
constexpr const char *tailLimitText = "The file tail limit is invalid";
// Also given when the row limit, the instruction limit or the clock of a query is refused, not
// only for its text.
constexpr const char *oneQueryText = "Only one bounded read-only SQLite query is allowed";

core::Unexpected<AutomationError> fileFailure(int number, const std::filesystem::path &path) {
  return core::Unexpected(systemFailure(number, path.string()));
}

// Reads from `offset` until `capacity` bytes or the end of the file.
AutomationResult<std::size_t> readAt(int fd, std::uint8_t *into, std::size_t capacity,
                                     off_t offset, const std::filesystem::path &path) {
  // pread may return less than asked, so the loop goes on until the buffer is full. It leaves the
  // descriptor's own position alone. A capacity of 0 returns 0 without a system call, so callers
  // may pass an empty vector's data pointer.
  std::size_t done = 0;
  while (done < capacity) {
    ssize_t got = ::pread(fd, into + done, capacity - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN)
        break; // a FIFO or device with nothing to give now
      return fileFailure(errno, path);
    }
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  // A count below capacity is no failure: the file ended, or the descriptor had no data ready.
  return done;
}

// The decoder's own error is dropped for the caller's failure and fixed detail, so the message
// does not depend on the file's content.
AutomationResult<ClientValue> decodeValue(std::string_view text, AutomationFailure failure,
                                          const char *detail) {
  auto value = json::decode<ClientValue>(text);
  if (!value)
    return automationFailure(failure, detail);
  return std::move(*value);
}

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Picks the conversion by the type SQLite reports for this value in the current row. Integers pass
// through double, which holds every integer exactly up to 2^53 in magnitude. Blobs become Base64
// text; columnCost has to follow if that form changes.
ClientValue columnValue(sqlite3_stmt *statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
  case SQLITE_INTEGER:
    return ClientValue::number(static_cast<double>(sqlite3_column_int64(statement, column)));
  case SQLITE_FLOAT:
    return ClientValue::number(sqlite3_column_double(statement, column));
  case SQLITE_TEXT: {
    const unsigned char *text = sqlite3_column_text(statement, column);
    if (!text)
      return ClientValue::null();
    // Asked for after the text pointer: fetching the text may convert it to UTF-8, and the length
    // must be that of the converted bytes. Using the length also keeps a NUL inside the text.
    int size = sqlite3_column_bytes(statement, column);
    return ClientValue::string(
        std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size)));
  }
  case SQLITE_BLOB: {
    const void *bytes = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    // SQLite returns a null pointer for a zero-length blob, so an empty blob becomes an empty
    // string and stays distinct from a database null.
    if (!bytes || size <= 0)
      return ClientValue::string("");
    return ClientValue::string(core::base64Encode(
        std::string_view(static_cast<const char *>(bytes), static_cast<std::size_t>(size))));
  }
  default:
    return ClientValue::null();
  }
}

// A whole regular file from an open descriptor: what is opened is
// checked, then read with the limit itself as the bound, since the size
// seen before the read may be wrong by the time it happens.
AutomationResult<core::Data> readWhole(int fd, const std::filesystem::path &path, std::int64_t maximumBytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return fileFailure(errno, path);
  auto limit = static_cast<std::size_t>(maximumBytes);
  // The negative size is ruled out before the unsigned comparison, where it would look huge. A
  // file of exactly the limit passes.
  if (!S_ISREG(info.st_mode) || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit)
    return automationFailure(AutomationFailure::outputLimitExceeded, unavailableOrTooLargeText);

  // One byte more than the size seen, so that an unfilled buffer shows the end was reached. A
  // 10-byte file gets 11 bytes, 10 arrive, and one pass is enough. If the file has grown, all 11
  // fill and the loop goes on.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t total = 0;
  for (;;) {
    auto got = readAt(fd, bytes.data() + total, bytes.size() - total, static_cast<off_t>(total), path);
    if (!got)
      return core::Unexpected(std::move(got).error());
    total += *got;
    // Must come before the resize below: past this check a full buffer is no longer than the
    // limit, so the resize always makes it larger. With a limit of 16, an 11-byte buffer grows to
    // 17, and a 17th byte ends here.
    if (total > limit)
      return automationFailure(AutomationFailure::outputLimitExceeded, unavailableOrTooLargeText);
    if (total < bytes.size())
      break;
    // The file grew while being read: go on, one byte past the limit at most.
    bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  bytes.resize(total);
  return core::Data(std::move(bytes));
}

// The complete lines from `offset` of an open descriptor, the limit already
// checked.
AutomationResult<FileTailLines> tailLines(int fd, const std::filesystem::path &path, std::uint64_t offset,
                                          std::int64_t maximumBytes) {
  // A larger offset would not fit the cast to off_t below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fileFailure(EINVAL, path);
  auto start = static_cast<off_t>(offset);
  // The reads below use pread and ignore this position. What the seek adds is an error for a
  // descriptor that cannot seek, such as a FIFO.
  if (::lseek(fd, start, SEEK_SET) < 0)
    return fileFailure(errno, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return fileFailure(errno, path);

  // A buffer no larger than what the file holds past the offset: a large
  // limit costs nothing on a small file.
  auto limit = static_cast<std::uint64_t>(maximumBytes);
  // An offset at or past the end, as after a truncation, gives 0. With a positive limit the result
  // is then no lines and a nextOffset equal to the given offset.
  std::uint64_t available =
      info.st_size > start ? static_cast<std::uint64_t>(info.st_size - start) : 0;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(limit, available)));
  auto got = readAt(fd, bytes.data(), bytes.size(), start, path);
  if (!got)
    return core::Unexpected(std::move(got).error());
  // Filling the limit counts as exceeding it, since more may follow: with a limit of 100, 99 bytes
  // pass and 100 fail, even if the file ends right there. A limit of 0 ends here too.
  if (*got == limit)
    return automationFailure(AutomationFailure::outputLimitExceeded,
                             "The file tail exceeded the read limit");
  bytes.resize(*got);

  FileTailLines result;
  // Becomes the length up to and including the last newline. In "ab\n\ncd" that newline is byte 3,
  // so complete is 4: "ab" is returned, the empty line is skipped, and "cd" is left for a later
  // call.
  std::size_t complete = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    if (bytes[i - 1] == '\n') {
      complete = i;
      break;
    }
  }
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < complete; ++i) {
    if (bytes[i] != '\n')
      continue;
    // The newline is not part of the line, but a carriage return before it stays in.
    if (i > lineStart)
      result.lines.emplace_back(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(i)));
    lineStart = i + 1;
  }
  // Advances past complete lines only, so a caller that continues from here in a growing file
  // neither repeats a line nor gets half of one still being written. Without any newline it equals
  // the given offset.
  result.nextOffset = offset + complete;
  return result;
}

// Takes the read's result as it is, so both readJSON overloads can pass theirs straight in and a
// read error goes on unchanged.
AutomationResult<ClientValue> decodeJSONFile(AutomationResult<core::Data> bytes) {
  if (!bytes)
    return core::Unexpected(std::move(bytes).error());
  return decodeValue(bytes->view(), AutomationFailure::protocolViolation, "The file is not valid JSON");
}

// All or nothing: one invalid record fails the whole batch and no nextOffset comes back, so a
// retry from the same offset meets that record again. Empty lines were already dropped by
// tailLines.
AutomationResult<FileTailValues> decodeJSONLines(AutomationResult<FileTailLines> lines) {
  if (!lines)
    return core::Unexpected(std::move(lines).error());
  FileTailValues result;
  result.nextOffset = lines->nextOffset;
  for (const auto &line : lines->lines) {
    auto value = decodeValue(line.view(), AutomationFailure::protocolViolation,
                             "The file contains an invalid JSONL record");
    if (!value)
      return core::Unexpected(std::move(value).error());
    result.values.push_back(std::move(*value));
  }
  return result;
}

} // namespace

// Uses lstat, so a symbolic link is judged as itself and refused as not regular, whatever it
// points to. The file may change after the answer, which is why readWhole takes the size again
// from its open descriptor.
AutomationResult<std::int64_t> ReadOnlyStorage::fileSize(const std::filesystem::path &path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return fileFailure(errno, path);
  if (!S_ISREG(info.st_mode) || info.st_size < 0)
    return automationFailure(AutomationFailure::targetUnavailable, "The file is unavailable");
  return static_cast<std::int64_t>(info.st_size);
}

AutomationResult<core::Data> ReadOnlyStorage::readFile(const std::filesystem::path &path,
                                                       std::int64_t maximumBytes) const {
  // readWhole relies on this range: it casts the limit to an unsigned size and adds one to it.
  if (maximumBytes < 1 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, "The file read limit is invalid");
  // No link is followed and a FIFO cannot block the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link. That is
    // reported like a file readWhole refuses, not as a system error.
    if (errno == ELOOP)
      return automationFailure(AutomationFailure::outputLimitExceeded, unavailableOrTooLargeText);
    return fileFailure(errno, path);
  }
  return readWhole(fd.get(), path, maximumBytes);
}

// Keeps the limits and reading of the path overload, but the descriptor comes from openForReading;
// file.path is used here only to describe failures.
AutomationResult<core::Data> ReadOnlyStorage::readFile(const CheckedFile &file, std::int64_t maximumBytes) const {
  if (maximumBytes < 1 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, "The file read limit is invalid");
  auto fd = openForReading(file);
  if (!fd)
    return core::Unexpected(std::move(fd).error());
  return readWhole(fd->get(), file.path, maximumBytes);
}

AutomationResult<ClientValue> ReadOnlyStorage::readJSON(const std::filesystem::path &path,
                                                        std::int64_t maximumBytes) const {
  return decodeJSONFile(readFile(path, maximumBytes));
}

AutomationResult<ClientValue> ReadOnlyStorage::readJSON(const CheckedFile &file, std::int64_t maximumBytes) const {
  return decodeJSONFile(readFile(file, maximumBytes));
}

AutomationResult<FileTailLines> ReadOnlyStorage::tail(const std::filesystem::path &path,
                                                      std::uint64_t offset,
                                                      std::int64_t maximumBytes) const {
  // Refused before anything is read: the buffer grows to what the file
  // holds past the offset, up to the limit.
  if (maximumBytes < 0 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, tailLimitText);
  // O_NONBLOCK lets the open of a FIFO return at once; the seek in tailLines then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid())
    return fileFailure(errno, path);
  return tailLines(fd.get(), path, offset, maximumBytes);
}

AutomationResult<FileTailLines> ReadOnlyStorage::tail(const CheckedFile &file, std::uint64_t offset,
                                                      std::int64_t maximumBytes) const {
  if (maximumBytes < 0 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, tailLimitText);
  auto fd = openForReading(file);
  if (!fd)
    return core::Unexpected(std::move(fd).error());
  return tailLines(fd->get(), file.path, offset, maximumBytes);
}

AutomationResult<FileTailValues> ReadOnlyStorage::tailJSONLines(const std::filesystem::path &path,
                                                                std::uint64_t offset,
                                                                std::int64_t maximumBytes) const {
  return decodeJSONLines(tail(path, offset, maximumBytes));
}

AutomationResult<FileTailValues> ReadOnlyStorage::tailJSONLines(const CheckedFile &file, std::uint64_t offset,
                                                                std::int64_t maximumBytes) const {
  return decodeJSONLines(tail(file, offset, maximumBytes));
}

// Returns raw bytes without regard to lines. Unlike in tail, filling the limit is a success. With
// a 1000-byte file, offset 900 and limit 300 it returns 100 bytes; from offset 1000 on it returns
// empty data, not an error.
AutomationResult<core::Data> ReadOnlyStorage::readRange(const std::filesystem::path &path,
                                                        std::uint64_t offset,
                                                        std::int64_t maximumBytes) const {
  if (maximumBytes < 1 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, tailLimitText);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid())
    return fileFailure(errno, path);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fileFailure(EINVAL, path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fileFailure(errno, path);
  auto start = static_cast<off_t>(offset);
  // A buffer no larger than what the file holds past the offset, and never
  // more than the limit even when the file grows meanwhile.
  std::uint64_t available =
      info.st_size > start ? static_cast<std::uint64_t>(info.st_size - start) : 0;
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(maximumBytes), available)));
  auto got = readAt(fd.get(), bytes.data(), bytes.size(), start, path);
  if (!got)
    return core::Unexpected(std::move(got).error());
  // The file may have shrunk since fstat. Without the cut, the zeros the vector was filled with
  // would pass for content.
  bytes.resize(*got);
  return core::Data(std::move(bytes));
}

// Returns the end of the file, or all of it when it is shorter than the limit. With 1000 bytes and
// a limit of 300 it reads from offset 700, so the data may begin in the middle of a line.
AutomationResult<core::Data> ReadOnlyStorage::readSuffix(const std::filesystem::path &path,
                                                         std::int64_t maximumBytes) const {
  if (maximumBytes < 1 || maximumBytes > maximumReadLimit)
    return automationFailure(AutomationFailure::invalidRequest, tailLimitText);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid())
    return fileFailure(errno, path);
  // Start and length both derive from this one size, so bytes appended afterwards are not part of
  // the result.
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0)
    return fileFailure(errno, path);
  off_t length = std::min<off_t>(static_cast<off_t>(maximumBytes), size);
  // At most the limit, even when the file grows meanwhile.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  auto got = readAt(fd.get(), bytes.data(), bytes.size(), size - length, path);
  if (!got)
    return core::Unexpected(std::move(got).error());
  bytes.resize(*got);
  return core::Data(std::move(bytes));
}

// Works on the text alone, before any database is opened. Lowercasing makes the prefixes match in
// any case, but their spacing is exact: "select" followed by a newline is refused, and so is a
// query that begins with "with". The last character is left out of the semicolon search, so
// "select 1;" passes and "select 1; select 2" does not. A semicolon inside a quoted string, other
// than as the last character, is refused as well.
bool isSingleReadOnlyStatement(std::string_view sql) {
  std::string text = core::unicode::lowercased(core::unicode::trimmed(sql));
  if (!text.starts_with("select ") && !text.starts_with("pragma table_info("))
    return false;
  // One trailing semicolon at most, and none before it.
  return std::string_view(text).substr(0, text.size() - 1).find(';') == std::string_view::npos;
}

namespace {

// How often SQLite asks whether to go on, in virtual machine instructions:
// often enough that the time bound is kept within a few milliseconds.
constexpr int instructionsPerCheck = 1000;

// Shared between runQuery and SQLite's callback. exceeded records that the budget, and not some
// other error, stopped the statement; runQuery reads it before it looks at the status.
struct QueryBudget {
  std::uint64_t checksLeft = 0;
  core::MonotonicClock clock;
  core::Instant deadline;
  bool exceeded = false;

  // SQLite's progress handler: non-zero interrupts the statement.
  static int check(void *context) {
    auto *budget = static_cast<QueryBudget *>(context);
    // Either bound is enough to stop. With checksLeft at 3, three calls pass and the fourth
    // interrupts, unless the deadline comes first.
    if (budget->checksLeft == 0 || budget->clock() >= budget->deadline) {
      budget->exceeded = true;
      return 1;
    }
    --budget->checksLeft;
    return 0;
  }
};

// What one column of a row adds to the result: its name and its value as
// the rows are handed on (a blob as Base64 text).
std::uint64_t columnCost(sqlite3_stmt *statement, int column, std::size_t nameLength) {
  // Integers, floats and nulls count as 8 bytes each, whatever their printed length.
  std::uint64_t value = 8;
  switch (sqlite3_column_type(statement, column)) {
  case SQLITE_TEXT:
    value = static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column));
    break;
  case SQLITE_BLOB:
    // Base64 writes 4 characters for every 3 bytes begun: 4 blob bytes give (4 + 2) / 3 * 4 = 8.
    value = (static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column)) + 2) / 3 * 4;
    break;
  default:
    break;
  }
  return nameLength + value;
}

// Carries what differs between the query overloads into runQuery. bounds is borrowed, so the
// caller's object must live until the query returns.
struct QueryLimits {
  QueryBudget budget;
  AutomationError overBudget;
  // Absent: only the row count bounds the result.
  const SQLiteQueryBounds *bounds = nullptr;
};

AutomationError cannotOpenText() {
  return AutomationError(AutomationFailure::ioFailure, "The SQLite database could not be opened read-only");
}

// The database at `database`, opened read-only by its name.
AutomationResult<Database> openNamed(const std::filesystem::path &database) {
  // By its absolute path, which never begins with "file:", so SQLite never
  // reads the name as a URI with options of its own.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(database, error);
  std::string name = absolute.string();
  // An embedded NUL would end the name early at c_str() and open another path.
  if (error || name.empty() || name.front() != '/' || name.find('\0') != std::string::npos)
    return core::Unexpected(cannotOpenText());
  sqlite3 *opened = nullptr;
  int status = sqlite3_open_v2(name.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
  // Takes ownership before the status is checked, because SQLite usually hands out a connection
  // even when opening fails, and that one must be closed too.
  Database db(opened, &sqlite3_close_v2);
  if (status != SQLITE_OK || !db)
    return core::Unexpected(cannotOpenText());
  return db;
}

// Runs one statement on a connection the caller owns and keeps open. limits is taken by value, and
// the progress handler holds the address of its budget, so the budget must stay in place while the
// statement is prepared and stepped.
AutomationResult<std::vector<SQLiteRow>> runQuery(sqlite3 *db, const std::string &sql,
                                                  const std::vector<ClientValue> &bindings,
                                                  std::int64_t maximumRows, QueryLimits limits) {
  // The query text comes from outside: no extension may be loaded through it.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
    return core::Unexpected(cannotOpenText());
  const SQLiteQueryBounds *bounds = limits.bounds;
  // Reads through bounds, so call it only where bounds is known to be set.
  auto tooLarge = [bounds] {
    return automationFailure(AutomationFailure::outputLimitExceeded, bounds->sizeDetail);
  };
  if (bounds) {
    // The clamp keeps the value within int, and away from negative numbers, with which
    // sqlite3_limit would leave the limit unchanged.
    auto length = std::clamp<std::int64_t>(bounds->maximumValueBytes, 1, std::numeric_limits<int>::max());
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(length));
  }

  // From here on (the schema is read while preparing) the query's work is
  // bounded.
  QueryBudget &budget = limits.budget;
  sqlite3_progress_handler(db, instructionsPerCheck, &QueryBudget::check, &budget);

  sqlite3_stmt *prepared = nullptr;
  int status = sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr);
  Statement statement(prepared, &sqlite3_finalize);
  // Tested before the status: an interrupted prepare also reports an error and would otherwise
  // pass for an invalid query.
  if (budget.exceeded)
    return core::Unexpected(limits.overBudget);
  if (status != SQLITE_OK || !statement)
    return automationFailure(AutomationFailure::invalidRequest,
                             "The SQLite query could not be prepared");

  // SQLite numbers its parameters from 1. A binding beyond the last parameter fails with a range
  // error below, while a parameter left without a binding reads as null.
  int index = 1;
  for (const auto &binding : bindings) {
    int bound = std::visit(
        [&](const auto &value) -> int {
          using Case = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Case, bool>)
            return sqlite3_bind_int(statement.get(), index, value ? 1 : 0);
          else if constexpr (std::is_same_v<Case, double>)
            return sqlite3_bind_double(statement.get(), index, value);
          else if constexpr (std::is_same_v<Case, std::string>)
            // With its length: a NUL inside the text must not cut it short.
            return value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                       ? SQLITE_TOOBIG
                       : sqlite3_bind_text(statement.get(), index, value.data(),
                                           static_cast<int>(value.size()), SQLITE_TRANSIENT);
          else if constexpr (std::is_same_v<Case, ClientValue::Null>)
            return sqlite3_bind_null(statement.get(), index);
          else
            return -1;
        },
        binding.storage());
    // SQLite's result codes are not negative, so -1 can stand for a value that is not a scalar,
    // such as a list.
    if (bound == -1)
      return automationFailure(AutomationFailure::invalidRequest,
                               "SQLite bindings must be scalar values");
    if (bound != SQLITE_OK)
      return automationFailure(AutomationFailure::ioFailure, "A SQLite value could not be bound");
    ++index;
  }

  std::vector<SQLiteRow> rows;
  std::uint64_t resultBytes = 0;
  int columns = sqlite3_column_count(statement.get());
  for (;;) {
    status = sqlite3_step(statement.get());
    if (status != SQLITE_ROW)
      break;
    // Checked only once another row has arrived, so a result of exactly maximumRows rows succeeds
    // and one more fails the whole query.
    if (static_cast<std::int64_t>(rows.size()) == maximumRows)
      return automationFailure(AutomationFailure::outputLimitExceeded,
                               "The SQLite query exceeded its row limit");
    SQLiteRow row;
    for (int column = 0; column < columns; ++column) {
      const char *columnName = sqlite3_column_name(statement.get(), column);
      std::string key = columnName ? columnName : "column" + std::to_string(column);
      // Counted before the value is copied: the bound is on what the host
      // holds, not only on what it sends.
      if (bounds) {
        resultBytes += columnCost(statement.get(), column, key.size());
        if (resultBytes > bounds->maximumResultBytes)
          return tooLarge();
      }
      // Columns that share a name share one entry and the last one wins, although each was counted
      // in resultBytes. Give them aliases in the query to keep both.
      row.values.insert_or_assign(std::move(key), columnValue(statement.get(), column));
    }
    rows.push_back(std::move(row));
  }
  // An interrupted step also ends the loop with an error status, so the budget comes first here as
  // well. Rows gathered before a failure are discarded.
  if (budget.exceeded)
    return core::Unexpected(limits.overBudget);
  // The value length limit set above shows up as this status. Without bounds it falls through to
  // the general failure.
  if (bounds && status == SQLITE_TOOBIG)
    return tooLarge();
  if (status != SQLITE_DONE)
    return automationFailure(AutomationFailure::ioFailure, "The SQLite query failed");
  return rows;
}

// Leaves the check count at its maximum, so in practice the deadline alone bounds the work. It
// calls bounds.clock, so callers must first make sure the clock is set.
QueryLimits boundedLimits(const SQLiteQueryBounds &bounds) {
  return QueryLimits{QueryBudget{std::numeric_limits<std::uint64_t>::max(), bounds.clock,
                                 bounds.clock() + bounds.maximumDuration},
                     AutomationError(AutomationFailure::timeout, "The SQLite query failed"), &bounds};
}

bool isBoundedQuery(const std::string &sql, std::int64_t maximumRows) {
  return maximumRows >= 1 && maximumRows <= ReadOnlyStorage::maximumRows && isSingleReadOnlyStatement(sql);
}

} // namespace

// Bounds the work by instructions and by time, but sets no limit on the size of values or of the
// result.
AutomationResult<std::vector<SQLiteRow>>
ReadOnlyStorage::query(const std::filesystem::path &database, const std::string &sql,
                       const std::vector<ClientValue> &bindings, std::int64_t maximumRows,
                       std::uint64_t maximumInstructions) const {
  if (!isBoundedQuery(sql, maximumRows) || maximumInstructions < 1 ||
      maximumInstructions > maximumQueryInstructions)
    return automationFailure(AutomationFailure::invalidRequest, oneQueryText);
  // Rounds up to whole checks, so that a small limit still gets one: 1 gives 1, 1000 gives 1 and
  // 1001 gives 2. The deadline starts before the database is opened, so opening it uses up part of
  // the time.
  QueryLimits limits{QueryBudget{(maximumInstructions + instructionsPerCheck - 1) / instructionsPerCheck,
                                 [] { return std::chrono::steady_clock::now(); },
                                 std::chrono::steady_clock::now() + maximumQueryDuration},
                     AutomationError(AutomationFailure::timeout, "The SQLite query exceeded its work limit")};
  auto db = openNamed(database);
  if (!db)
    return core::Unexpected(std::move(db).error());
  return runQuery(db->get(), sql, bindings, maximumRows, std::move(limits));
}

AutomationResult<std::vector<SQLiteRow>>
ReadOnlyStorage::query(const std::filesystem::path &database, const std::string &sql,
                       const std::vector<ClientValue> &bindings, std::int64_t maximumRows,
                       const SQLiteQueryBounds &bounds) const {
  // An empty std::function would throw when boundedLimits calls it, so the clock is checked first.
  if (!isBoundedQuery(sql, maximumRows) || !bounds.clock)
    return automationFailure(AutomationFailure::invalidRequest, oneQueryText);
  QueryLimits limits = boundedLimits(bounds);
  auto db = openNamed(database);
  if (!db)
    return core::Unexpected(std::move(db).error());
  return runQuery(db->get(), sql, bindings, maximumRows, std::move(limits));
}

// Differs from the overload above in how the connection is opened: it comes from CheckedDatabase,
// which has to stay alive past runQuery so that its refusal can still be read.
AutomationResult<std::vector<SQLiteRow>>
ReadOnlyStorage::query(const CheckedFile &database, const std::string &sql,
                       const std::vector<ClientValue> &bindings, std::int64_t maximumRows,
                       const SQLiteQueryBounds &bounds) const {
  if (!isBoundedQuery(sql, maximumRows) || !bounds.clock)
    return automationFailure(AutomationFailure::invalidRequest, oneQueryText);
  QueryLimits limits = boundedLimits(bounds);
  auto db = CheckedDatabase::open(database);
  if (!db)
    return core::Unexpected(std::move(db).error());
  auto rows = runQuery((*db)->connection(), sql, bindings, maximumRows, std::move(limits));
  // A log or journal refused on the way is the reason the query failed.
  if (!rows && (*db)->refusal())
    return core::Unexpected(*(*db)->refusal());
  return rows;
}

ReadOnlyFileObserver::ReadOnlyFileObserver(std::filesystem::path path, std::function<void()> handler,
                                           core::QueueFactory makeQueue)
    : path_(std::move(path)), handler_(std::move(handler)), makeQueue_(std::move(makeQueue)) {}

ReadOnlyFileObserver::~ReadOnlyFileObserver() { stop(); }

// A failure at any step leaves watch_ empty, so start can simply be called again. The queue is
// stored only after it was made, and later starts reuse it.
AutomationResult<void> ReadOnlyFileObserver::start() {
  // stop has to come between two successful starts; otherwise the running watch would be replaced.
  if (watch_)
    return automationFailure(AutomationFailure::invalidRequest, "The file observer is already running");
  auto watch = openWatch(path_, folderEntryEvents | folderSelfEvents, fileObjectEvents);
  if (!watch)
    return automationFailure(AutomationFailure::targetUnavailable, "The observed file is unavailable");
  // The queue's thread only once there is something to watch: callers try
  // a missing path again and again until it appears.
  if (!queue_) {
    auto made = makeQueue_("com.tarnel.vesknimbo.automation.storage-observer");
    if (!made)
      return automationFailure(AutomationFailure::creationFailed,
                               "The file observer could not start: " + made.error().message());
    queue_ = std::move(*made);
  }
  watch_ = std::make_unique<FileWatch>(*queue_);
  watch_->begin(std::move(*watch), handler_);
  return {};
}

// Can be called repeatedly or before any start, and the destructor relies on that. The watch is
// ended before it is destroyed, and the queue is kept for the next start.
void ReadOnlyFileObserver::stop() {
  if (watch_)
    watch_->end();
  watch_.reset();
}

} // namespace vesk::automation
