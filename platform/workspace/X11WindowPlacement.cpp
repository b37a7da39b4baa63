#include "platform/workspace/X11WindowPlacement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace vesk::platform {

namespace {

constexpr std::uint32_t staticGravity = 10;
// Which of x, y, width and height the request gives.
constexpr std::uint32_t givesX = 1u << 8, givesY = 1u << 9, givesWidth = 1u << 10, givesHeight = 1u << 11;
constexpr unsigned sourceShift = 12;

bool withinAPixel(double a, double b) { return std::abs(a - b) < 1; }

} // namespace

X11Frame x11OuterFrame(const X11ClientArea &client, const X11FrameExtents &extents, X11RootPoint origin) {
  return X11Frame{client.x - extents.left - origin.x, client.y - extents.top - origin.y,
                  client.width + extents.left + extents.right, client.height + extents.top + extents.bottom};
}

X11Frame x11FrameAsAsked(const X11Frame &actual, const X11FrameAsk &asked) {
  X11Frame frame = actual;
  if (asked.position)
    std::tie(frame.x, frame.y) = *asked.position;
  if (asked.size)
    std::tie(frame.width, frame.height) = *asked.size;
  return frame;
}

bool x11FrameGivesPosition(const X11Frame &actual, std::pair<double, double> position) {
  return withinAPixel(actual.x, position.first) && withinAPixel(actual.y, position.second);
}

bool x11FrameGivesSize(const X11Frame &actual, std::pair<double, double> size) {
  return withinAPixel(actual.width, size.first) && withinAPixel(actual.height, size.second);
}

std::optional<X11MoveResize> x11MoveResizeRequest(const X11FrameAsk &asked, const X11FrameExtents &extents,
                                                  double border, X11RootPoint origin, std::uint32_t source) {
  if (!asked.position && !asked.size)
    return std::nullopt;
  X11MoveResize request;
  request.flags = staticGravity | (source << sourceShift);
  // The client area's edges in root coordinates, where the frame is placed.
  const double left = asked.position ? asked.position->first + origin.x + extents.left : 0;
  const double top = asked.position ? asked.position->second + origin.y + extents.top : 0;
  if (asked.position) {
    request.flags |= givesX | givesY;
    request.x = static_cast<std::int32_t>(std::lround(left) - std::lround(border));
    request.y = static_cast<std::int32_t>(std::lround(top) - std::lround(border));
  }
  if (asked.size) {
    auto [width, height] = *asked.size;
    request.flags |= givesWidth | givesHeight;
    const double clientWidth = width - extents.left - extents.right;
    const double clientHeight = height - extents.top - extents.bottom;
    // With a position, each edge is rounded on its own and the size is
    // what lies between: frames asked side by side in half pixels (the
    // halves of an odd width) meet, and the last ends where it was asked
    // to, rather than a pixel past it.
    const long across = asked.position ? std::lround(left + clientWidth) - std::lround(left) : std::lround(clientWidth);
    const long down = asked.position ? std::lround(top + clientHeight) - std::lround(top) : std::lround(clientHeight);
    request.width = static_cast<std::uint32_t>(std::max<long>(1, across));
    request.height = static_cast<std::uint32_t>(std::max<long>(1, down));
  }
  return request;
}

} // namespace vesk::platform
