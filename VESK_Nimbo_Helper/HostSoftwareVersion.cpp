/*
 * Reads the version and build texts from a bundle's values, each with its own fallback; the
 * overload without a bundle takes the main bundle through the same path.
 */
#include "VESK_Nimbo_Helper/HostSoftwareVersion.h"

namespace vesk::host {

domain::ControllerSoftwareVersion hostSoftwareVersion(const platform::BundleInfo &bundle) {
  domain::ControllerSoftwareVersion result;
  auto version = bundle.value(platform::bundleShortVersionKey);
  result.version = version.string() ? *version.string() : "Unknown";
  auto build = bundle.value(platform::bundleVersionKey);
  result.build = build.string() ? *build.string() : "";
  return result;
}

domain::ControllerSoftwareVersion hostSoftwareVersion() {
  return hostSoftwareVersion(platform::mainBundle());
}

} // namespace vesk::host
