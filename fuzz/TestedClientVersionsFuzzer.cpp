#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/InstalledDesktopClientVersion.h"
#include "clients/TestedClientConfigurationCatalog.h"

// The table of tested client versions is read from a file beside the
// program, which anyone who can write there controls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  auto catalog = vesk::clients::TestedClientConfigurationCatalog::load(bytes);
  for (const auto &[id, configuration] : catalog.configurations) {
    // Only valid entries are kept, so each one's day must show.
    if (!vesk::clients::TestedClientConfigurationCatalog::isValidConfiguration(configuration))
      __builtin_trap();
    if (vesk::clients::testedDateText(configuration) == "Not recorded")
      __builtin_trap();
    (void)vesk::clients::testedDesktopVersionText(configuration);
    (void)vesk::clients::testedHostVersionText(configuration);
  }
  return 0;
}
