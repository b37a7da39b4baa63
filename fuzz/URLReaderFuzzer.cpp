#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/URLReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto url = vesk::core::readURL(text);
  if (!url)
    return 0;
  // A URL that was read has a scheme and no empty path component.
  if (url->scheme.empty())
    __builtin_trap();
  for (const std::string &component : url->pathComponents)
    if (component.empty())
      __builtin_trap();
  return 0;
}
