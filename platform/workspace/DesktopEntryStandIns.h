#pragma once

// Applications that the controller names by their macOS bundle identifier
// (the wire keeps it) and that have a Linux build: the desktop entry that
// stands for each on a Linux desktop, found by its desktop-file id, else as
// the entry that stands for windows of its class. A window of that class
// without any entry is known by the class alone (X11ApplicationIdentifier.h),
// so a running one is still found.

#include <optional>
#include <string_view>

namespace vesk::platform {

struct DesktopEntryStandIn {
  std::string_view bundleIdentifier;
  std::string_view desktopFileId;
  std::string_view windowClass;
};

inline constexpr DesktopEntryStandIn desktopEntryStandIns[] = {
    // Cursor's packages (deb, rpm, AppImage) install "cursor.desktop"; its
    // windows are of class "Cursor".
    {"com.todesktop.230313mzl4w4u92", "cursor.desktop", "Cursor"},
};

inline std::optional<DesktopEntryStandIn> desktopEntryStandIn(std::string_view bundleIdentifier) {
  for (const auto &standIn : desktopEntryStandIns)
    if (standIn.bundleIdentifier == bundleIdentifier)
      return standIn;
  return std::nullopt;
}

} // namespace vesk::platform
