/*
 * Feeds arbitrary bytes to the ChatGPT sidebar state decoder and traps when the outcome breaks a
 * rule. A refusal must carry a description, and a decoded project must be filed under its own id.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/ChatGPTSidebarState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto state = vesk::clients::decodeChatGPTSidebarState(text);
  if (!state) {
    if (state.error().description().empty())
      __builtin_trap();
    return 0;
  }
  // Every root path was standardised, and standardising is idempotent.
  for (const auto &[id, project] : state->projectsByID) {
    if (project.id != id)
      __builtin_trap();
    for (const auto &root : project.rootPaths)
      if (vesk::clients::standardizedFilePath(root) != root)
        __builtin_trap();
  }
  return 0;
}
