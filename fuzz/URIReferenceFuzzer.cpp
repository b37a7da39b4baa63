#include <cstddef>
#include <cstdint>
#include <cctype>
#include <string_view>

#include "adapters/URIReference.h"

// The URL of an adapter's "technique.url" request, any bytes up to a line.
// What the check accepts is printable ASCII with every "%" followed by two
// hexadecimal digits, and at most one "#".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 1'048'576)
    return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (!vesk::adapters::isURIReference(text))
    return 0;
  if (text.empty() || text.find('#') != text.rfind('#'))
    __builtin_trap();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f)
      __builtin_trap();
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
      __builtin_trap();
  }
  return 0;
}
