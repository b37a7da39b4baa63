#pragma once

// Small helpers over xcb for the X11 workspace, window and clipboard
// services: reading a window property whole (bounded), and selecting events
// on a window without taking away the ones another service of this
// connection selected there (an event mask is one value per client and
// window, and a plain change replaces it). Connection thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace vesk::platform {

struct XcbFree {
  void operator()(void *pointer) const;
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct X11Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;

  // The values as 32-bit items (format 32); empty for another format.
  std::vector<std::uint32_t> cardinals() const;
};

// The property's value, up to `maximumBytes` (a longer value is cut there:
// the callers read lists and names of other clients, which could be of any
// size). `type` XCB_GET_PROPERTY_TYPE_ANY takes any type. None when the
// window or the property does not exist, or the value is of another type.
// With `deleteAfter`, the server deletes the property once it was read
// whole.
std::optional<X11Property> readX11Property(xcb_connection_t &connection, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type,
                                           std::size_t maximumBytes, bool deleteAfter = false);

// Adds `mask` to the events this client selected on `window`. False when
// the window has gone.
bool selectX11Events(xcb_connection_t &connection, xcb_window_t window, std::uint32_t mask);

// Sends a 32-bit client message about `window` to the root window, as the
// window manager expects its requests (EWMH and ICCCM).
void sendX11RootMessage(xcb_connection_t &connection, xcb_window_t root, xcb_window_t window,
                        xcb_atom_t type, std::uint32_t d0, std::uint32_t d1 = 0, std::uint32_t d2 = 0,
                        std::uint32_t d3 = 0, std::uint32_t d4 = 0);

} // namespace vesk::platform
