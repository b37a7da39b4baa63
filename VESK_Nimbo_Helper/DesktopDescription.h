#pragma once

// What the simulated desktop holds when the host starts, for end-to-end
// tests and demonstrations: Accessibility trust, the default output device
// and the running applications with the one in front. A JSON file named by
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

struct DesktopDescription {
  std::optional<bool> accessibilityTrusted;
  // Absent: there is no default output device.
  std::optional<DesktopDescriptionAudio> audio;
  // Running, in launch order.
  std::optional<std::vector<DesktopDescriptionApplication>> applications;
  // The bundle identifier of the running application in front.
  std::optional<std::string> frontmost;

  friend bool operator==(const DesktopDescription &, const DesktopDescription &) = default;
};
VESK_JSON_CODABLE(DesktopDescription);

enum class DesktopDescriptionFailure { unreadable, invalid };
std::string_view describe(DesktopDescriptionFailure failure);
using DesktopDescriptionError = core::Error<DesktopDescriptionFailure>;

// Reads a description: JSON of at most the bound, a volume within 0 to 1,
// and a frontmost application among the running ones.
core::Expected<DesktopDescription, DesktopDescriptionError> decodeDesktopDescription(std::string_view text);
core::Expected<DesktopDescription, DesktopDescriptionError> loadDesktopDescription(const std::filesystem::path &path);

} // namespace vesk::host
