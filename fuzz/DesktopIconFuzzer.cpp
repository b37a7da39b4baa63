#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/applications/DesktopIcons.h"

// Icon files come from any theme or package installed on the computer, and
// an entry's Icon key may name any file: outside input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  constexpr std::uint32_t side = 16;
  if (auto icon = vesk::platform::renderIconData(bytes, side))
    if (icon->side != side || icon->pixels.size() != std::size_t{side} * side * 4)
      __builtin_trap();
  return 0;
}
