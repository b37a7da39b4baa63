#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/ChatGPTKeymap.h"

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
  // An append keeps the file an array of the same entries and one more.
  if (text.empty())
    return 0;
  const vesk::clients::ChatGPTKeybinding added{"realtimeVoice", "Ctrl+Command+Alt+Shift+V"};
  auto appended = vesk::clients::keymapTextWithAdded(text, {added});
  // The JSON library ends a document at a NUL byte; such a file is not
  // rewritten.
  if (!appended) {
    if (text.find('\0') == std::string_view::npos)
      __builtin_trap();
    return 0;
  }
  // Everything before the closing bracket (white space aside) is kept.
  auto kept = text.substr(0, text.find_last_of(']'));
  kept = kept.substr(0, kept.find_last_not_of(" \t\r\n") + 1);
  if (!appended->starts_with(kept))
    __builtin_trap();
  auto after = vesk::clients::decodeKeymap(*appended);
  if (!after || after->size() != entries->size() + 1 || after->back() != added)
    __builtin_trap();
  return 0;
}
