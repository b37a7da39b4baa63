/*
 * Makes a uniquely named directory under the system's temporary path and deletes its whole tree on
 * destruction, ignoring errors there.
 */
#include "test_support/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::testing {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so `pattern` names the directory only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // Owner rights are added back first: a directory a test left unwritable could not be emptied.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

} // namespace vesk::testing
