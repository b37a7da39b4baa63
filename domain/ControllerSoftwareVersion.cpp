/*
 * Builds the display texts and the issue id from version facts, and lists the JSON fields of the
 * three structs.
 */
#include "domain/ControllerSoftwareVersion.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

std::string ControllerSoftwareVersion::displayText() const {
  if (build.empty())
    return version;
  return version + " (" + build + ")";
}

VESK_JSON_FIELDS(ControllerSoftwareVersion, version, build)
VESK_JSON_FIELDS(ControllerProtocolSupport, minimumMajor, maximumMajor)

std::string ControllerCompatibilityIssue::id() const {
  // Known software with an empty build ends the id in a bare colon, as in "host:Studio:-1:", which
  // differs from the "unknown" written when the software is absent.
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
