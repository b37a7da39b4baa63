#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace vesk::testing {

// The whole content of a file, or "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path &path);
// The permission bits of a file or folder (not following a last link).
mode_t permissionBits(const std::filesystem::path &path);

} // namespace vesk::testing
