#pragma once

// A file that a caller found and checked by walking to it folder by folder,
// held open so that what is read is what was checked. A path is only a
// name: between a check by name and an open by name, a folder on the way
// can be swapped for a link, or the file for a hard link to another one.
// ReadOnlyStorage reads a CheckedFile through its descriptor, and a SQLite
// database's companion files through the held folder.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "automation/AutomationError.h"
#include "platform/files/UniqueFd.h"

namespace vesk::automation {

struct CheckedFile {
  // Whether a file found beside the checked one (a database's "-wal",
  // "-shm" or "-journal") may be read, given its status as opened, never
  // by name. Its failure is the answer. Absent: any regular file may.
  using Admission = std::function<AutomationResult<void>(const struct stat &opened)>;

  // O_PATH descriptors of the checked file and of the folder it was found
  // in. No file: nothing was found there, and `missing` holds the errno
  // for the reader to report after its own checks.
  platform::UniqueFd file;
  platform::UniqueFd folder;
  // The file's name in `folder`.
  std::string name;
  // The path as walked, for messages.
  std::filesystem::path path;
  int missing = 0;
  Admission admitsCompanion;
};

// A descriptor of `checked` open for reading (O_RDONLY | O_NONBLOCK): the
// held file reopened through /proc/self/fd, which names that very file
// whatever its name now is.
AutomationResult<platform::UniqueFd> openForReading(const CheckedFile &checked);

// `checked`'s name followed by `suffix` in its held folder, opened for
// reading: never through a link, only a regular file, and only when
// `admitsCompanion` admits it. A missing one fails with targetUnavailable
// and ENOENT as its errorNumber.
AutomationResult<platform::UniqueFd> openCompanion(const CheckedFile &checked, std::string_view suffix);

} // namespace vesk::automation
