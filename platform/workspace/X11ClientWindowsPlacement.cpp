// Where each managed window is, and moving and resizing it: the client
// area from the server, the borders from _NET_FRAME_EXTENTS, the client's
// original border from the manager's synthetic ConfigureNotify, and the
// requests (_NET_MOVERESIZE_WINDOW, computed by X11WindowPlacement.h), with
// what was asked standing in for the frame until the manager answers.

#include "platform/workspace/X11ClientWindowsState.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/workspace/X11WindowPlacement.h"
#include "platform/x11/X11Property.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

namespace {

constexpr std::uint32_t stateRemove = 0;

} // namespace

X11RootPoint X11ClientWindows::State::origin() const {
  auto [x, y] = monitors->primaryOrigin();
  return X11RootPoint{x, y};
}

bool X11ClientWindows::State::current(const std::optional<ClientWindow::Ask> &ask) {
  return ask && Clock::now() < ask->until;
}

X11Frame X11ClientWindows::State::frameOf(const ClientWindow &window) const {
  X11FrameAsk shown;
  if (current(window.askedPosition) && window.askedPosition->shown)
    shown.position = window.askedPosition->value;
  if (current(window.askedSize) && window.askedSize->shown)
    shown.size = window.askedSize->value;
  return x11FrameAsAsked(x11OuterFrame(window.area, window.extents, origin()), shown);
}

void X11ClientWindows::State::settle(ClientWindow &window) {
  for (auto *ask : {&window.askedPosition, &window.askedSize})
    if (*ask && !current(*ask))
      ask->reset();
  if (!window.askedPosition && !window.askedSize)
    window.unplaced = false;
  if (window.unplaced)
    return;
  const X11Frame actual = x11OuterFrame(window.area, window.extents, origin());
  if (window.askedPosition && x11FrameGivesPosition(actual, window.askedPosition->value))
    window.askedPosition->shown = false;
  if (window.askedSize && x11FrameGivesSize(actual, window.askedSize->value))
    window.askedSize->shown = false;
}

bool X11ClientWindows::State::isSpecial(const ClientWindow &window) {
  return window.maximizedVertical || window.maximizedHorizontal || window.fullscreen;
}

void X11ClientWindows::State::place(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  window.unplaced = false;
  X11FrameAsk asked;
  if (current(window.askedPosition))
    asked.position = window.askedPosition->value;
  if (current(window.askedSize))
    asked.size = window.askedSize->value;
  auto request = x11MoveResizeRequest(asked, window.extents, window.border, origin(), pagerSource);
  if (!request)
    return;
  // The signed position travels as its 32 bits.
  sendX11RootMessage(connection, root, id, atoms.moveResize, request->flags, static_cast<std::uint32_t>(request->x),
                     static_cast<std::uint32_t>(request->y), request->width, request->height);
}

void X11ClientWindows::State::placeAgain(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  if (window.unplaced || isSpecial(window))
    return;
  place(connection, id, window);
}

void X11ClientWindows::State::askBorder(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  if (window.borderKnown || window.borderAsked || window.area.width < 1 || window.area.height < 1)
    return;
  window.borderAsked = true;
  const std::uint32_t size[] = {static_cast<std::uint32_t>(window.area.width),
                                static_cast<std::uint32_t>(window.area.height)};
  xcb_configure_window(&connection, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
}

bool X11ClientWindows::State::takeExtents(ClientWindow &window, const ClientWindow &fresh) {
  const bool changed = window.extents != fresh.extents;
  window.extents = fresh.extents;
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
  window.area = X11ClientArea{double(position->dst_x), double(position->dst_y), double(geometry->width),
                              double(geometry->height)};
}

void X11ClientWindows::State::readExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  auto extents = readX11Property(connection, id, atoms.frameExtents, XCB_ATOM_CARDINAL, 16);
  auto values = extents ? extents->cardinals() : std::vector<std::uint32_t>{};
  if (values.size() < 4)
    values = {0, 0, 0, 0};
  window.extents = X11FrameExtents{double(values[0]), double(values[1]), double(values[2]), double(values[3])};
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
  found->second.area = fresh.area;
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
