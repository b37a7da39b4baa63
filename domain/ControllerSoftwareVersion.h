#pragma once

// Version and compatibility facts exchanged when a controller and a host
// meet, and the local record of a refusal for a protocol mismatch (which
// never crosses the link).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

struct ControllerSoftwareVersion {
  std::string version; // the user-visible version
  std::string build;   // may be empty

  // "2.0 (17)", or the version alone when there is no build.
  std::string displayText() const;

  friend bool operator==(const ControllerSoftwareVersion &,
                         const ControllerSoftwareVersion &) = default;
};
VESK_JSON_CODABLE(ControllerSoftwareVersion);

struct ControllerProtocolSupport {
  std::int64_t minimumMajor = 0;
  std::int64_t maximumMajor = 0;

  // A range whose minimum exceeds its maximum holds no major.
  bool supports(std::int64_t major) const {
    return minimumMajor <= major && major <= maximumMajor;
  }

  friend bool operator==(const ControllerProtocolSupport &,
                         const ControllerProtocolSupport &) = default;
};
VESK_JSON_CODABLE(ControllerProtocolSupport);

enum class ControllerUpdateTarget { controller, host };

constexpr auto enumNames(ControllerUpdateTarget) {
  using N = core::EnumName<ControllerUpdateTarget>;
  return std::array{N{ControllerUpdateTarget::controller, "controller"},
                    N{ControllerUpdateTarget::host, "host"}};
}

struct ControllerCompatibilityIssue {
  ControllerUpdateTarget target = ControllerUpdateTarget::controller;
  std::string hostName;
  std::optional<ControllerSoftwareVersion> remoteSoftware;
  std::int64_t remoteProtocolMajor = 0;

  // "target:hostName:major:build", with "unknown" for no remote software.
  std::string id() const;
  std::string title() const { return "Update Required"; }
  std::string targetApplicationName() const;

  friend bool operator==(const ControllerCompatibilityIssue &,
                         const ControllerCompatibilityIssue &) = default;
};
VESK_JSON_CODABLE(ControllerCompatibilityIssue);

} // namespace vesk::domain
