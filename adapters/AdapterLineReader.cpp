#include "adapters/AdapterLineReader.h"

namespace vesk::adapters {

void AdapterLineReader::reset() {
  // A long line leaves a large allocation behind; it is given back rather
  // than kept for lines that are usually small.
  constexpr std::size_t keptCapacity = 64 * 1024;
  if (buffer_.capacity() > keptCapacity)
    std::string().swap(buffer_);
  else
    buffer_.clear();
}

AdapterLineReader::Outcome AdapterLineReader::consume(std::string_view chunk, const LineHandler &line) {
  auto stop = [this](Outcome outcome) {
    reset();
    return outcome;
  };
  std::size_t lineFeed = chunk.find('\n');
  if (lineFeed == std::string_view::npos) {
    if (buffer_.size() + chunk.size() > maximumLineBytes)
      return stop(Outcome::tooLarge);
    buffer_.append(chunk);
    return Outcome::consumed;
  }
  // The line held from earlier chunks ends in this one.
  if (!buffer_.empty()) {
    if (buffer_.size() + lineFeed > maximumLineBytes)
      return stop(Outcome::tooLarge);
    buffer_.append(chunk.substr(0, lineFeed));
    bool goOn = line(buffer_);
    buffer_.clear();
    if (!goOn)
      return stop(Outcome::stopped);
    chunk.remove_prefix(lineFeed + 1);
    lineFeed = chunk.find('\n');
  }
  while (lineFeed != std::string_view::npos) {
    if (lineFeed > maximumLineBytes)
      return stop(Outcome::tooLarge);
    if (lineFeed > 0 && !line(chunk.substr(0, lineFeed)))
      return stop(Outcome::stopped);
    chunk.remove_prefix(lineFeed + 1);
    lineFeed = chunk.find('\n');
  }
  if (chunk.size() > maximumLineBytes)
    return stop(Outcome::tooLarge);
  buffer_.assign(chunk);
  return Outcome::consumed;
}

} // namespace vesk::adapters
