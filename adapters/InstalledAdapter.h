#pragma once

#include <filesystem>
#include <string>

#include "adapters/AdapterBundleManifest.h"

namespace vesk::adapters {

// One bundle that loaded and passed every check.
struct InstalledAdapter {
  AdapterBundleManifest manifest;
  std::filesystem::path bundleURL;     // the folder exactly as it was loaded
  std::filesystem::path executableURL; // inside it, lexically standardised
  std::string digest;                  // 64 lower-case hex digits (adapterBundleDigest)
  bool isApproved = false;             // the approvals map this id to this digest

  const std::string &clientID() const { return manifest.client.id.rawValue; }

  friend bool operator==(const InstalledAdapter &, const InstalledAdapter &) = default;
};

} // namespace vesk::adapters
