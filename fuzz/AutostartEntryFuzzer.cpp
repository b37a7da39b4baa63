#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/loginitems/XdgAutostartLoginItems.h"

// Reads any text as an autostart entry; and any text without a line break
// or NUL, taken as the program's path, must read back from the entry
// written for it as that path alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (size > maximumAutostartEntryBytes)
    return 0;
  (void)readAutostartEntry(text);
  if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return 0;
  auto written = autostartEntryText("VESK Nimbo Host", std::string(text));
  if (!written)
    __builtin_trap();
  auto read = readAutostartEntry(*written);
  if (!read.exec || read.exec->size() != 1 || (*read.exec)[0] != text || read.name != "VESK Nimbo Host" || read.hidden)
    __builtin_trap();
  return 0;
}
