/*
 * Cuts a stream of chunks into lines and passes them to a sink. Between calls the reader is either
 * collecting a partial line in `buffer_`, or dropping bytes up to the next line feed because the
 * line is a discarded result or too long.
 */
#include "clients/codex/CodexAppServerLineReader.h"

#include <utility>

#include "clients/codex/CodexAppServerMessages.h"

namespace vesk::clients {

CodexAppServerLineReader::CodexAppServerLineReader(std::size_t maximumLineBytes)
    : maximumLineBytes_(maximumLineBytes) {}

void CodexAppServerLineReader::reset() {
  releaseBuffer();
  discarding_.reset();
  skippingLongLine_ = false;
}

// A long line leaves a large allocation behind; lines are usually small, so
// it is given back rather than kept for the next one.
void CodexAppServerLineReader::releaseBuffer() {
  constexpr std::size_t keptCapacity = 1024 * 1024;
  if (buffer_.capacity() > keptCapacity)
    std::string().swap(buffer_);
  else
    buffer_.clear();
}

void CodexAppServerLineReader::consume(std::string_view chunk, Sink &sink) {
  while (!chunk.empty()) {
    auto lineFeed = chunk.find('\n');
    if (discarding_ || skippingLongLine_) {
      if (lineFeed == std::string_view::npos)
        return;
      chunk.remove_prefix(lineFeed + 1);
      skippingLongLine_ = false;
      // The id is cleared before the sink is told. A line skipped for its length has no id here
      // and was already reported.
      if (auto id = std::exchange(discarding_, std::nullopt))
        sink.discardedResultEnded(*id);
      continue;
    }
    if (lineFeed == std::string_view::npos) {
      if (buffer_.size() + chunk.size() > maximumLineBytes_) {
        std::size_t held = buffer_.size() + chunk.size();
        releaseBuffer();
        skippingLongLine_ = true;
        sink.lineSkipped(held);
        return;
      }
      buffer_.append(chunk);
      // Tested again after each chunk that leaves the line open, since the head may arrive in
      // pieces. A line completed by its chunk skips this test and goes to `line()`, even when its
      // result was discarded.
      if (auto id = discardedResultHead(buffer_); id && sink.isDiscardedResult(*id)) {
        releaseBuffer();
        discarding_ = id;
      }
      return;
    }
    std::string_view rest = chunk.substr(0, lineFeed);
    chunk.remove_prefix(lineFeed + 1);
    if (buffer_.size() + rest.size() > maximumLineBytes_) {
      std::size_t held = buffer_.size() + rest.size();
      releaseBuffer();
      sink.lineSkipped(held);
    } else if (buffer_.empty()) {
      sink.line(rest);
    } else {
      buffer_.append(rest);
      sink.line(buffer_);
      releaseBuffer();
    }
  }
}

} // namespace vesk::clients
