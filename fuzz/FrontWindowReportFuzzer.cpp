#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/frontwindow/FrontWindowReport.h"

// Reads any bytes as a line of the front-window program and as a window's
// object path: a report read holds one thing, its windows named whole (an
// active one by its process) and its lists within their bounds, and an id
// found has two elements at least and no slash; a sync's and an ask's
// number is positive; an application heard late tells its own windows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  if (auto report = readFrontWindowReport(bytes)) {
    if (size > maximumReportBytes)
      __builtin_trap();
    if (int(report->said.has_value()) + int(report->gone.has_value()) + int(report->walk.has_value()) +
            int(report->heard.has_value()) + int(report->synced.has_value()) + int(report->asked.has_value()) +
            int(report->failure.has_value()) !=
        1)
      __builtin_trap();
    if (report->said && (report->said->window.owner.empty() || report->said->window.path.empty() ||
                         (report->said->active && report->said->window.processIdentifier <= 0)))
      __builtin_trap();
    if (report->synced && *report->synced <= 0)
      __builtin_trap();
    if (report->asked && (report->asked->number <= 0 || report->asked->states.size() > maximumStateWords))
      __builtin_trap();
    if (report->heard) {
      if (report->heard->owner.empty() || report->heard->active.size() > maximumWalkWindows)
        __builtin_trap();
      for (const auto &window : report->heard->active)
        if (window.processIdentifier <= 0 || window.owner != report->heard->owner || window.path.empty())
          __builtin_trap();
    }
    if (report->walk) {
      if (report->walk->active.size() > maximumWalkWindows || report->walk->silent.size() > maximumWalkSilent)
        __builtin_trap();
      for (const auto &window : report->walk->active)
        if (window.processIdentifier <= 0 || window.owner.empty() || window.path.empty())
          __builtin_trap();
    }
  }
  if (auto id = applicationIdFromPath(bytes))
    if (id->find('/') != std::string_view::npos || id->find('.') == std::string_view::npos)
      __builtin_trap();
  return 0;
}
