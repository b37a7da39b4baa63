#pragma once

// What the simulated desktop holds when the host starts, for end-to-end
// tests and demonstrations: Accessibility trust, the default output device,
// the running applications with the one in front, and applications
// installed from bundle folders. A JSON file named by
// the environment variable VESK_NIMBO_DESKTOP_DESCRIPTION; without it the
// simulated desktop starts empty and trusted.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::host {

inline constexpr std::string_view desktopDescriptionVariable = "VESK_NIMBO_DESKTOP_DESCRIPTION";
// A description is a few lines; the bound keeps the parser from reading an
// arbitrary file whole.
inline constexpr std::size_t maximumDesktopDescriptionBytes = 64 * 1024;

struct DesktopDescriptionAudio {
  // A fraction from 0 to 1, and whether it is muted; absent: no such property.
  std::optional<double> volume;
  std::optional<bool> muted;

  friend bool operator==(const DesktopDescriptionAudio &, const DesktopDescriptionAudio &) = default;
};
VESK_JSON_CODABLE(DesktopDescriptionAudio);

struct DesktopDescriptionApplication {
  std::string bundleIdentifier;
  std::string name;

  friend bool operator==(const DesktopDescriptionApplication &, const DesktopDescriptionApplication &) = default;
};
VESK_JSON_CODABLE(DesktopDescriptionApplication);

// An application installed from a real bundle folder, at the location the
// host knows it by (such as "/Applications/Cursor.app").
struct DesktopDescriptionInstalledApplication {
  std::string location;
  // Absolute.
  std::string bundleFolder;

  friend bool operator==(const DesktopDescriptionInstalledApplication &,
                         const DesktopDescriptionInstalledApplication &) = default;
};
VESK_JSON_CODABLE(DesktopDescriptionInstalledApplication);

struct DesktopDescription {
  std::optional<bool> accessibilityTrusted;
  // Absent: there is no default output device.
  std::optional<DesktopDescriptionAudio> audio;
  // Running, in launch order.
  std::optional<std::vector<DesktopDescriptionApplication>> applications;
  // The bundle identifier of the running application in front.
  std::optional<std::string> frontmost;
  // Installed, not running.
  std::optional<std::vector<DesktopDescriptionInstalledApplication>> installedApplications;

  friend bool operator==(const DesktopDescription &, const DesktopDescription &) = default;
};
VESK_JSON_CODABLE(DesktopDescription);

enum class DesktopDescriptionFailure { unreadable, invalid };
std::string_view describe(DesktopDescriptionFailure failure);
using DesktopDescriptionError = core::Error<DesktopDescriptionFailure>;

// Reads a description: JSON of at most the bound, a volume within 0 to 1,
// a frontmost application among the running ones, and absolute bundle
// folders for the installed ones.
core::Expected<DesktopDescription, DesktopDescriptionError> decodeDesktopDescription(std::string_view text);
core::Expected<DesktopDescription, DesktopDescriptionError> loadDesktopDescription(const std::filesystem::path &path);

} // namespace vesk::host
