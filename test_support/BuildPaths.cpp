#include "test_support/BuildPaths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::testing {

namespace builtPaths {
// Written by the build (test_support/CMakeLists.txt) into its own folder.
struct Entry {
  const char *name;
  const char *path;
};
extern const Entry entries[];
extern const int count;
} // namespace builtPaths

namespace {

// A path a build wrote may be stale (the tree or the build folder moved, the
// program not built yet); an output folder need not exist, only where it goes.
bool present(std::string_view name, const char *path) {
  std::error_code error;
  std::filesystem::path where(path);
  if (std::filesystem::exists(where, error))
    return true;
  return name.ends_with("_OUTPUT") && std::filesystem::is_directory(where.parent_path(), error);
}

[[noreturn]] void refuse(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

} // namespace

const char *buildPath(std::string_view name) {
  const std::string key(name);
  if (const char *set = std::getenv(key.c_str()); set != nullptr && *set != '\0') {
    if (!present(name, set))
      refuse(key + " is set to " + set + ", which does not exist: set it to where that program or file is");
    return set;
  }
  for (int index = 0; index < builtPaths::count; ++index) {
    const auto &entry = builtPaths::entries[index];
    if (name == entry.name && *entry.path != '\0') {
      if (!present(name, entry.path))
        refuse(key + ": " + entry.path + " does not exist (not built yet, or the tree or build folder moved): " +
               "build it, or set " + key + " to where it is");
      return entry.path;
    }
  }
  refuse(key + " is not set: this build makes no such program or file; set " + key + " to where it is");
}

} // namespace vesk::testing
