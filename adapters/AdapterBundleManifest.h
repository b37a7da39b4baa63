#pragma once

// The manifest of an adapter bundle ("adapter.json"), the failures its
// validator names, and the validator: a pure function that returns the
// first rule the manifest breaks.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "domain/ClientManifest.h"

namespace vesk::adapters {

// Every key is required when read; all five are written.
struct AdapterBundleManifest {
  std::int64_t bundleSchemaVersion = 0;
  std::int64_t adapterProtocolVersion = 0;
  std::string adapterVersion; // the adapter's own label, shown to the user
  std::string executable;     // relative to the bundle folder
  domain::ClientManifest client;

  friend bool operator==(const AdapterBundleManifest &, const AdapterBundleManifest &) = default;
};
VESK_JSON_CODABLE(AdapterBundleManifest);

// In the order the validator checks them; the raw value is the case name,
// which also serves as a stable code in logs and messages.
enum class AdapterManifestFailure {
  unsupportedBundleSchema,
  unsupportedAdapterProtocol,
  invalidClientID,
  reservedClientID,
  invalidVersion,
  invalidExecutable,
  invalidPresentation,
  invalidBehavior,
  duplicateBehavior,
  invalidDefaultAssignment,
  invalidSetting,
  duplicateSetting,
};

constexpr auto enumNames(AdapterManifestFailure) {
  using F = AdapterManifestFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::unsupportedBundleSchema, "unsupportedBundleSchema"},
                    N{F::unsupportedAdapterProtocol, "unsupportedAdapterProtocol"},
                    N{F::invalidClientID, "invalidClientID"},
                    N{F::reservedClientID, "reservedClientID"},
                    N{F::invalidVersion, "invalidVersion"},
                    N{F::invalidExecutable, "invalidExecutable"},
                    N{F::invalidPresentation, "invalidPresentation"},
                    N{F::invalidBehavior, "invalidBehavior"},
                    N{F::duplicateBehavior, "duplicateBehavior"},
                    N{F::invalidDefaultAssignment, "invalidDefaultAssignment"},
                    N{F::invalidSetting, "invalidSetting"},
                    N{F::duplicateSetting, "duplicateSetting"}};
}

// The ids of the built-in clients, which no adapter may take.
const std::set<std::string> &reservedClientIDs();
// Adapters may not take ids under this prefix either (tested lower-cased).
inline constexpr std::string_view reservedClientIDPrefix = "com.tarnel.";

// The client id rule: split at every ".", keeping empty pieces, at least two
// pieces, each 1 to 128 characters of letters, marks, numbers, "-", "." and
// "_" (so never "/", and never "." or ".." alone). The bundle store builds
// paths only from ids that pass it.
bool isValidAdapterClientID(std::string_view id);

// Nothing when the manifest passes; otherwise the first rule it breaks.
core::Expected<void, AdapterManifestFailure> validateAdapterManifest(const AdapterBundleManifest &manifest);

} // namespace vesk::adapters
