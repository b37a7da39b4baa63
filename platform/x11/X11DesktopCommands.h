#pragma once

// The desktop commands an X11 desktop has neutral means for: showing the
// desktop is EWMH's `_NET_SHOWING_DESKTOP` (toggled, as the key that shows
// the desktop toggles), a screenshot is the Print key, which desktops bind
// to their screenshot tool. Both are queued on the connection's thread.
//
// Showing the desktop needs a window manager that does it: one whose
// check window (`_NET_SUPPORTING_WM_CHECK`) is alive and which lists
// `_NET_SHOWING_DESKTOP` among what it supports. That is followed on the
// connection's thread (the root's properties, the check window's end), so
// a window manager that starts or ends later is seen; the copy is read
// from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Subscription.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11DesktopCommands {
public:
  static constexpr std::string_view noWindowManager =
      "no window manager that shows the desktop (_NET_SHOWING_DESKTOP) runs on this display";

  // Reads the window manager's support once on the connection's thread
  // and waits (start-up only).
  explicit X11DesktopCommands(std::shared_ptr<XcbConnection> connection);
  ~X11DesktopCommands();
  X11DesktopCommands(const X11DesktopCommands &) = delete;
  X11DesktopCommands &operator=(const X11DesktopCommands &) = delete;

  // Why showing the desktop cannot work now; none when it can.
  std::optional<std::string> showDesktopUnavailableReason() const;
  // `changed` runs on the connection's thread each time a window manager
  // that shows the desktop came or went; empty to stop.
  void onShowDesktopChange(std::function<void()> changed);

  // False, with nothing sent, when the connection has gone or no window
  // manager shows the desktop.
  bool toggleShowingDesktop();
  bool pressPrintKey();

private:
  struct Support;
  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<Support> support_;
  Subscription events_;
};

} // namespace vesk::platform
