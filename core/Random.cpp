/*
 * Fills buffers from the kernel and derives bounded integers by drawing again when a value would
 * skew the remainder.
 */
#include "core/Random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace vesk::core {

void fillSecureRandom(void *buffer, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked.
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::uint64_t secureRandomBelow(std::uint64_t upperBound) {
  if (upperBound <= 1)
    return 0;
  // Reject the top sliver of the 64-bit range that would favour small values.
  std::uint64_t limit = UINT64_MAX - (UINT64_MAX % upperBound);
  // For 10 the limit is 18446744073709551610, a multiple of 10; the six values from there up are
  // redrawn.
  for (;;) {
    std::uint64_t candidate = 0;
    fillSecureRandom(&candidate, sizeof candidate);
    if (candidate < limit)
      return candidate % upperBound;
  }
}

} // namespace vesk::core
