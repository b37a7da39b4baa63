#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "clients/mac/MacApplicationController.h"

// The Dock's preferences file is written by another program and read as
// outside input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  for (auto key : {std::string_view("persistent-apps"), std::string_view("recent-apps")}) {
    auto identifiers = vesk::clients::MacApplicationController::dockBundleIdentifiers(bytes, key);
    // Each identifier at most once.
    std::set<std::string_view> seen(identifiers.begin(), identifiers.end());
    if (seen.size() != identifiers.size())
      __builtin_trap();
  }
  return 0;
}
