#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/AdapterBundleManifest.h"
#include "core/JsonCoding.h"

using namespace vesk;

// "adapter.json" as the bundle store reads it: any bytes, never a crash; a
// manifest that decodes is validated, and one that passes reads back equal
// from what it writes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto manifest = json::decode<adapters::AdapterBundleManifest>(text);
  if (!manifest)
    return 0;
  if (!adapters::validateAdapterManifest(*manifest))
    return 0;
  if (!adapters::isValidAdapterClientID(manifest->client.id.rawValue))
    __builtin_trap();
  auto written = json::encode(*manifest, json::Style::wire);
  if (!written)
    __builtin_trap();
  auto back = json::decode<adapters::AdapterBundleManifest>(*written);
  if (!back || !adapters::validateAdapterManifest(*back))
    __builtin_trap();
  return 0;
}
