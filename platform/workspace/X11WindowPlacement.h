#pragma once

// The arithmetic of a managed window's place: from the client area the
// server gives and the borders around it to the outer frame the interface
// shows, and from an outer frame asked of the window back to the
// _NET_MOVERESIZE_WINDOW request that gives it. Values only (no
// connection, clock or lock): X11ClientWindows reads the properties, keeps
// what was asked and sends the requests.
//
// Coordinates: an outer frame is in the interface's coordinates, whose
// origin is the primary monitor's top left; a client area and a request
// are in X root coordinates, which start at the root window's corner (not
// the primary monitor's when another monitor lies left of or above it).
//
// A request uses static gravity: its position is that of the client area
// itself, less the client's own original border (the border the client
// gave its window before the manager framed it, and which the manager took
// away), since a static-gravity position is that border's outer corner.
// The manager's decoration is left to the manager, so the client area is
// asked inside the borders the window has now (managers drop the borders
// of maximised windows and put them back after).

#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::platform {

// A window's outer frame, the manager's decoration included, in interface
// coordinates.
struct X11Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const X11Frame &, const X11Frame &) = default;
};

// A point in X root coordinates: where the primary monitor's top left
// lies, the interface's origin.
struct X11RootPoint {
  int x = 0;
  int y = 0;
};

// A window's client area as the server has it, in X root coordinates.
struct X11ClientArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const X11ClientArea &, const X11ClientArea &) = default;
};

// _NET_FRAME_EXTENTS: how far the manager's decoration reaches beyond the
// client area on each side (none for an undecorated or full-screen window).
struct X11FrameExtents {
  double left = 0;
  double right = 0;
  double top = 0;
  double bottom = 0;
  friend bool operator==(const X11FrameExtents &, const X11FrameExtents &) = default;
};

// What is asked of the outer frame, in interface coordinates: its top left
// (x, y), its width and height, or both.
struct X11FrameAsk {
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> size;
};

// The five data words of a _NET_MOVERESIZE_WINDOW message. Only the values
// its flags name are read by the manager; the others are zero. x and y are
// signed (a frame may begin left of or above the root's corner).
struct X11MoveResize {
  std::uint32_t flags = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const X11MoveResize &, const X11MoveResize &) = default;
};

// The outer frame around a client area with those borders.
X11Frame x11OuterFrame(const X11ClientArea &client, const X11FrameExtents &extents, X11RootPoint origin);

// The frame with what was asked standing in for the frame the server has,
// while the manager has not answered it.
X11Frame x11FrameAsAsked(const X11Frame &actual, const X11FrameAsk &asked);

// Whether the frame the server has gives what was asked, to within a
// pixel (both values are whole pixels on the server, an ask need not be).
bool x11FrameGivesPosition(const X11Frame &actual, std::pair<double, double> position);
bool x11FrameGivesSize(const X11Frame &actual, std::pair<double, double> size);

// The request that gives the window the outer frame asked, the client area
// placed inside the borders it has now (`extents`) less its own original
// `border`, each edge rounded to the nearest pixel (so that a size is what
// lies between its rounded edges, never below one pixel); `source` is the
// requester's kind (EWMH's source indication). None when nothing is asked.
std::optional<X11MoveResize> x11MoveResizeRequest(const X11FrameAsk &asked, const X11FrameExtents &extents,
                                                  double border, X11RootPoint origin, std::uint32_t source);

} // namespace vesk::platform
