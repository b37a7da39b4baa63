#pragma once

// The displays attached to the computer: each one's frame and the part of it
// that windows may use (the frame less the menu bar and the dock), in the
// platform's global screen coordinates. Those have their origin at the
// bottom left of the primary display and y growing upwards, unlike the
// Accessibility and event coordinates, whose origin is the primary
// display's top left with y growing downwards.
//
// Threads: called on the main executor; nothing calls back.

#include <vector>

namespace vesk::platform {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const ScreenRect &, const ScreenRect &) = default;
};

struct Screen {
  ScreenRect frame;
  ScreenRect visibleFrame;
  friend bool operator==(const Screen &, const Screen &) = default;
};

class ScreenService {
public:
  virtual ~ScreenService() = default;
  // Every attached display in the system's order; the first one is the
  // primary display, which holds the menu bar and the coordinates' origin.
  // Empty when the system reports none (a headless session).
  virtual std::vector<Screen> screens() = 0;
};

} // namespace vesk::platform
