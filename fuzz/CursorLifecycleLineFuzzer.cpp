#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/cursor/CursorLifecycleLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::clients;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  // Each line on its own, and all of them through one tracker, as a log's
  // lines reach it.
  CursorLifecycleTracker tracker;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos)
      end = bytes.size();
    auto line = bytes.substr(start, end - start);
    if (auto event = parseCursorLifecycleLine(line)) {
      if (event->wakelockID.empty() || event->composerID.size() != 36 ||
          line.find(event->composerID) == std::string_view::npos ||
          line.find(event->wakelockID) == std::string_view::npos)
        __builtin_trap();
      if (event->occurredAt != cursorLogLineTimestamp(line))
        __builtin_trap();
    }
    tracker.apply(line);
    start = end + 1;
  }
  // Timings are kept only under composer ids that read as UUIDs.
  for (const auto &[composer, timing] : tracker.latestTimingByComposerID)
    if (composer.size() != 36)
      __builtin_trap();
  return 0;
}
