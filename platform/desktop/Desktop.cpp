/*
 * Turns service statuses into printable lines and a map of reasons by name.
 */
#include "platform/desktop/Desktop.h"

namespace vesk::platform {

std::map<std::string, std::string> Desktop::unavailableServices() const {
  std::map<std::string, std::string> unavailable;
  // The loop owns this returned copy, so moving its strings out leaves the desktop's stored status
  // intact.
  for (auto &status : serviceStatus())
    if (!status.isAvailable())
      unavailable.emplace(std::move(status.service), std::move(status.unavailableReason));
  return unavailable;
}

std::string DesktopServiceStatus::line() const {
  if (isAvailable())
    return service + ": " + backend;
  return service + ": unavailable (" + unavailableReason + ")";
}

} // namespace vesk::platform
