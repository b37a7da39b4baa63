#pragma once

// Keeps "technique.storage" away from the host's own files. An adapter that
// declares storage inspection may read what the user can, but the host
// itself must not hand it the pairing keys, the approvals of other
// adapters, the settings, or its own process's memory, descriptors and
// environment. This limits what the host hands out; it is no sandbox, since
// an approved adapter runs with the user's rights anyway.

#include <filesystem>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"

namespace vesk::adapters {

struct ProtectedRoots {
  // Folders whose contents storage never reads: the credentials folder, the
  // host's support folder, the settings folder, the host's process folder.
  std::vector<std::filesystem::path> roots;
  // Folders inside a root that stay readable: the asking adapter's own data
  // folder.
  std::vector<std::filesystem::path> readable;

  // What "/proc/self" resolves to: the host's own process folder.
  static std::filesystem::path hostProcessFolder();
};

inline constexpr std::string_view protectedFileText = "The host's own settings and credentials cannot be read";

// The path a storage request reads: `path` made absolute against the
// current folder, with its links followed one by one. Every step of the way
// (the path as written, each link and each link's target) is compared with
// the roots by whole components, so a link into a root, or one that goes
// through "/proc/self" or "/dev/fd", is refused with `permissionDenied`
// before anything is read. A path that resolves is handed on resolved; one
// that does not (a missing file) goes on as given, for the reader to report.
automation::AutomationResult<std::filesystem::path> guardedStoragePath(std::string_view path,
                                                                       const ProtectedRoots &protectedRoots);

} // namespace vesk::adapters
