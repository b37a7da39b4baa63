#pragma once

// Where the host keeps its files, following the XDG base directories.

#include <filesystem>
#include <optional>
#include <string>

#include "core/Expected.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/files/Files.h"

namespace vesk::platform {

// $HOME, else the password database's home folder.
std::filesystem::path homeDirectory();
// The Application Support folder: $XDG_DATA_HOME when absolute, else
// ~/.local/share.
std::filesystem::path applicationSupportDirectory();
// The same, or nothing when neither $XDG_DATA_HOME nor a home folder is
// known (instead of falling back to the root folder).
std::optional<std::filesystem::path> userApplicationSupportDirectory();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configurationDirectory();

// A folder of this user's own under the temporary folder, for files that
// have no better place: $TMPDIR (else /tmp) + "/vesk-nimbo-" + the user id,
// created with mode 0700. The temporary folder is shared and the name is
// predictable, so another user may have made it first: it is refused
// (notPrivate) unless it is a real folder, not a symbolic link, owned by
// this user and closed to group and others.
core::Expected<std::filesystem::path, FileError> privateTemporaryDirectory();

// Whether this process can write in `folder`, or make it: the folder
// itself when it exists, else the nearest folder above it that does (where
// it would be made). Nothing is made. The error names the folder that
// refuses and why ("Read-only file system", "Permission denied").
core::Expected<void, FileError> folderWritable(const std::filesystem::path &folder);

// The host's own support folder, where it keeps its diagnostics journal and
// the Claude client's status journal: "VESK Nimbo" ("VESK Nimbo Dev" when
// the bundle identifier contains ".dev", so that a development build never
// shares its files) in the user's Application Support folder, else (no
// home folder, or one this process cannot write) in the private temporary
// folder; nothing when neither can be had.
std::optional<std::filesystem::path> hostSupportDirectory(const BundleInfo &bundle);
// That folder's name alone: "VESK Nimbo Dev" or "VESK Nimbo".
std::string hostSupportFolderName(const BundleInfo &bundle);

} // namespace vesk::platform
