#include "platform/desktop/Desktop.h"

namespace vesk::platform {

std::string DesktopServiceStatus::line() const {
  if (isAvailable())
    return service + ": " + backend;
  return service + ": unavailable (" + unavailableReason + ")";
}

} // namespace vesk::platform
