#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fuzz {

// One fuzz target of the program: its name and its entry, the target's own
// LLVMFuzzerTestOneInput under a name of its own.
struct Target {
  const char *name;
  int (*run)(const std::uint8_t *data, std::size_t size);
};

// Every target the build made, in fuzz/CMakeLists.txt's order.
std::span<const Target> targets();

} // namespace vesk::fuzz
