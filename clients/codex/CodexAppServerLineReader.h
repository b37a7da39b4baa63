#pragma once

// Cuts the app-server's standard output into lines. Chunks arrive in any
// size; each byte is scanned for a line feed once, and a line that fits in
// one chunk is handed on without being copied. The head of a line still
// being received is put to the quick test for a discarded result, and once
// it names one, the rest of that line is skipped as it arrives instead of
// being held.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::clients {

class CodexAppServerLineReader {
public:
  // A line is held whole until its line feed arrives. The server's largest
  // answers (thread lists, model catalogues) stay far below this; a child
  // that writes without ever ending its line must not be able to make the
  // host hold an unbounded buffer.
  static constexpr std::size_t defaultMaximumLineBytes = 64 * 1024 * 1024;

  class Sink {
  public:
    virtual ~Sink() = default;
    // Whether the caller discarded the result of request `id`.
    virtual bool isDiscardedResult(std::int64_t id) = 0;
    // One whole line, without its line feed; valid during the call only.
    virtual void line(std::string_view text) = 0;
    // The line of a discarded result, skipped since its head, has ended.
    virtual void discardedResultEnded(std::int64_t id) = 0;
    // A line grew past the limit; it is skipped up to its line feed. Called
    // once per such line.
    virtual void lineSkipped(std::size_t bytesHeld) = 0;
  };

  explicit CodexAppServerLineReader(std::size_t maximumLineBytes = defaultMaximumLineBytes);

  void consume(std::string_view chunk, Sink &sink);
  // Forgets the line in progress (a new process starts from scratch).
  void reset();
  std::size_t bufferedBytes() const { return buffer_.size(); }

private:
  void releaseBuffer();

  std::size_t maximumLineBytes_;
  std::string buffer_;
  std::optional<std::int64_t> discarding_;
  bool skippingLongLine_ = false;
};

} // namespace vesk::clients
