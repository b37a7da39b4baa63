// Where each managed window is, and moving and resizing it: the client
// area from the server, the borders from _NET_FRAME_EXTENTS, the client's
// original border from the manager's synthetic ConfigureNotify, and the
// requests (_NET_MOVERESIZE_WINDOW with static gravity), with what was
// asked standing in for the frame until the manager answers.

#include "platform/workspace/X11ClientWindowsState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/x11/X11Property.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

namespace {

constexpr std::uint32_t staticGravity = 10;
constexpr std::uint32_t stateRemove = 0;

bool near(double a, double b) { return std::abs(a - b) < 1; }

} // namespace

X11Frame X11ClientWindows::State::actualFrame(const ClientWindow &window) const {
  auto [originX, originY] = monitors->primaryOrigin();
  return X11Frame{window.x - window.left - originX, window.y - window.top - originY,
                  window.width + window.left + window.right, window.height + window.top + window.bottom};
}

bool X11ClientWindows::State::current(const std::optional<ClientWindow::Ask> &ask) {
  return ask && Clock::now() < ask->until;
}

X11Frame X11ClientWindows::State::frameOf(const ClientWindow &window) const {
  X11Frame frame = actualFrame(window);
  if (current(window.askedPosition) && window.askedPosition->shown)
    std::tie(frame.x, frame.y) = window.askedPosition->value;
  if (current(window.askedSize) && window.askedSize->shown)
    std::tie(frame.width, frame.height) = window.askedSize->value;
  return frame;
}

void X11ClientWindows::State::settle(ClientWindow &window) {
  for (auto *ask : {&window.askedPosition, &window.askedSize})
    if (*ask && !current(*ask))
      ask->reset();
  if (!window.askedPosition && !window.askedSize)
    window.unplaced = false;
  if (window.unplaced)
    return;
  X11Frame actual = actualFrame(window);
  if (window.askedPosition && near(actual.x, window.askedPosition->value.first) &&
      near(actual.y, window.askedPosition->value.second))
    window.askedPosition->shown = false;
  if (window.askedSize && near(actual.width, window.askedSize->value.first) &&
      near(actual.height, window.askedSize->value.second))
    window.askedSize->shown = false;
}

bool X11ClientWindows::State::isSpecial(const ClientWindow &window) {
  return window.maximizedVertical || window.maximizedHorizontal || window.fullscreen;
}

void X11ClientWindows::State::place(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  window.unplaced = false;
  const bool position = current(window.askedPosition), size = current(window.askedSize);
  if (!position && !size)
    return;
  auto [originX, originY] = monitors->primaryOrigin();
  std::uint32_t flags = staticGravity | (pagerSource << 12);
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  if (position) {
    auto [askedX, askedY] = window.askedPosition->value;
    flags |= (1u << 8) | (1u << 9);
    x = static_cast<std::uint32_t>(std::lround(askedX + originX + window.left - window.border));
    y = static_cast<std::uint32_t>(std::lround(askedY + originY + window.top - window.border));
  }
  if (size) {
    auto [askedWidth, askedHeight] = window.askedSize->value;
    flags |= (1u << 10) | (1u << 11);
    width = static_cast<std::uint32_t>(std::max<long>(1, std::lround(askedWidth - window.left - window.right)));
    height = static_cast<std::uint32_t>(std::max<long>(1, std::lround(askedHeight - window.top - window.bottom)));
  }
  sendX11RootMessage(connection, root, id, atoms.moveResize, flags, x, y, width, height);
}

void X11ClientWindows::State::placeAgain(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  if (window.unplaced || isSpecial(window))
    return;
  place(connection, id, window);
}

void X11ClientWindows::State::askBorder(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  if (window.borderKnown || window.borderAsked || window.width < 1 || window.height < 1)
    return;
  window.borderAsked = true;
  const std::uint32_t size[] = {static_cast<std::uint32_t>(window.width), static_cast<std::uint32_t>(window.height)};
  xcb_configure_window(&connection, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
}

bool X11ClientWindows::State::takeExtents(ClientWindow &window, const ClientWindow &fresh) {
  bool changed = window.left != fresh.left || window.right != fresh.right || window.top != fresh.top ||
                 window.bottom != fresh.bottom;
  window.left = fresh.left;
  window.right = fresh.right;
  window.top = fresh.top;
  window.bottom = fresh.bottom;
  return changed;
}

// ---- Connection thread ----

void X11ClientWindows::State::readGeometry(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  XcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(&connection, xcb_get_geometry(&connection, id), nullptr));
  XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
      &connection, xcb_translate_coordinates(&connection, id, root, 0, 0), nullptr));
  if (!geometry || !position)
    return;
  window.x = position->dst_x;
  window.y = position->dst_y;
  window.width = geometry->width;
  window.height = geometry->height;
}

