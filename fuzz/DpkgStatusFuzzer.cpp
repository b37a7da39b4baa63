#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/applications/InstalledPackages.h"

// dpkg's status file is written from every package's control data: any
// package installed on the computer puts text in it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  for (const auto &[package, version] : vesk::platform::installedPackageVersions(bytes))
    if (package.empty() || version.empty())
      __builtin_trap();
  return 0;
}
