#include "platform/desktop/Desktop.h"

namespace vesk::platform {

std::string_view describe(DesktopRefusalKind kind) {
  switch (kind) {
  case DesktopRefusalKind::unavailable:
    return "The desktop cannot do it now";
  case DesktopRefusalKind::refused:
    return "The desktop's service refused it";
  case DesktopRefusalKind::notPermitted:
    return "The host may not post the input that does it";
  case DesktopRefusalKind::notDone:
    return "The desktop did not do it";
  }
  return "The desktop did not do it";
}

std::map<std::string, std::string> Desktop::unavailableServices() const {
  std::map<std::string, std::string> unavailable;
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
