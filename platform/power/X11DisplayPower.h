#pragma once

// Display sleep on an X display: DPMS "force off", where the server has
// DPMS. A server without it (Xvfb, most nested servers) cannot put its
// displays to sleep, and the service says why.
//
// Threads: `start` reads whether the server has DPMS on the connection's
// thread and waits (start-up only); `sleepDisplays` answers from that copy
// and queues the request on the connection's thread, never waiting.

#include <memory>
#include <optional>
#include <string>

#include "platform/power/PowerAssertions.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11DisplayPower final : public DisplayPower {
public:
  static std::unique_ptr<X11DisplayPower> start(std::shared_ptr<XcbConnection> connection);

  // Why display sleep cannot work here, in the host's words ("the X server
  // on :1 has no DPMS"); none when it can.
  std::optional<std::string> unavailableReason() const;

  // Queues DPMS on and force off; false, with nothing sent, when the
  // display cannot sleep.
  bool sleepDisplays() override;

private:
  X11DisplayPower(std::shared_ptr<XcbConnection> connection, bool capable)
      : connection_(std::move(connection)), capable_(capable) {}

  std::shared_ptr<XcbConnection> connection_;
  bool capable_ = false;
};

} // namespace vesk::platform
