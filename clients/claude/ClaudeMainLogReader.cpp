#include "clients/claude/ClaudeMainLogReader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// The log, opened for reading, with its size and file number.
class OpenedLog {
public:
  explicit OpenedLog(const std::filesystem::path &path)
      // O_NONBLOCK: a FIFO put in the log's place never blocks the open.
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::uint64_t>(info.st_size);
      number_ = static_cast<std::uint64_t>(info.st_ino);
      usable_ = true;
    }
  }
  ~OpenedLog() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  OpenedLog(const OpenedLog &) = delete;
  OpenedLog &operator=(const OpenedLog &) = delete;

  bool usable() const { return usable_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t number() const { return number_; }

  // Feeds the bytes from `from` up to `end` to `splitter` a chunk at a
  // time. Gives the offset reached (short of `end` when the file shrank
  // meanwhile), or none when the first read failed.
  std::optional<std::uint64_t> feed(std::uint64_t from, std::uint64_t end, ClaudeMainLogLineSplitter &splitter,
                                    const ClaudeMainLogLineHandler &line) const {
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(claudeMainLogChunkBytes, end - from)), '\0');
    std::uint64_t at = from;
    while (at < end) {
      auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      ssize_t got = ::pread(fd_, chunk.data(), wanted, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        if (at == from)
          return std::nullopt;
        break; // what was taken stands
      }
      if (got == 0)
        break;
      splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)), line);
      at += static_cast<std::uint64_t>(got);
    }
    return at;
  }

private:
  int fd_;
  bool usable_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t number_ = 0;
};

// Where a look back starts in a log of `end` bytes: one byte before its
// window, so that a window starting right after a line feed loses no line
// when the splitter skips to the first one.
std::uint64_t windowStart(std::uint64_t from, std::uint64_t end) {
  if (end - from <= claudeMainLogWindowBytes)
    return from;
  return end - claudeMainLogWindowBytes - 1;
}

} // namespace

std::string decodedClaudeMainLogLine(std::string_view bytes) {
  if (core::unicode::isValidUtf8(bytes))
    return std::string(bytes);
  return core::unicode::fromScalars(core::unicode::scalars(bytes));
}

void ClaudeMainLogLineSplitter::feed(std::string_view bytes, const ClaudeMainLogLineHandler &line) {
  auto deliver = [&line](std::string_view complete) {
    if (!complete.empty())
      line(decodedClaudeMainLogLine(complete));
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t feed = bytes.find('\n', at);
    if (feed == std::string_view::npos)
      break;
    if (skipping_) {
      skipping_ = false;
    } else if (remainder_.empty()) {
      deliver(bytes.substr(at, feed - at));
    } else {
      remainder_.append(bytes.substr(at, feed - at));
      deliver(remainder_);
      remainder_.clear();
    }
    at = feed + 1;
  }
  if (skipping_)
    return;
  remainder_.append(bytes.substr(at));
  if (remainder_.size() > maximumClaudeMainLogRemainderBytes) {
    // The rest of this line, up to its line feed, goes with it.
    remainder_.clear();
    remainder_.shrink_to_fit();
    skipping_ = true;
  }
}

void ClaudeMainLogLineSplitter::finish(const ClaudeMainLogLineHandler &line) {
  if (!remainder_.empty() && !skipping_)
    line(decodedClaudeMainLogLine(remainder_));
  remainder_.clear();
}

ClaudeMainLogStart claudeMainLogStart(ClaudeMainLogPass pass, const ClaudeMainLogCursor &cursor,
                                      std::optional<std::uint64_t> number, std::uint64_t end) {
  bool sameFile = cursor.hasCursor && cursor.fileNumber == number;
  if (sameFile && end >= cursor.offset)
    return {cursor.offset, false};
  if (cursor.hasCursor || pass == ClaudeMainLogPass::read)
    return {0, true};
  return {end, false};
}

ClaudeMainLogReadOutcome readClaudeMainLog(const std::filesystem::path &path, ClaudeMainLogPass pass,
                                           ClaudeMainLogCursor &cursor,
                                           const ClaudeMainLogLineHandler &line) {
  OpenedLog log(path);
  if (!log.usable())
    return ClaudeMainLogReadOutcome::notRead;
  std::uint64_t end = log.size();
  auto start = claudeMainLogStart(pass, cursor, log.number(), end);
  if (start.restarts) {
    cursor.offset = 0;
    cursor.remainder.clear();
  }
  if (pass == ClaudeMainLogPass::read && start.offset >= end)
    return ClaudeMainLogReadOutcome::nothingNew;

  std::uint64_t from = start.offset;
  if (pass == ClaudeMainLogPass::catchUp)
    from = windowStart(from, end);
  bool cut = from != start.offset;
  // The remainder belongs to the bytes before the window when it cut.
  ClaudeMainLogLineSplitter splitter(cut ? std::string() : cursor.remainder, cut);
  auto reached = log.feed(from, end, splitter, line);
  if (!reached)
    return ClaudeMainLogReadOutcome::notRead;
  cursor.fileNumber = log.number();
  cursor.offset = *reached;
  cursor.hasCursor = true;
  cursor.remainder = splitter.takeRemainder();
  return ClaudeMainLogReadOutcome::read;
}

bool readClaudeMainLogWindow(const std::filesystem::path &path, const ClaudeMainLogLineHandler &line) {
  OpenedLog log(path);
  if (!log.usable())
    return false;
  std::uint64_t from = windowStart(0, log.size());
  ClaudeMainLogLineSplitter splitter({}, from != 0);
  if (!log.feed(from, log.size(), splitter, line))
    return false;
  splitter.finish(line);
  return true;
}

} // namespace vesk::clients
