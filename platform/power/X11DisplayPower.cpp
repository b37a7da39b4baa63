#include "platform/power/X11DisplayPower.h"

#include <cstdlib>

#include <xcb/dpms.h>

namespace vesk::platform {

std::unique_ptr<X11DisplayPower> X11DisplayPower::start(std::shared_ptr<XcbConnection> connection) {
  const bool capable = connection->call<bool>([](xcb_connection_t &raw) {
    const auto *extension = xcb_get_extension_data(&raw, &xcb_dpms_id);
    if (!extension || !extension->present)
      return false;
    auto *reply = xcb_dpms_capable_reply(&raw, xcb_dpms_capable(&raw), nullptr);
    const bool answer = reply && reply->capable;
    std::free(reply);
    return answer;
  });
  return std::unique_ptr<X11DisplayPower>(new X11DisplayPower(std::move(connection), capable));
}

std::optional<std::string> X11DisplayPower::unavailableReason() const {
  if (connection_->isLost())
    return std::string("the X connection is lost");
  if (!capable_)
    return "the X server on " + connection_->displayName() + " has no DPMS";
  return std::nullopt;
}

bool X11DisplayPower::sleepDisplays() {
  if (unavailableReason())
    return false;
  connection_->post([](xcb_connection_t &raw) {
    // Force off does nothing while DPMS is disabled (as many sessions leave
    // it), so it is enabled first, as `xset dpms force off` does.
    xcb_dpms_enable(&raw);
    xcb_dpms_force_level(&raw, XCB_DPMS_DPMS_MODE_OFF);
  });
  return true;
}

} // namespace vesk::platform
