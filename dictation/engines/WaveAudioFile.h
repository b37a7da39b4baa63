#pragma once

// The length and rate of a RIFF WAVE recording, from its "fmt " and "data"
// chunks. Only the file's first bytes are read: the chunks before the
// samples (format, metadata) are small, and the samples themselves are
// measured from the "data" chunk's size, never read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace vesk::dictation {

struct WaveAudioFormat {
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  // Bytes per frame (all channels of one sample).
  std::uint16_t blockAlign = 0;
  std::uint64_t frames = 0;

  double durationSeconds() const { return static_cast<double>(frames) / static_cast<double>(sampleRate); }
  friend bool operator==(const WaveAudioFormat &, const WaveAudioFormat &) = default;
};

// How much of a file the reader looks at for the chunks before the samples.
inline constexpr std::size_t waveHeaderReadLimit = 65'536;

// The format and frame count of a WAVE file from its first bytes (`head`,
// at most waveHeaderReadLimit of them are looked at) and its whole size.
// A "data" chunk whose size is unknown (0xFFFFFFFF, as streaming writers
// leave it) or larger than the file counts what the file holds. Fails with
// a sentence saying why.
core::Expected<WaveAudioFormat, std::string> parseWaveHeader(std::string_view head, std::uint64_t fileSize);

// The same for a regular file on disk; fails with the system's text when it
// cannot be opened or read.
core::Expected<WaveAudioFormat, std::string> readWaveAudioFile(const std::filesystem::path &file);

} // namespace vesk::dictation
