#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/applications/DesktopEntries.h"

// Desktop entries are written by any program of the user: outside input.
// Whatever they hold, what is kept stays within the bounds and is UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  vesk::platform::DesktopEntrySearch search;
  search.packageDatabase.clear();
  search.currentDesktops = {"GNOME"};
  const vesk::platform::DesktopEntryBounds bounds;
  auto reading = vesk::platform::readDesktopEntry("fuzzed.desktop", "/fuzzed.desktop", bytes, search, bounds);
  if (reading.application && (reading.skipped || reading.application->name.size() > bounds.name ||
                              reading.application->startupWMClass.value_or("").size() > bounds.windowClass ||
                              reading.application->icon.value_or("").size() > bounds.icon))
    __builtin_trap();
  return 0;
}
