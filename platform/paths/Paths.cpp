/*
 * Works out the user's folders for data, configuration and temporary files, trying environment
 * variables first and fixed places under the home folder or /tmp after them. Functions returning
 * an optional report an unknown home, while the plain ones fall back to a path under "/".
 * hostSupportDirectory joins the two sides: the data folder when it can be written, else the
 * private temporary one. Only that temporary folder is created here; the other paths are merely
 * named.
 */
#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

// Unset, empty and relative values all give an empty path, which callers take as "try the next
// source": XDG_DATA_HOME=data counts as unset.
std::filesystem::path absoluteFromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value)
    return {};
  std::filesystem::path path(value);
  // Relative values are invalid by the XDG rules and would depend on the
  // working directory.
  return path.is_absolute() ? path : std::filesystem::path();
}

std::optional<std::filesystem::path> knownHomeDirectory() {
  if (auto home = absoluteFromEnvironment("HOME"); !home.empty())
    return home;
  // The entry belongs to the C library and a later lookup may overwrite it, so the folder is
  // copied into a path at once.
  if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

} // namespace

std::filesystem::path homeDirectory() { return knownHomeDirectory().value_or("/"); }

std::filesystem::path applicationSupportDirectory() {
  return userApplicationSupportDirectory().value_or(std::filesystem::path("/") / ".local" /
                                                    "share");
}

std::optional<std::filesystem::path> userApplicationSupportDirectory() {
  if (auto data = absoluteFromEnvironment("XDG_DATA_HOME"); !data.empty())
    return data;
  if (auto home = knownHomeDirectory())
    return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path configurationDirectory() {
  if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME"); !config.empty())
    return config;
  return homeDirectory() / ".config";
}

core::Expected<std::filesystem::path, FileError> privateTemporaryDirectory() {
  std::filesystem::path base = absoluteFromEnvironment("TMPDIR");
  if (base.empty())
    base = "/tmp";
  std::filesystem::path folder = base / ("vesk-nimbo-" + std::to_string(::getuid()));
  // An existing folder is no error here, as it is the usual case after the first run; the checks
  // below decide whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return core::Unexpected(
        FileError(errno == ENOENT ? FileFailure::notFound : FileFailure::ioFailure,
                  folder.string() + ": " + core::systemErrorText(errno), errno));
  // lstat, not stat: a symbolic link planted under the predictable name must
  // not lead our files into someone else's folder.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return core::Unexpected(FileError(
        FileFailure::ioFailure, folder.string() + ": " + core::systemErrorText(errno), errno));
  // Any permission for group or others disqualifies the folder: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return core::Unexpected(FileError(FileFailure::notPrivate, folder.string()));
  return folder;
}

core::Expected<void, FileError> folderWritable(const std::filesystem::path &folder) {
  std::filesystem::path existing = folder;
  struct stat info {};
  // Climbs to the nearest ancestor that exists, since a missing folder would have to be created
  // there. With only /home/u present, /home/u/.local/share is judged by /home/u. Errors other than
  // ENOENT end the climb, as does reaching the root.
  while (::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || !existing.has_relative_path())
      return core::Unexpected(FileError(FileFailure::ioFailure,
                                        existing.string() + ": " + core::systemErrorText(errno), errno));
    existing = existing.parent_path();
  }
  if (!S_ISDIR(info.st_mode))
    return core::Unexpected(
        FileError(FileFailure::ioFailure, existing.string() + ": " + core::systemErrorText(ENOTDIR), ENOTDIR));
  // access() answers for the file system as well as the folder's mode: a
  // read-only mount gives EROFS even to root.
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return core::Unexpected(
        FileError(FileFailure::ioFailure, existing.string() + ": " + core::systemErrorText(errno), errno));
  return {};
}

std::optional<std::filesystem::path> hostSupportDirectory(const BundleInfo &bundle) {
  std::filesystem::path base;
  if (auto support = userApplicationSupportDirectory();
      support && folderWritable(*support / hostSupportFolderName(bundle))) {
    base = std::move(*support);
  } else if (auto temporary = privateTemporaryDirectory()) {
    base = std::move(*temporary);
  } else {
    return std::nullopt;
  }
  return base / hostSupportFolderName(bundle);
}

// ".dev" counts anywhere in the identifier, and a bundle without one gets the regular name.
// Separate names keep the two kinds of build out of each other's files.
std::string hostSupportFolderName(const BundleInfo &bundle) {
  auto identifier = bundle.identifier();
  bool isDevelopment = identifier && identifier->find(".dev") != std::string::npos;
  return isDevelopment ? "VESK Nimbo Dev" : "VESK Nimbo";
}

} // namespace vesk::platform
