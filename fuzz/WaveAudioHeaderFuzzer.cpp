#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dictation/engines/WaveAudioFile.h"

// A recording's head as the dictation engines read it: any bytes, as the
// head of a file of its own size or a larger one, never a crash; a length
// that is read never exceeds what the file holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char *>(data), size);
  for (std::uint64_t fileSize : {static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size) + 1'000'000}) {
    auto format = vesk::dictation::parseWaveHeader(head, fileSize);
    if (!format)
      continue;
    if (format->channels == 0 || format->sampleRate == 0 || format->blockAlign == 0)
      __builtin_trap();
    if (format->frames * format->blockAlign > fileSize)
      __builtin_trap();
  }
  return 0;
}
