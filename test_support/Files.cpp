/*
 * Reads file contents and modes for tests, with failures giving "" or 0.
 */
#include "test_support/Files.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vesk::testing {

std::string readWholeFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t permissionBits(const std::filesystem::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return 0;
  // Drops the file type but keeps set-id and sticky bits: 0100644 becomes 0644.
  return info.st_mode & 07777;
}

} // namespace vesk::testing
