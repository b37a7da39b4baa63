#include "domain/ControllerSoftwareVersion.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

ControllerSoftwareVersion ControllerSoftwareVersion::current(const platform::BundleInfo &bundle) {
  ControllerSoftwareVersion result;
  auto version = bundle.value(platform::bundleShortVersionKey);
  result.version = version.string() ? *version.string() : "Unknown";
  auto build = bundle.value(platform::bundleVersionKey);
  result.build = build.string() ? *build.string() : "";
  return result;
}

ControllerSoftwareVersion ControllerSoftwareVersion::current() {
  return current(platform::mainBundle());
}

std::string ControllerSoftwareVersion::displayText() const {
  if (build.empty())
    return version;
  return version + " (" + build + ")";
}

VESK_JSON_FIELDS(ControllerSoftwareVersion, version, build)
VESK_JSON_FIELDS(ControllerProtocolSupport, minimumMajor, maximumMajor)

std::string ControllerCompatibilityIssue::id() const {
  return std::string(core::enumName(target)) + ":" + hostName + ":" +
         std::to_string(remoteProtocolMajor) + ":" +
         (remoteSoftware ? remoteSoftware->build : std::string("unknown"));
}

std::string ControllerCompatibilityIssue::targetApplicationName() const {
  return target == ControllerUpdateTarget::controller ? "VESK Nimbo" : "VESK Nimbo Host";
}

VESK_JSON_FIELDS(ControllerCompatibilityIssue, target, hostName, remoteSoftware,
                 remoteProtocolMajor)

} // namespace vesk::domain
