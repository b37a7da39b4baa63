#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/input/GtkAccelerator.h"

// Reads any bytes as a shortcut from GNOME's settings: one read names a
// key below the host's 128 key codes and only the modifiers it knows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto accelerator = parseGtkAccelerator(text)) {
    if (size > maximumAcceleratorBytes || accelerator->keyCode >= 128 || (accelerator->modifiers & ~0xFu) != 0)
      __builtin_trap();
  }
  return 0;
}
