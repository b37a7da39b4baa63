/*
 * Turns the JSON table of tested versions into a map by client id and merges its entries into
 * manifests. The loading functions narrow down to one: the program's folder leads to the resource,
 * the resource to its bytes, and the bytes to validated entries. Validation relies on the shared
 * day format, which is built on first use and kept for the life of the process.
 */
#include "clients/TestedClientConfigurationCatalog.h"

#include <utility>

#include "core/JsonCoding.h"
#include "core/Unicode.h"
#include "platform/files/Files.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::clients {

TestedClientConfigurationCatalog TestedClientConfigurationCatalog::load(std::string_view bytes) {
  TestedClientConfigurationCatalog catalog;
  // The bound is inclusive: 1,048,576 bytes are still parsed, one more gives an empty catalogue.
  if (bytes.size() > maximumTestedClientVersionsBytes)
    return catalog;
  auto document = json::parse(bytes);
  if (!document || !document->is_object())
    return catalog;
  for (const auto &[name, value] : document->items()) {
    if (!value.is_object() && !value.is_array())
      continue;
    // An array reaches the decoder and fails there, as any value of the
    // wrong shape does; a null optional reads as absent.
    auto configuration = json::fromValue<domain::ClientTestedConfiguration>(value);
    if (!configuration || !isValidConfiguration(*configuration))
      continue;
    catalog.configurations.emplace(domain::ClientID(name), std::move(*configuration));
  }
  return catalog;
}

TestedClientConfigurationCatalog
TestedClientConfigurationCatalog::loadResource(const std::filesystem::path &folder) {
  auto bytes = platform::readFile(folder / testedClientVersionsResourceName,
                                  maximumTestedClientVersionsBytes);
  return load(bytes ? std::string_view(*bytes) : std::string_view("{}"));
}

TestedClientConfigurationCatalog TestedClientConfigurationCatalog::loadBundledResource() {
  auto folder = platform::programDirectory();
  return folder ? loadResource(*folder) : load("{}");
}

bool TestedClientConfigurationCatalog::isValidConfiguration(
    const domain::ClientTestedConfiguration &configuration) {
  // Trimming serves only this check; an accepted " 1.2 " is stored with its spaces.
  if (core::unicode::trimmed(configuration.desktopVersion).empty())
    return false;
  const auto &formatter = testedAtFormatter();
  // Without a working formatter no entry passes, so the catalogue comes out empty.
  return formatter && formatter->parse(configuration.testedAt).has_value();
}

domain::ClientManifest
TestedClientConfigurationCatalog::applyTestedConfiguration(domain::ClientManifest manifest) const {
  auto found = configurations.find(manifest.id);
  // Clearing matters: a configuration the manifest arrived with would otherwise pass for one the
  // table gives.
  if (found == configurations.end())
    manifest.testedConfiguration.reset();
  else
    manifest.testedConfiguration = found->second;
  return manifest;
}

TestedDateFormatter makeTestedDateFormatter(core::DateCalendar calendar, std::string_view pattern) {
  return core::DateFormat::make(pattern, core::DateFormatOptions{"en_US_POSIX", "GMT", calendar});
}

const TestedDateFormatter &testedAtFormatter() {
  static const TestedDateFormatter formatter =
      makeTestedDateFormatter(core::DateCalendar::iso8601, "yyyy-MM-dd");
  return formatter;
}

const TestedDateFormatter &testedDateDisplayFormatter() {
  static const TestedDateFormatter formatter =
      makeTestedDateFormatter(core::DateCalendar::gregorian, "MMMM d, yyyy");
  return formatter;
}

} // namespace vesk::clients
