#pragma once

// The displays of an X screen: its RandR monitors, the primary first, each
// with the part of the window manager's work area on it as its visible
// frame, in the host's screen coordinates (origin at the primary monitor's
// bottom left, y up). Answers from the copy that `X11Monitors` keeps current
// on the connection's thread, so `screens()` never waits for the server.

#include <memory>

#include "platform/screens/Screens.h"
#include "platform/x11/X11Monitors.h"

namespace vesk::platform {

class X11Screens final : public ScreenService {
public:
  explicit X11Screens(std::shared_ptr<X11Monitors> monitors) : monitors_(std::move(monitors)) {}

  std::vector<Screen> screens() override;

private:
  std::shared_ptr<X11Monitors> monitors_;
};

} // namespace vesk::platform
