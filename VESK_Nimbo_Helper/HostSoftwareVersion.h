#pragma once

// The host's own software version, as it tells controllers and advertises
// it, read from its bundle.

#include "domain/ControllerSoftwareVersion.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::host {

// A missing or non-text version reads "Unknown" and a missing or non-text
// build reads empty, so that a damaged bundle still lets the host start.
domain::ControllerSoftwareVersion hostSoftwareVersion(const platform::BundleInfo &bundle);
// The same, from the main bundle.
domain::ControllerSoftwareVersion hostSoftwareVersion();

} // namespace vesk::host
