#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::core {

// Fills `size` bytes from the kernel's secure random source (getrandom).
// Aborts if the kernel cannot supply them: no caller can go on safely.
void fillSecureRandom(void *buffer, std::size_t size);

// A uniformly distributed integer in [0, upperBound), without modulo bias.
std::uint64_t secureRandomBelow(std::uint64_t upperBound);

} // namespace vesk::core
