#pragma once

// The host's view of the Mac at one refresh: the frontmost application and
// the default output's volume and mute, each with whether it can be changed.

#include <cstdint>
#include <optional>
#include <string>

#include "core/JsonFwd.h"

namespace vesk::domain {

struct MacStateSnapshot {
  std::optional<std::string> activeBundleIdentifier;
  // A fraction from 0 to 1; absent when it cannot be read.
  std::optional<double> volume;
  std::optional<bool> isMuted;
  // A value can be readable while the device refuses changes to it.
  bool volumeSupported = false;
  bool muteSupported = false;
  std::uint64_t sequence = 0;

  friend bool operator==(const MacStateSnapshot &, const MacStateSnapshot &) = default;
};
VESK_JSON_CODABLE(MacStateSnapshot);

} // namespace vesk::domain
