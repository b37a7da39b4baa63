#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/DateFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  (void)vesk::core::parseInternetDateTime(text);
  // The log readers' fixed patterns, on the same hostile text.
  static const auto withMilliseconds = vesk::core::DateFormat::make("yyyy-MM-dd HH:mm:ss.SSS");
  static const auto day = vesk::core::DateFormat::make("yyyy-MM-dd");
  if (!withMilliseconds || !day)
    __builtin_trap();
  (void)withMilliseconds->parse(text);
  if (auto date = day->parse(text)) {
    // A day that was read must format again.
    if (day->format(*date).empty())
      __builtin_trap();
  }
  return 0;
}
