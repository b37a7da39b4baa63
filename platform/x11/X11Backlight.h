#pragma once

// A display's backlight as X drives it: the RandR output property
// "Backlight" (older drivers name it "BACKLIGHT"), an integer within the
// range the property announces. A brightness key moves it by a sixteenth of
// that range, clamped to it. It serves where logind has no backlight for
// the session but the X driver has one.
//
// Threads: `start` looks for the property on the connection's thread and
// waits for it (start-up only); `output()` answers from what it found;
// `step` is queued on the connection's thread, which reads the level there
// before it writes, so steps in a row each start where the last one left
// it. An output or property that has gone meanwhile takes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <xcb/randr.h>

#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11Backlight : public std::enable_shared_from_this<X11Backlight> {
public:
  // A step is this part of the property's range.
  static constexpr int steps = 16;

  static std::shared_ptr<X11Backlight> start(std::shared_ptr<XcbConnection> connection);
  X11Backlight(const X11Backlight &) = delete;
  X11Backlight &operator=(const X11Backlight &) = delete;

  // The name of the output ("eDP-1") whose backlight the keys move; none
  // when no output has one.
  const std::optional<std::string> &output() const { return outputName_; }

  // One step brighter (`direction` 1) or dimmer (-1), queued.
  void step(int direction);

private:
  explicit X11Backlight(std::shared_ptr<XcbConnection> connection) : connection_(std::move(connection)) {}
  // Connection thread only.
  void find(xcb_connection_t &connection);
  void move(xcb_connection_t &connection, int direction);

  std::shared_ptr<XcbConnection> connection_;
  // Written by `start` before it returns, then only read.
  xcb_randr_output_t output_ = XCB_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  std::optional<std::string> outputName_;
};

} // namespace vesk::platform
