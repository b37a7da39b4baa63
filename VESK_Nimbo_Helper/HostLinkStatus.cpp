/*
 * Turns the link state into display text, adding the network's explanation only for waiting and
 * failed.
 */
#include "VESK_Nimbo_Helper/HostLinkStatus.h"

namespace vesk::host {

std::string HostLinkStatus::title() const {
  switch (kind) {
  case Kind::waiting:
    return "Waiting";
  case Kind::failed:
    return "Failed";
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
  // Reached only if the kind holds a value outside the enumerators, since each of them returns
  // above.
  return {};
}

std::string HostLinkStatus::displayText() const {
  if (kind == Kind::waiting || kind == Kind::failed)
    return title() + ": " + text;
  return title();
}

} // namespace vesk::host
