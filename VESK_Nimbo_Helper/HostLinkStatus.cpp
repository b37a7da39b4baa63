#include "VESK_Nimbo_Helper/HostLinkStatus.h"

namespace vesk::host {

std::string HostLinkStatus::displayText() const {
  switch (kind) {
  case Kind::waiting:
    return "Waiting: " + text;
  case Kind::failed:
    return "Failed: " + text;
  case Kind::starting:
    return "Starting";
  case Kind::available:
    return "Available";
  case Kind::authenticating:
    return "Authenticating";
  case Kind::connected:
    return "Connected";
  case Kind::updateRequired:
    return "Update Required";
  }
  return {};
}

} // namespace vesk::host
