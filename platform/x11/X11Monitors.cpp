/*
 * Keeps a copy of the monitor layout that other threads can read without asking the X server.
 * `start` registers the handlers, then has the connection's thread run `listen` and a first
 * `refresh`. Later, `handle` picks out the events that can change the layout and posts one
 * `refresh` for a burst of them. `refresh` makes its round trips first, then replaces the list
 * under the lock and stores the origin and extent as packed atomics, which readers load without
 * it.
 */
#include "platform/x11/X11Monitors.h"

#include <algorithm>
#include <cstdlib>

#include <xcb/randr.h>

namespace vesk::platform {

namespace {

// libxcb allocates replies with malloc, so they are released with free, not delete.
struct X11ReplyFree {
  void operator()(void *pointer) const { std::free(pointer); }
};
template <class Reply>
using X11Reply = std::unique_ptr<Reply, X11ReplyFree>;

// Rectangles that don't overlap, or touch only at an edge, give a zero size instead of a negative
// one.
X11Rect monitorIntersection(const X11Rect &a, const X11Rect &b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top)
    return {left, top, 0, 0};
  return {left, top, right - left, bottom - top};
}

// The casts to 32 bits stop a negative y from sign-extending over x's half: (-1, 5) packs as
// 0xFFFFFFFF00000005.
std::uint64_t packedOrigin(int x, int y) {
  return std::uint64_t{static_cast<std::uint32_t>(x)} << 32 | static_cast<std::uint32_t>(y);
}

// The smallest rectangle holding every frame, packed as `extent_` keeps
// it; 0 (no width) for none.
std::uint64_t packedExtent(const std::vector<X11Monitor> &monitors) {
  if (monitors.empty())
    return 0;
  int left = monitors.front().frame.x, top = monitors.front().frame.y;
  int right = left + monitors.front().frame.width, bottom = top + monitors.front().frame.height;
  // A 1920x1080 monitor at (0, 0) beside a 2560x1440 one at (1920, 0) gives left 0, top 0, right
  // 4480 and bottom 1440.
  for (const auto &monitor : monitors) {
    left = std::min(left, monitor.frame.x);
    top = std::min(top, monitor.frame.y);
    right = std::max(right, monitor.frame.x + monitor.frame.width);
    bottom = std::max(bottom, monitor.frame.y + monitor.frame.height);
  }
  // The cut to 16 bits keeps a negative corner as two's complement, which `extent` turns back by
  // reading x and y as signed.
  const auto part = [](int value) { return std::uint64_t{static_cast<std::uint16_t>(value)}; };
  return part(left) << 48 | part(top) << 32 | part(right - left) << 16 | part(bottom - top);
}

// Reads at most 1024 values. A failed request, a missing property or one of another type comes
// back as an empty list.
std::vector<std::uint32_t> monitorRootCardinals(xcb_connection_t &connection, xcb_window_t root, xcb_atom_t property) {
  X11Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      &connection, xcb_get_property(&connection, 0, root, property, XCB_ATOM_CARDINAL, 0, 1024), nullptr));
  if (!reply || reply->format != 32)
    return {};
  const auto *values = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
  // The length is in bytes, four to each 32-bit value.
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

} // namespace

std::shared_ptr<X11Monitors> X11Monitors::start(std::shared_ptr<XcbConnection> connection) {
  // The constructor is private, which std::make_shared can't reach.
  std::shared_ptr<X11Monitors> monitors(new X11Monitors(connection));
  // The handlers hold a weak pointer because this object owns the connection: a strong one kept
  // there would make a cycle and neither would be freed.
  std::weak_ptr<X11Monitors> weak = monitors;
  monitors->events_ = connection->onEvent([weak](const xcb_generic_event_t &event) {
    if (auto self = weak.lock())
      self->handle(event);
  });
  monitors->loss_ = connection->onLost([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->lock_);
      self->monitors_.clear();
      self->primaryOrigin_.store(0, std::memory_order_relaxed);
      self->extent_.store(0, std::memory_order_relaxed);
    }
  });
  // The handlers are registered before events are selected, and events are selected before the
  // first read, so a change made during that read still leads to another.
  connection->call<void>([&](xcb_connection_t &raw) {
    monitors->listen(raw);
    monitors->refresh(raw);
  });
  return monitors;
}

std::vector<X11Monitor> X11Monitors::monitors() const {
  std::lock_guard guard(lock_);
  return monitors_;
}

std::optional<X11Rect> X11Monitors::extent() const {
  // One load takes all four numbers, so they come from the same refresh without the lock.
  const std::uint64_t packed = extent_.load(std::memory_order_relaxed);
  const auto part = [packed](int shift) { return static_cast<std::uint16_t>((packed >> shift) & 0xffff); };
  if (part(16) == 0)
    return std::nullopt;
  return X11Rect{static_cast<std::int16_t>(part(48)), static_cast<std::int16_t>(part(32)), part(16), part(0)};
}

std::pair<int, int> X11Monitors::primaryOrigin() const {
  const std::uint64_t origin = primaryOrigin_.load(std::memory_order_relaxed);
  // The 32-bit casts restore the signs of monitors placed left of or above the root's corner.
  return {static_cast<std::int32_t>(origin >> 32), static_cast<std::int32_t>(origin & 0xffffffff)};
}

