#pragma once

// Cuts an adapter's standard output into lines. Chunks arrive in any size;
// each byte is looked at for a line feed once, a line that lies within one
// chunk is handed out without a copy, and the buffer is rewritten at most
// once per chunk (only the unfinished line is kept). Empty lines are
// skipped; a line of blanks is handed out (it does not decode).
//
// A line longer than the protocol's 1 MiB, or more than 1 MiB held without
// a line feed, is tooLarge: an adapter must not be able to make the host
// hold an unbounded line, and one that breaks the limit is ended.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "adapters/AdapterLimits.h"

namespace vesk::adapters {

class AdapterLineReader {
public:
  static constexpr std::size_t maximumLineBytes = AdapterLimits::maximumMessageBytes;

  enum class Outcome {
    consumed, // every line of the chunk was handed out; a partial one is kept
    stopped,  // the handler asked to stop: the rest is forgotten (reset)
    tooLarge, // the limit was broken: everything is forgotten (reset)
  };

  // Called with each complete line, without its line feed and valid during
  // the call only; returns whether to go on.
  using LineHandler = std::function<bool(std::string_view)>;

  Outcome consume(std::string_view chunk, const LineHandler &line);
  // Forgets the line in progress.
  void reset();
  std::size_t bufferedBytes() const { return buffer_.size(); }

private:
  std::string buffer_;
};

} // namespace vesk::adapters
