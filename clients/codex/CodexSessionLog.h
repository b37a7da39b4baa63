#pragma once

// Reading a Codex session log (JSON Lines that the runtime appends to) from
// its end. The log of a long-lived thread grows without bound while what the
// host needs sits in its last turn, so lines are handed out newest first,
// a chunk at a time, and the caller stops as soon as it has what it needs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::clients {

enum class CodexSessionLogFailure {
  openFailed, // the log could not be opened or its size read, or is no regular file
  seekFailed, // the log could not be positioned
  readFailed, // reading the log failed, or it ended before its size
};
std::string_view describe(CodexSessionLogFailure kind);

struct CodexSessionLogError : core::Error<CodexSessionLogFailure> {
  CodexSessionLogError() = default;
  CodexSessionLogError(CodexSessionLogFailure failure, int number)
      : core::Error<CodexSessionLogFailure>(failure), errorNumber(number) {}
  int errorNumber = 0; // errno, when the system refused
};

template <class T>
using CodexSessionLogResult = core::Expected<T, CodexSessionLogError>;

// The bytes of one log, read at given offsets. Files are read through it;
// tests count what a reading costs.
class CodexSessionLogSource {
public:
  virtual ~CodexSessionLogSource() = default;
  virtual CodexSessionLogResult<std::uint64_t> size() = 0;
  // Fills `into` whole from `offset`.
  virtual CodexSessionLogResult<void> read(std::uint64_t offset, char *into, std::size_t length) = 0;
};

// Opens a log by path for reading at offsets, without waiting: only a
// regular file opens (a FIFO or a device is openFailed). Its size is taken
// once, at open, and bounds every read.
CodexSessionLogResult<std::unique_ptr<CodexSessionLogSource>>
openCodexSessionLog(const std::filesystem::path &path);

struct CodexSessionLogReading {
  // The runtime writes a whole turn's tool output into one line, so lines
  // of megabytes are ordinary; a line past this bound is no record the
  // runtime writes, and is skipped instead of held.
  static constexpr std::size_t defaultMaximumLineBytes = 64 * 1024 * 1024;

  std::size_t chunkBytes = 1024 * 1024;
  std::size_t maximumLineBytes = defaultMaximumLineBytes;
  // Called once for each line skipped for its length.
  std::function<void(std::uint64_t lineBytes)> onLineSkipped;
};

// Hands the lines of the log's first `end` bytes to `visit`, newest first,
// each whole and without its line feed; empty lines are left out. `visit`
// returns false to stop. At most one chunk and one line are held.
CodexSessionLogResult<void> readCodexSessionLogBackward(CodexSessionLogSource &source, std::uint64_t end,
                                                        const CodexSessionLogReading &reading,
                                                        const std::function<bool(std::string_view)> &visit);

// One line of a session log, as far as its readers look at it: the line's
// "type" and its payload's "type", present only when the line is an object
// with a string "type" and a non-empty object "payload" with a string "type".
struct CodexSessionLogLine {
  std::string type;
  std::string payloadType;
  const json::Value *payload = nullptr; // into `root`
  std::unique_ptr<json::Value> root;
};
std::optional<CodexSessionLogLine> decodeCodexSessionLogLine(std::string_view line);

// The members the readers take from a payload; absent when missing or not
// a string.
std::optional<std::string> codexSessionLogString(const json::Value &object, std::string_view key);

} // namespace vesk::clients
