#pragma once

// The X screen's monitors (RandR 1.5 monitors, the primary first) and the
// window manager's work area, in X root coordinates, kept current on the
// connection's thread from RandR change events and _NET_WORKAREA changes.
// The input and screen services both translate through it: X root
// coordinates start at the root window's corner, not at the primary
// monitor's, which is where the host's coordinates start.
//
// Threads: `start` reads the first copy on the connection's thread and waits
// for it (start-up only); `monitors()`, `primaryOrigin()` and `extent()`
// answer from the
// copy on any thread, never with a round trip. After the connection's loss
// the copy is empty.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Subscription.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

struct X11Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const X11Rect &, const X11Rect &) = default;
};

struct X11Monitor {
  X11Rect frame;
  // The frame within the work area (the window manager's area less docks
  // and panels); the frame itself when there is no window manager.
  X11Rect workArea;
  friend bool operator==(const X11Monitor &, const X11Monitor &) = default;
};

class X11Monitors : public std::enable_shared_from_this<X11Monitors> {
public:
  static std::shared_ptr<X11Monitors> start(std::shared_ptr<XcbConnection> connection);
  ~X11Monitors() = default;
  X11Monitors(const X11Monitors &) = delete;
  X11Monitors &operator=(const X11Monitors &) = delete;

  // The primary first (RandR's first when none is marked primary); one
  // monitor as large as the screen when the server has no RandR 1.5.
  std::vector<X11Monitor> monitors() const;
  // The primary monitor's top-left corner in root coordinates.
  std::pair<int, int> primaryOrigin() const;
  // The smallest rectangle that holds every monitor, in root coordinates:
  // where the server keeps the pointer. None without a monitor.
  std::optional<X11Rect> extent() const;

  const std::shared_ptr<XcbConnection> &connection() const { return connection_; }

private:
  explicit X11Monitors(std::shared_ptr<XcbConnection> connection) : connection_(std::move(connection)) {}
  // Connection thread only.
  void listen(xcb_connection_t &connection);
  void handle(const xcb_generic_event_t &event);
  void refresh(xcb_connection_t &connection);

  std::shared_ptr<XcbConnection> connection_;
  Subscription events_;
  Subscription loss_;
  // Connection thread only.
  std::uint8_t randrFirstEvent_ = 0;
  bool hasMonitors_ = false;
  bool refreshPosted_ = false;

  mutable std::mutex lock_;
  std::vector<X11Monitor> monitors_;
  // The primary's origin, x in the high half, y in the low; read on every
  // pointer move, so without the lock.
  std::atomic<std::uint64_t> primaryOrigin_{0};
  // The extent, 16 bits each for x, y, width and height; width 0 for none.
  // Read on every pointer move, so without the lock.
  std::atomic<std::uint64_t> extent_{0};
};

} // namespace vesk::platform
