#pragma once

// The version of a client's desktop application as installed, read from its
// application bundle, and the four texts that show it beside the tested
// configuration.

#include <filesystem>
#include <optional>
#include <string>

#include "domain/ClientManifest.h"

namespace vesk::clients {

struct InstalledDesktopClientVersion {
  bool isInstalled = false;
  // Never empty: an empty value is stored as absent.
  std::optional<std::string> version; // "CFBundleShortVersionString"
  std::optional<std::string> build;   // "CFBundleVersion"

  // Nothing at `bundleURL`: not installed. A desktop entry file: installed,
  // with the version the entry or its package gives (desktopEntryVersion),
  // without a build. Something else that does not open as a bundle:
  // installed, without version or build. Each key counts only as a string,
  // trimmed and not empty.
  static InstalledDesktopClientVersion probe(const std::filesystem::path &bundleURL);

  friend bool operator==(const InstalledDesktopClientVersion &,
                         const InstalledDesktopClientVersion &) = default;
};

// "Not installed", "Unknown" without a version, else the version, with
// " (build)" when the build is there and differs from it.
std::string installedVersionText(const std::optional<InstalledDesktopClientVersion> &installed);
// "Not recorded" without a configuration, else the desktop version, with
// " (build)" when the build is there and differs from it.
std::string testedDesktopVersionText(const std::optional<domain::ClientTestedConfiguration> &tested);
// "Not recorded" also when the host version is absent or empty.
std::string testedHostVersionText(const std::optional<domain::ClientTestedConfiguration> &tested);
// The tested day as "April 5, 2025", or "Not recorded" when there is no
// configuration or its day does not read.
std::string testedDateText(const std::optional<domain::ClientTestedConfiguration> &tested);

} // namespace vesk::clients
