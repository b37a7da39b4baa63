#include "test_support/BuildPaths.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

const char *buildPath(std::string_view name) {
  const std::string key(name);
  if (const char *set = std::getenv(key.c_str()); set != nullptr && *set != '\0') {
    return set;
  }
  for (int index = 0; index < builtPaths::count; ++index) {
    const auto &entry = builtPaths::entries[index];
    if (name == entry.name && *entry.path != '\0') {
      return entry.path;
    }
  }
  std::fprintf(stderr, "%s is not set: this build makes no such program or file; set it in the environment\n",
               key.c_str());
  std::fflush(stderr);
  std::abort();
}

} // namespace vesk::testing
