#pragma once

// The applications of the Mac that a controller can put on its slot keys:
// the catalogue entries, their rendered icons, and the Dock and recent
// orders in which the user meets them.

#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

struct MacApplicationDescriptor {
  std::string bundleIdentifier;
  std::string displayName;
  // Changes whenever the bundle changes, so that a controller asks again
  // for an icon it has cached.
  std::string iconToken;
  bool isAvailable = false;

  const std::string &id() const { return bundleIdentifier; }

  friend bool operator==(const MacApplicationDescriptor &,
                         const MacApplicationDescriptor &) = default;
};
VESK_JSON_CODABLE(MacApplicationDescriptor);

struct MacApplicationIcon {
  std::string token;
  core::Data pngData;

  friend bool operator==(const MacApplicationIcon &, const MacApplicationIcon &) = default;
};
VESK_JSON_CODABLE(MacApplicationIcon);

struct MacApplicationSourcesSnapshot {
  std::vector<std::string> dockBundleIdentifiers;
  // Newest first, at most six.
  std::vector<std::string> recentBundleIdentifiers;

  static MacApplicationSourcesSnapshot empty();

  friend bool operator==(const MacApplicationSourcesSnapshot &,
                         const MacApplicationSourcesSnapshot &) = default;
};
VESK_JSON_CODABLE(MacApplicationSourcesSnapshot);

} // namespace vesk::domain
