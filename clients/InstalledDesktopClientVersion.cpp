/*
 * Finds out which version of a desktop application is on disk and words it, like the recorded test
 * configuration, for display. The probe turns a path into a plain value whose blank strings are
 * already dropped; the text functions take such values and answer a fixed phrase where something
 * is absent. Installed and tested versions go through one helper, so both are written alike.
 */
#include "clients/InstalledDesktopClientVersion.h"

#include <system_error>

#include "clients/TestedClientConfigurationCatalog.h"
#include "core/Unicode.h"
#include "platform/applications/DesktopEntries.h"
#include "platform/bundle/ApplicationBundle.h"

namespace vesk::clients {

namespace {

constexpr std::string_view notInstalledText = "Not installed";
constexpr std::string_view unknownText = "Unknown";
constexpr std::string_view notRecordedText = "Not recorded";

// Blank and non-string values both come back as absent, so a build stored as the number 100 counts
// as no build.
std::optional<std::string> nonEmptyTrimmedString(const platform::BundleInfo &info, std::string_view key) {
  const auto value = info.value(key);
  const std::string *text = value.string();
  if (!text)
    return std::nullopt;
  std::string trimmed = core::unicode::trimmed(*text);
  if (trimmed.empty())
    return std::nullopt;
  return trimmed;
}

// Version "1.2" with build "345" gives "1.2 (345)"; with build "1.2" it gives just "1.2".
std::string versionWithBuild(const std::string &version, const std::optional<std::string> &build) {
  if (build && !build->empty() && *build != version)
    return version + " (" + *build + ")";
  return version;
}

} // namespace

InstalledDesktopClientVersion InstalledDesktopClientVersion::probe(const std::filesystem::path &bundleURL) {
  // With an error code these checks don't throw; a path that can't be examined counts as not
  // there.
  std::error_code error;
  if (!std::filesystem::exists(bundleURL, error))
    return {};
  // On a Linux desktop the application is its desktop entry file.
  if (bundleURL.extension() == ".desktop" && std::filesystem::is_regular_file(bundleURL, error)) {
    auto version = platform::desktopEntryVersion(bundleURL);
    if (version)
      version = core::unicode::trimmed(*version);
    if (version && version->empty())
      version.reset();
    return InstalledDesktopClientVersion{true, std::move(version), std::nullopt};
  }
  auto bundle = platform::ApplicationBundle::open(bundleURL);
  if (!bundle)
    return InstalledDesktopClientVersion{true, std::nullopt, std::nullopt};
  return InstalledDesktopClientVersion{
      true, nonEmptyTrimmedString(bundle->info, platform::bundleShortVersionKey),
      nonEmptyTrimmedString(bundle->info, platform::bundleVersionKey)};
}

std::string installedVersionText(const std::optional<InstalledDesktopClientVersion> &installed) {
  if (!installed || !installed->isInstalled)
    return std::string(notInstalledText);
  // Emptiness is checked again because the fields are public and a value need not come from the
  // probe.
  if (!installed->version || installed->version->empty())
    return std::string(unknownText);
  return versionWithBuild(*installed->version, installed->build);
}

std::string testedDesktopVersionText(const std::optional<domain::ClientTestedConfiguration> &tested) {
  if (!tested)
    return std::string(notRecordedText);
  return versionWithBuild(tested->desktopVersion, tested->desktopBuild);
}

std::string testedHostVersionText(const std::optional<domain::ClientTestedConfiguration> &tested) {
  if (!tested || !tested->hostVersion || tested->hostVersion->empty())
    return std::string(notRecordedText);
  return versionWithBuild(*tested->hostVersion, tested->hostBuild);
}

std::string testedDateText(const std::optional<domain::ClientTestedConfiguration> &tested) {
  if (!tested)
    return std::string(notRecordedText);
  const auto &reader = testedAtFormatter();
  const auto &writer = testedDateDisplayFormatter();
  if (!reader || !writer)
    return std::string(notRecordedText);
  // "2025-04-05" becomes "April 5, 2025"; both formats work in GMT, so the day can't shift between
  // reading and writing.
  auto day = reader->parse(tested->testedAt);
  if (!day)
    return std::string(notRecordedText);
  return writer->format(*day);
}

} // namespace vesk::clients
