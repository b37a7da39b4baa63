#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/codex/CodexSessionLog.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"

using namespace vesk::clients;

// The first byte sets the chunk size, the second the line bound; the lines
// read backward must be the log's non-empty lines within the bound, newest
// first, wherever the chunks end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2)
    return 0;
  std::string log(reinterpret_cast<const char *>(data) + 2, size - 2);
  CodexSessionLogReading reading;
  reading.chunkBytes = static_cast<std::size_t>(data[0] % 64) + 1;
  reading.maximumLineBytes = std::size_t{data[1]} + 1;
  std::size_t skipped = 0;
  reading.onLineSkipped = [&](std::uint64_t bytes) {
    if (bytes <= reading.maximumLineBytes)
      __builtin_trap();
    ++skipped;
  };

  std::vector<std::string> expected;
  std::size_t expectedSkips = 0;
  std::size_t at = 0;
  while (at <= log.size()) {
    auto feed = log.find('\n', at);
    std::string line = log.substr(at, feed == std::string::npos ? std::string::npos : feed - at);
    if (line.size() > reading.maximumLineBytes)
      ++expectedSkips;
    else if (!line.empty())
      expected.insert(expected.begin(), line);
    if (feed == std::string::npos)
      break;
    at = feed + 1;
  }

  codex::testing::CountingSessionLog source(log);
  std::vector<std::string> lines;
  auto read = readCodexSessionLogBackward(source, log.size(), reading, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  if (!read || lines != expected || skipped != expectedSkips)
    __builtin_trap();
  return 0;
}
