#pragma once

// Keeps "technique.storage" away from the host's own files. An adapter that
// declares storage inspection may read what the user can, but the host
// itself must not hand it the pairing keys, the approvals of other
// adapters, the settings, or its own process's memory, descriptors and
// environment. This limits what the host hands out; it is no sandbox, since
// an approved adapter runs with the user's rights anyway.
//
// The decision holds for the file actually read: the path is walked one
// name at a time from a held folder (openat with O_PATH | O_NOFOLLOW, links
// read and walked by us, ".." applied to the folders walked), every folder
// and the file are judged by the device and inode they have as opened, and
// the file is handed on open. An adapter owns folders it can swap for links
// into a root at any moment; judging a name and opening it again later
// reads whatever the name means by then.

#include <filesystem>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "automation/CheckedFile.h"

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

// The file a storage request reads: `path` made absolute against the
// current folder and walked as above, with its links followed one by one
// (at most 40, as the system allows). Refused with `permissionDenied`
// before anything is read, and without saying which rule refused:
// - what is reached through a root and not through a readable folder
//   inside it, a root itself, or a regular file directly inside a root
//   reached by any other way (a bind mount), all by device and inode;
// - the same by whole path components (the path as walked, each link and
//   each link's target), which also covers roots not yet made and
//   "/proc/<thread id>" of the host's own threads;
// - a link that lies inside a root ("/proc/self/fd/3" names a descriptor of
//   the host whose target may not resolve at all);
// - a regular file with more than one link: a hard link made in the
//   adapter's own folder reads a protected file under a name outside every
//   root, with no race at all.
// A path that does not resolve (a missing file) and is not refused comes
// back with its errno in `missing`, for the reader to report after its own
// checks. The companions of a checked database are admitted by the same
// file rules.
automation::AutomationResult<automation::CheckedFile> openGuardedStorageFile(std::string_view path,
                                                                            const ProtectedRoots &protectedRoots);

} // namespace vesk::adapters
