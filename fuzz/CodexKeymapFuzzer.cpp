#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/CodexKeymap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto entries = vesk::clients::decodeKeymap(text);
  if (!entries)
    return 0;
  // Whatever decodes is what the installer and the poster then walk.
  for (const auto &command : vesk::clients::codexKeybindingCommands()) {
    auto bound = vesk::clients::boundAccelerators(*entries, command.name);
    if (bound.size() > entries->size() + 1)
      __builtin_trap();
  }
  return 0;
}
