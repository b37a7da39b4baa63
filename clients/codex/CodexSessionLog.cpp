#include "clients/codex/CodexSessionLog.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/JsonCoding.h"

namespace vesk::clients {

std::string_view describe(CodexSessionLogFailure kind) {
  switch (kind) {
  case CodexSessionLogFailure::openFailed:
    return "The session log could not be opened";
  case CodexSessionLogFailure::seekFailed:
    return "The session log could not be positioned";
  case CodexSessionLogFailure::readFailed:
    return "The session log could not be read";
  }
  return "The session log could not be read";
}

namespace {

class FileSessionLog final : public CodexSessionLogSource {
public:
  FileSessionLog(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSessionLog() override { ::close(fd_); }
  FileSessionLog(const FileSessionLog &) = delete;
  FileSessionLog &operator=(const FileSessionLog &) = delete;

  CodexSessionLogResult<std::uint64_t> size() override { return size_; }

  CodexSessionLogResult<void> read(std::uint64_t offset, char *into, std::size_t length) override {
    // Nothing past the size taken at open is read: the runtime only
    // appends, and a log that keeps growing while it is read is read once.
    if (offset > size_ || length > size_ - offset)
      return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::readFailed, 0));
    while (length > 0) {
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::seekFailed, EINVAL));
      ssize_t got = ::pread(fd_, into, length, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR)
          continue;
        return core::Unexpected(CodexSessionLogError(
            errno == EINVAL ? CodexSessionLogFailure::seekFailed : CodexSessionLogFailure::readFailed, errno));
      }
      if (got == 0) // the log was cut short while being read
        return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::readFailed, 0));
      into += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return {};
  }

private:
  int fd_;
  std::uint64_t size_;
};

} // namespace

CodexSessionLogResult<std::unique_ptr<CodexSessionLogSource>>
openCodexSessionLog(const std::filesystem::path &path) {
  // A log is a file other programs can replace with anything: without
  // O_NONBLOCK, opening a FIFO would wait for a writer, and a device such as
  // /dev/zero would read forever. Only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::openFailed, errno));
  struct stat status {};
  int number = ::fstat(fd, &status) != 0 ? errno : 0;
  if (number == 0 && S_ISDIR(status.st_mode))
    number = EISDIR;
  if (number != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    ::close(fd);
    return core::Unexpected(CodexSessionLogError(CodexSessionLogFailure::openFailed, number));
  }
  return std::unique_ptr<CodexSessionLogSource>(
      std::make_unique<FileSessionLog>(fd, static_cast<std::uint64_t>(status.st_size)));
}

// The pending line (the head of a line whose start lies further back) is
// kept as a range of the log rather than as bytes: when its start is found
// it is read once into its own buffer, so a line of many chunks costs its
// own size plus one chunk, and a line past the bound is never read at all.
CodexSessionLogResult<void> readCodexSessionLogBackward(CodexSessionLogSource &source, std::uint64_t end,
                                                        const CodexSessionLogReading &reading,
                                                        const std::function<bool(std::string_view)> &visit) {
  const std::size_t chunkBytes = std::max<std::size_t>(reading.chunkBytes, 1);
  std::vector<char> chunk;
  std::string line;
  std::uint64_t position = end;  // start of what is still unread
  std::uint64_t pendingEnd = end; // the pending line is [position, pendingEnd)

  // Hands out the line [from, to), of which the bytes before `chunkEnd` are in
  // the chunk (that starts at `chunkStart`) and the rest are read again.
  auto handOut = [&](std::uint64_t from, std::uint64_t to, std::uint64_t chunkStart,
                     std::uint64_t chunkEnd) -> CodexSessionLogResult<bool> {
    if (from == to)
      return true;
    std::uint64_t length = to - from;
    if (length > reading.maximumLineBytes) {
      if (reading.onLineSkipped)
        reading.onLineSkipped(length);
      return true;
    }
    if (to <= chunkEnd)
      return visit(std::string_view(chunk.data() + (from - chunkStart), static_cast<std::size_t>(length)));
    line.assign(static_cast<std::size_t>(length), '\0');
    std::size_t inChunk = static_cast<std::size_t>(chunkEnd - from);
    std::copy_n(chunk.data() + (from - chunkStart), inChunk, line.data());
    auto rest = source.read(chunkEnd, line.data() + inChunk, static_cast<std::size_t>(to - chunkEnd));
    if (!rest)
      return core::Unexpected(std::move(rest).error());
    bool goOn = visit(line);
    std::string().swap(line);
    return goOn;
  };

  while (position > 0) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, position));
    std::uint64_t start = position - size;
    chunk.resize(size);
    auto read = source.read(start, chunk.data(), size);
    if (!read)
      return core::Unexpected(std::move(read).error());
    std::uint64_t chunkEnd = position;
    position = start;

    // Decided on the raw bytes, before empty pieces are dropped: what comes
    // before the chunk's first line feed may belong to a line further back.
    auto first = std::find(chunk.begin(), chunk.end(), '\n');
    if (first == chunk.end()) {
      if (start == 0) {
        auto out = handOut(0, pendingEnd, 0, chunkEnd);
        if (!out)
          return core::Unexpected(std::move(out).error());
      }
      continue;
    }
    std::uint64_t headEnd = start + static_cast<std::uint64_t>(first - chunk.begin());
    // The pieces after the first line feed, newest first.
    std::uint64_t pieceEnd = pendingEnd;
    for (std::uint64_t at = chunkEnd; at > headEnd;) {
      std::uint64_t feed = at - 1;
      while (chunk[static_cast<std::size_t>(feed - start)] != '\n')
        --feed;
      auto out = handOut(feed + 1, pieceEnd, start, chunkEnd);
      if (!out)
        return core::Unexpected(std::move(out).error());
      if (!*out)
        return {};
      pieceEnd = feed;
      at = feed;
    }
    pendingEnd = headEnd;
    if (start == 0) {
      auto out = handOut(0, pendingEnd, 0, chunkEnd);
      if (!out)
        return core::Unexpected(std::move(out).error());
    }
  }
  return {};
}

std::optional<CodexSessionLogLine> decodeCodexSessionLogLine(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  CodexSessionLogLine line;
  line.root = std::make_unique<json::Value>(std::move(*parsed));
  auto type = codexSessionLogString(*line.root, "type");
  auto payload = line.root->find("payload");
  if (!type || payload == line.root->end() || !payload->is_object() || payload->empty())
    return std::nullopt;
  auto payloadType = codexSessionLogString(*payload, "type");
  if (!payloadType)
    return std::nullopt;
  line.type = std::move(*type);
  line.payloadType = std::move(*payloadType);
  line.payload = &*payload;
  return line;
}

std::optional<std::string> codexSessionLogString(const json::Value &object, std::string_view key) {
  if (!object.is_object())
    return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

} // namespace vesk::clients
