#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VESK_Nimbo_Helper/app/DesktopDescription.h"

// The description is a file named by the environment, which whoever starts
// the host controls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto description = vesk::host::decodeDesktopDescription(text);
  if (!description)
    return 0;
  // What is accepted can be set up as it is.
  if (description->audio && description->audio->volume &&
      !(*description->audio->volume >= 0 && *description->audio->volume <= 1))
    __builtin_trap();
  if (description->frontmost && !description->applications)
    __builtin_trap();
  return 0;
}
