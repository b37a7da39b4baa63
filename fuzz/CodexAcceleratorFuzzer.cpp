#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/ChatGPTAccelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto shortcut = vesk::clients::parseAccelerator(text);
  auto identity = vesk::clients::acceleratorIdentity(text);
  // A parsed stroke has a key code the layouts and key names can give, and
  // its identity is the stroke's.
  if (shortcut) {
    if (shortcut->keyCode > 127)
      __builtin_trap();
    if (identity.find(':') == std::string::npos)
      __builtin_trap();
  }
  return 0;
}