void X11ClientWindows::State::readExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  auto extents = readX11Property(connection, id, atoms.frameExtents, XCB_ATOM_CARDINAL, 16);
  auto values = extents ? extents->cardinals() : std::vector<std::uint32_t>{};
  if (values.size() < 4)
    values = {0, 0, 0, 0};
  window.left = values[0];
  window.right = values[1];
  window.top = values[2];
  window.bottom = values[3];
}

void X11ClientWindows::State::placeAsAsked(xcb_connection_t &connection, xcb_window_t id) {
  ClientWindow fresh;
  readState(connection, id, fresh);
  const bool special = isSpecial(fresh);
  if (!special)
    readExtents(connection, id, fresh);
  {
    std::lock_guard guard(lock);
    auto found = windows.find(id);
    if (found == windows.end())
      return;
    auto &window = found->second;
    takeState(window, fresh);
    askBorder(connection, id, window);
    if (!special) {
      takeExtents(window, fresh);
      place(connection, id, window);
      return;
    }
  }
  sendX11RootMessage(connection, root, id, atoms.state, stateRemove, atoms.maximizedVertical,
                     atoms.maximizedHorizontal, pagerSource);
  sendX11RootMessage(connection, root, id, atoms.state, stateRemove, atoms.fullscreen, 0, pagerSource);
}

void X11ClientWindows::State::takeNewExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window,
                                             const ClientWindow &fresh) {
  bool changed = takeExtents(window, fresh);
  settle(window);
  if (changed)
    placeAgain(connection, id, window);
}

void X11ClientWindows::State::takeNewState(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window,
                                           const ClientWindow &fresh, bool waiting) {
  takeState(window, fresh);
  if (waiting && window.unplaced && !isSpecial(window)) {
    takeExtents(window, fresh);
    place(connection, id, window);
  }
}

void X11ClientWindows::State::configured(xcb_connection_t &connection, const xcb_configure_notify_event_t &notify,
                                         bool synthetic) {
  {
    std::lock_guard guard(lock);
    if (!windows.contains(notify.window))
      return;
  }
  // A real ConfigureNotify of a reparented window is relative to its
  // frame; the root position is asked for either way.
  ClientWindow fresh;
  readGeometry(connection, notify.window, fresh);
  std::lock_guard guard(lock);
  auto found = windows.find(notify.window);
  if (found == windows.end())
    return;
  // The manager's own (synthetic) notice gives the client's original
  // border; a move placed before it was known lands a border off, and
  // is placed again.
  if (synthetic)
    found->second.borderKnown = true;
  if (synthetic && found->second.border != notify.border_width) {
    found->second.border = notify.border_width;
    if (current(found->second.askedPosition))
      placeAgain(connection, notify.window, found->second);
  }
  found->second.x = fresh.x;
  found->second.y = fresh.y;
  found->second.width = fresh.width;
  found->second.height = fresh.height;
  settle(found->second);
}

// ---- The interface's own ----

std::optional<X11Frame> X11ClientWindows::frame(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return state_->frameOf(found->second);
}

bool X11ClientWindows::State::ask(xcb_window_t id, std::optional<ClientWindow::Ask> ClientWindow::*asked,
                                  std::pair<double, double> value) {
  std::lock_guard guard(lock);
  auto found = windows.find(id);
  if (found == windows.end())
    return false;
  found->second.*asked = ClientWindow::Ask{value, Clock::now() + settleTime};
  found->second.unplaced = true;
  return true;
}

bool X11ClientWindows::moveWindow(xcb_window_t window, double x, double y) {
  if (!state_->ask(window, &State::ClientWindow::askedPosition, {x, y}))
    return false;
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) { state.placeAsAsked(xcb, window); });
}

bool X11ClientWindows::resizeWindow(xcb_window_t window, double width, double height) {
  if (!(width >= 1 && height >= 1) || !state_->ask(window, &State::ClientWindow::askedSize, {width, height}))
    return false;
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) { state.placeAsAsked(xcb, window); });
}

} // namespace vesk::platform
