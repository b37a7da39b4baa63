#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Unicode.h"
#include "dictation/engines/WhisperTranscript.h"

// whisper-cli's transcript as the engine cleans it: any UTF-8 text (the
// engine refuses other bytes before cleaning), never a crash; a cleaned
// text has no white space at its ends and no run of two spaces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (!vesk::core::unicode::isValidUtf8(text))
    return 0;
  auto cleaned = vesk::dictation::cleanedWhisperTranscript(text);
  if (!cleaned)
    return 0;
  if (cleaned->find("  ") != std::string::npos || *cleaned != vesk::core::unicode::trimmed(*cleaned))
    __builtin_trap();
  return 0;
}