void X11Monitors::listen(xcb_connection_t &connection) {
  // Monitors came with RandR 1.5; an older server gives one monitor, the
  // screen.
  if (const auto *extension = xcb_get_extension_data(&connection, &xcb_randr_id); extension && extension->present) {
    // The server must be told which RandR version the client speaks before it is asked for
    // monitors.
    X11Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(&connection, xcb_randr_query_version(&connection, 1, 6), nullptr));
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      hasMonitors_ = true;
      // Extension event codes are assigned by the server, so `handle` compares against this base.
      randrFirstEvent_ = extension->first_event;
      // A monitor added or moved (xrandr --setmonitor), a mode or output
      // changed, the primary chosen: each arrives as one of these.
      xcb_randr_select_input(&connection, connection_->root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
  }
  // Selected with or without RandR: property changes report the work area and current desktop,
  // structure events a resize of the root.
  connection_->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
}

void X11Monitors::handle(const xcb_generic_event_t &event) {
  // The top bit only marks events sent by another client, so it is masked off before comparing.
  const std::uint8_t type = event.response_type & 0x7f;
  bool relevant = false;
  if (type == XCB_PROPERTY_NOTIFY) {
    const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
    relevant = notify.window == connection_->root() &&
               (notify.atom == connection_->atom("_NET_WORKAREA") ||
                notify.atom == connection_->atom("_NET_CURRENT_DESKTOP"));
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    relevant = reinterpret_cast<const xcb_configure_notify_event_t &>(event).window == connection_->root();
  } else if (hasMonitors_) {
    relevant = type == randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrFirstEvent_ + XCB_RANDR_NOTIFY;
  }
  // A burst of change events (a mode set sends several) is read once.
  if (!relevant || refreshPosted_)
    return;
  // Set until the posted read begins; events handled meanwhile need no read of their own, since
  // that one will see their changes.
  refreshPosted_ = true;
  std::weak_ptr<X11Monitors> weak = weak_from_this();
  connection_->post([weak](xcb_connection_t &connection) {
    if (auto self = weak.lock()) {
      // Cleared before reading, so a later event posts a fresh read.
      self->refreshPosted_ = false;
      self->refresh(connection);
    }
  });
}

void X11Monitors::refresh(xcb_connection_t &connection) {
  std::vector<X11Monitor> monitors;
  if (hasMonitors_) {
    // The last argument, 1, asks for active monitors only.
    X11Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        &connection, xcb_randr_get_monitors(&connection, connection_->root(), 1), nullptr));
    if (reply) {
      for (auto each = xcb_randr_get_monitors_monitors_iterator(reply.get()); each.rem;
           xcb_randr_monitor_info_next(&each)) {
        X11Monitor monitor;
        monitor.frame = {each.data->x, each.data->y, each.data->width, each.data->height};
        // The primary goes to the front because `primaryOrigin_` is taken from the first entry;
        // the others keep the server's order.
        if (each.data->primary)
          monitors.insert(monitors.begin(), monitor);
        else
          monitors.push_back(monitor);
      }
    }
  }
  // Reached without RandR monitors, and also when the request failed or listed none.
  if (monitors.empty()) {
    X11Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(&connection, xcb_get_geometry(&connection, connection_->root()), nullptr));
    if (geometry)
      monitors.push_back({{0, 0, geometry->width, geometry->height}, {}});
  }

  // The work area of the current desktop: four numbers per desktop.
  std::optional<X11Rect> workArea;
  const auto areas = monitorRootCardinals(connection, connection_->root(), connection_->atom("_NET_WORKAREA"));
  const auto current = monitorRootCardinals(connection, connection_->root(), connection_->atom("_NET_CURRENT_DESKTOP"));
  // Without a current desktop the first one's area is used.
  const std::size_t desktop = current.empty() ? 0 : current[0];
  // Desktop 1 needs at least 8 values and uses those at 4 to 7; a shorter list leaves the work
  // area unset, and each monitor then gets its whole frame.
  if (areas.size() >= 4 * (desktop + 1))
    workArea = X11Rect{static_cast<int>(areas[4 * desktop]), static_cast<int>(areas[4 * desktop + 1]),
                       static_cast<int>(areas[4 * desktop + 2]), static_cast<int>(areas[4 * desktop + 3])};
  for (auto &monitor : monitors)
    monitor.workArea = workArea ? monitorIntersection(monitor.frame, *workArea) : monitor.frame;

  // Taken only after the round trips, so readers of `monitors()` never wait for the server.
  std::lock_guard guard(lock_);
  // Checked under the lock that the loss handler also takes, so a list read while the connection
  // was going isn't put back.
  if (connection_->isLost())
    monitors.clear();
  monitors_ = std::move(monitors);
  // Reads `monitors_`, as the local list has been moved from.
  primaryOrigin_.store(monitors_.empty() ? 0 : packedOrigin(monitors_.front().frame.x, monitors_.front().frame.y),
                       std::memory_order_relaxed);
  extent_.store(packedExtent(monitors_), std::memory_order_relaxed);
}

} // namespace vesk::platform
