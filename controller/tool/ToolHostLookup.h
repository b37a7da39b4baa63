#pragma once

// Finds a paired host on the local network by DNS-SD (through the Avahi
// daemon), by the host id its advertisement carries: how "connect" follows
// a host whose port has moved since it was last reached.

#include <chrono>
#include <optional>
#include <string>

#include "controller/tool/ControllerToolStore.h"
#include "core/Expected.h"

namespace vesk::controller {

// Browses the host service type and resolves each instance until one
// advertises `hostID` at another endpoint than `excluding` (where the host
// was just not found: a record naming it is waited on until the host
// updates it), for at most `limit`. Blocks the calling thread. The reason
// in words when none was found or DNS-SD is not available.
core::Expected<ToolHostEndpoint, std::string> findHostByDNSSD(const std::string &hostID,
                                                              std::optional<ToolHostEndpoint> excluding,
                                                              std::chrono::milliseconds limit);

} // namespace vesk::controller
