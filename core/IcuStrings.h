#pragma once

// UTF-8 to and from ICU's strings, for core's own sources (public headers
// keep ICU out). Malformed UTF-8 reads as U+FFFD.

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace vesk::core {

inline icu::UnicodeString icuString(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

inline std::string utf8String(const icu::UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

} // namespace vesk::core
