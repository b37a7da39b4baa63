/*
 * Works out a WAVE recording's format and length from its first bytes and its total size.
 * readWaveAudioFile opens the file, reads up to the header limit and hands the bytes to
 * parseWaveHeader, which touches no file and walks the chunks until it has both the format and the
 * size of the samples. For example, a 32,044-byte file whose samples start at byte 44, with 2
 * bytes per frame, holds 16,000 frames, one second at 16 kHz.
 */
#include "dictation/engines/WaveAudioFile.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Error.h"

namespace vesk::dictation {

namespace {

constexpr std::string_view notWave = "The recording is not a WAVE file";
constexpr std::string_view badFormat = "The recording's WAVE format is not readable";
constexpr std::string_view noAudio = "The recording holds no WAVE audio data";
// Chunks looked at before giving up: metadata chunks are few.
constexpr int maximumChunks = 64;
constexpr std::uint32_t unknownSize = 0xFFFF'FFFF;

// The caller must make sure four bytes follow `at`. Going through unsigned char keeps bytes of
// 0x80 and above from being sign-extended over the others; 80 3E 00 00 reads as 0x3E80, which is
// 16,000.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

} // namespace

core::Expected<WaveAudioFormat, std::string> parseWaveHeader(std::string_view head, std::uint64_t fileSize) {
  if (head.size() > waveHeaderReadLimit)
    head = head.substr(0, waveHeaderReadLimit);
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
    return core::Unexpected(std::string(notWave));
  std::optional<WaveAudioFormat> format;
  std::optional<std::uint64_t> dataBytes;
  // Kept in 64 bits so that adding a 32-bit chunk size cannot wrap round and send the walk
  // backwards.
  std::uint64_t at = 12;
  for (int chunk = 0; chunk < maximumChunks && at + 8 <= head.size(); ++chunk) {
    std::string_view id = head.substr(static_cast<std::size_t>(at), 4);
    std::uint32_t size = little32(head, static_cast<std::size_t>(at) + 4);
    std::uint64_t body = at + 8;
    if (id == "fmt ") {
      // Only the first 16 bytes of the body are used, so longer format chunks are accepted, but
      // those 16 must lie within the bytes at hand.
      if (size < 16 || body + 16 > head.size())
        return core::Unexpected(std::string(badFormat));
      auto start = static_cast<std::size_t>(body);
      WaveAudioFormat read;
      read.channels = little16(head, start + 2);
      read.sampleRate = little32(head, start + 4);
      read.blockAlign = little16(head, start + 12);
      read.bitsPerSample = little16(head, start + 14);
      // frames is divided by blockAlign below and durationSeconds divides by sampleRate, so zeros
      // must stop here.
      if (read.channels == 0 || read.sampleRate == 0 || read.blockAlign == 0)
        return core::Unexpected(std::string(badFormat));
      format = read;
    } else if (id == "data" && !dataBytes) {
      // What the file holds from the first sample on; zero when the file ends at or before the
      // chunk's body. This bounds a declared size that is too large.
      std::uint64_t held = fileSize > body ? fileSize - body : 0;
      dataBytes = (size == unknownSize || size > held) ? held : size;
      // When the samples come before the format, the walk goes on past them, and finds the format
      // only if it still lies within the head.
      if (format)
        break;
    }
    if (format && dataBytes)
      break;
    // Chunks are padded to an even length.
    at = body + size + (size & 1U);
  }
  if (!format)
    return core::Unexpected(std::string(badFormat));
  if (!dataBytes)
    return core::Unexpected(std::string(noAudio));
  // Whole frames only: 7 bytes at 2 bytes per frame count as 3.
  format->frames = *dataBytes / format->blockAlign;
  return *format;
}

core::Expected<WaveAudioFormat, std::string> readWaveAudioFile(const std::filesystem::path &file) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the regular-file
  // check below then turns such a path away.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return core::Unexpected(file.string() + ": " + core::systemErrorText(errno));
  // Closes the descriptor on every return below. The error texts are built before it runs, so its
  // close cannot change the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return core::Unexpected(file.string() + ": " + core::systemErrorText(errno));
  if (!S_ISREG(status.st_mode))
    return core::Unexpected(std::string(notWave));
  std::string head(waveHeaderReadLimit, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it is repeated until the buffer is full or the file
  // ends.
  while (got < head.size()) {
    ssize_t count = ::read(fd, head.data() + got, head.size() - got);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return core::Unexpected(file.string() + ": " + core::systemErrorText(errno));
    if (count == 0)
      break;
    got += static_cast<std::size_t>(count);
  }
  // Cuts off the unused zeros of the buffer, so a short file is not parsed as if it held them.
  head.resize(got);
  return parseWaveHeader(head, static_cast<std::uint64_t>(status.st_size));
}

} // namespace vesk::dictation
