#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/frontwindow/FrontWindowReport.h"

// Reads any bytes as the front-window program's answer and as a window's
// object path: a report read names a window whole and its hung
// applications within their bounds, and an id found has two elements at
// least and no slash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  if (auto report = readFrontWindowReport(bytes)) {
    if (size > maximumReportBytes)
      __builtin_trap();
    if (report->front && (report->front->processIdentifier <= 0 || report->front->owner.empty() ||
                          report->front->path.empty()))
      __builtin_trap();
    if (report->hung.size() > maximumHungReported)
      __builtin_trap();
    for (const auto &hung : report->hung)
      if (hung.owner.empty() || hung.owner.size() > maximumOwnerBytes || hung.nextPauseMilliseconds < 0)
        __builtin_trap();
  }
  if (auto id = applicationIdFromPath(bytes))
    if (id->find('/') != std::string_view::npos || id->find('.') == std::string_view::npos)
      __builtin_trap();
  return 0;
}
