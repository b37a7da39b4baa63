#pragma once

// Reading Claude Desktop's log behind a cursor: the file's number and the
// offset up to which it was taken. The log only grows until Claude Desktop
// rotates it (a new file under the same path) or truncates it, and it may
// be hundreds of megabytes, so every pass reads at most
// claudeMainLogChunkBytes at a time, holds at most one unfinished line
// between reads, and the passes that look back (the catch-up at start, the
// rebuild of open permission requests) take only the log's last
// claudeMainLogWindowBytes. Lines are split at line-feed bytes and each
// complete line is decoded on its own (invalid UTF-8 as U+FFFD), so a chunk
// boundary never splits a character.
//
// Everything here reads files, so it runs on the observer's serial queue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::clients {

inline constexpr std::size_t claudeMainLogChunkBytes = 1 << 20;
// A log line is a few hundred bytes; an unfinished one past this is no
// line of Claude Desktop's and is dropped rather than held.
inline constexpr std::size_t maximumClaudeMainLogRemainderBytes = 1 << 20;
// What a look back reads at most: days of a busy log, and a bound on the
// time and memory of a start with a large one.
inline constexpr std::uint64_t claudeMainLogWindowBytes = 16 << 20;

// Gets each complete line, decoded, never empty.
using ClaudeMainLogLineHandler = std::function<void(std::string_view line)>;

// The line's bytes as text: itself when valid UTF-8, else with every
// invalid sequence replaced by U+FFFD.
std::string decodedClaudeMainLogLine(std::string_view bytes);

// Cuts the bytes it is fed into lines, keeping the unfinished last one.
class ClaudeMainLogLineSplitter {
public:
  // `remainder`: the raw bytes of a line begun in an earlier read.
  // `skipsFirstLine`: the first bytes fed are the middle of a line (a
  // window that cut the file), dropped up to and with the first line feed.
  explicit ClaudeMainLogLineSplitter(std::string remainder = {}, bool skipsFirstLine = false)
      : remainder_(std::move(remainder)), skipping_(skipsFirstLine) {}

  // Hands every line that `bytes` completes to `line`; keeps what follows
  // the last line feed, dropped once it exceeds
  // maximumClaudeMainLogRemainderBytes.
  void feed(std::string_view bytes, const ClaudeMainLogLineHandler &line);
  // Hands the unfinished line to `line` as a line, and forgets it.
  void finish(const ClaudeMainLogLineHandler &line);
  // The raw bytes of the unfinished line.
  const std::string &remainder() const { return remainder_; }
  std::string takeRemainder() { return std::move(remainder_); }

private:
  std::string remainder_;
  bool skipping_;
};

// The cursor as the observer keeps it (the journal saves no remainder,
// and so the offset where the remainder begins).
struct ClaudeMainLogCursor {
  std::optional<std::uint64_t> fileNumber;
  std::uint64_t offset = 0;
  bool hasCursor = false;
  std::string remainder; // raw bytes of the unfinished last line
  friend bool operator==(const ClaudeMainLogCursor &, const ClaudeMainLogCursor &) = default;
};

// The catch-up runs once at start; a read follows every change.
enum class ClaudeMainLogPass { catchUp, read };

struct ClaudeMainLogStart {
  std::uint64_t offset = 0;
  // The cursor's offset goes to 0 and its remainder is emptied (another
  // file, a shorter one, or a read without a cursor).
  bool restarts = false;
  friend bool operator==(const ClaudeMainLogStart &, const ClaudeMainLogStart &) = default;
};

// Where a pass starts in a log now `end` bytes long whose file number is
// `number`. The same file (a cursor, and both numbers absent or both
// present and equal) no shorter than the cursor: at the cursor. A cursor
// for another file or a shorter one: at 0. No cursor: the catch-up at
// `end` (history before the first start is skipped), a read at 0.
ClaudeMainLogStart claudeMainLogStart(ClaudeMainLogPass pass, const ClaudeMainLogCursor &cursor,
                                      std::optional<std::uint64_t> number, std::uint64_t end);

enum class ClaudeMainLogReadOutcome {
  notRead,    // the log could not be opened, measured or read; the cursor stands
  nothingNew, // a read found no byte past its start; the cursor stands
  read,       // the cursor was set: save it, whatever the lines changed
};

// One pass over the log at `path`: opens it, takes its size and its file
// number from the opened file (so a rotation between the two cannot
// mismatch them), starts as claudeMainLogStart says (a restart empties the
// remainder and zeroes the offset even when the pass stops later), and
// hands every line completed up to the size measured to `line`, in file
// order. The catch-up reads at most the last claudeMainLogWindowBytes. An
// unfinished last line stays in the cursor's remainder for the next pass.
// A read that fails midway keeps the cursor at what was taken.
ClaudeMainLogReadOutcome readClaudeMainLog(const std::filesystem::path &path, ClaudeMainLogPass pass,
                                           ClaudeMainLogCursor &cursor,
                                           const ClaudeMainLogLineHandler &line);

// Every line of the log's last claudeMainLogWindowBytes (from after the
// first line feed when the window cuts the file), an unfinished last line
// included; for the rebuild, which has no cursor. False when the log could
// not be opened or read.
bool readClaudeMainLogWindow(const std::filesystem::path &path, const ClaudeMainLogLineHandler &line);

} // namespace vesk::clients
