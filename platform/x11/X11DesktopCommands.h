#pragma once

// The desktop commands an X11 desktop has neutral means for: showing the
// desktop is EWMH's `_NET_SHOWING_DESKTOP` (toggled, as the key that shows
// the desktop toggles), a screenshot is the Print key, which desktops bind
// to their screenshot tool. Both are queued on the connection's thread.

#include <memory>

#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11DesktopCommands {
public:
  explicit X11DesktopCommands(std::shared_ptr<XcbConnection> connection) : connection_(std::move(connection)) {}

  // False when the connection has gone.
  bool toggleShowingDesktop();
  bool pressPrintKey();

private:
  std::shared_ptr<XcbConnection> connection_;
};

} // namespace vesk::platform
