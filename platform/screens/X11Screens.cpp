#include "platform/screens/X11Screens.h"

namespace vesk::platform {

std::vector<Screen> X11Screens::screens() {
  const auto monitors = monitors_->monitors();
  if (monitors.empty())
    return {};
  // X's y grows down from the root's top; the host's grows up from the
  // primary's bottom edge.
  const X11Rect &primary = monitors.front().frame;
  const double primaryBottom = primary.y + primary.height;
  const auto convert = [&](const X11Rect &rect) {
    return ScreenRect{static_cast<double>(rect.x - primary.x), primaryBottom - (rect.y + rect.height),
                      static_cast<double>(rect.width), static_cast<double>(rect.height)};
  };
  std::vector<Screen> screens;
  screens.reserve(monitors.size());
  for (const auto &monitor : monitors)
    screens.push_back({convert(monitor.frame), convert(monitor.workArea)});
  return screens;
}

} // namespace vesk::platform
