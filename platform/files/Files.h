#pragma once

// Whole-file reads and writes with limits. Every document the host keeps is
// written whole and atomically (a temporary file in the same folder, synced,
// then renamed over the old one), and every read is bounded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/Error.h"

namespace vesk::platform {

// notRegularFile: a read found a folder, FIFO, device or socket (a link
// followed to one), which it never reads.
enum class FileFailure { notFound, tooLarge, notPrivate, ioFailure, notRegularFile };
std::string_view describe(FileFailure failure);

struct FileError : core::Error<FileFailure> {
  FileError() = default;
  FileError(FileFailure failure, std::string text, int number = 0)
      : core::Error<FileFailure>(failure, std::move(text)), errorNumber(number) {}
  int errorNumber = 0; // errno, when the system refused
};

core::Expected<void, FileError> writeFileAtomically(const std::filesystem::path &path,
                                                    std::string_view bytes, mode_t mode = 0644);

// Whether `name` is one writeFileAtomically gives a temporary file for
// `path`: "." and the path's file name, ".", and six letters or digits.
bool isTemporaryNameFor(const std::filesystem::path &path, std::string_view name);

// A process killed during writeFileAtomically leaves its temporary file
// behind, with whatever the document held (keys, for the credential store).
// Run at start, before anything writes `path`: removes from `path`'s folder
// the regular files of this user named as isTemporaryNameFor says. Links
// (which are never followed), folders and every other name stay; a missing
// folder is nothing to do. Gives how many files were removed.
core::Expected<std::size_t, FileError> removeStaleTemporaryFiles(const std::filesystem::path &path);

// Reads the whole file, failing with tooLarge when it holds more than
// `maximumBytes`, and with notRegularFile when it is no regular file.
core::Expected<std::string, FileError> readFile(const std::filesystem::path &path,
                                                std::size_t maximumBytes);

struct FileTail {
  std::string bytes;
  bool startsInsideFile = false; // bytes before the returned ones were skipped
};
// Reads at most the last `maximumBytes` bytes of the file.
core::Expected<FileTail, FileError> readFileTail(const std::filesystem::path &path,
                                                 std::size_t maximumBytes);

// Raises this process's soft limit on open descriptors to its hard limit
// (or, when that is unlimited, to the most the kernel allows), and gives
// the soft limit now in force. Every controller connection, child pipe and
// watched file takes a descriptor, and the usual soft limit of 1,024 is far
// below what the hard limit allows.
core::Expected<std::uint64_t, FileError> raiseOpenFileLimit();

// Keeps a document that its reader refused for the user to inspect, where
// the next write cannot destroy it: renames it, beside itself, to its name
// with ".unreadable-" and the seconds since 1970 appended. Gives the new
// path, or none when it could not be renamed.
std::optional<std::filesystem::path> setUnreadableFileAside(const std::filesystem::path &path);

// Creates `path` and its missing parents; `path` itself gets `mode`.
core::Expected<void, FileError> createDirectories(const std::filesystem::path &path,
                                                  mode_t mode = 0755);

// The file a write of `path` replaces: the end of its chain of symbolic
// links (at most 40, as the system allows), which need not exist; `path`
// itself when it is no link.
core::Expected<std::filesystem::path, FileError> resolvedLinkTarget(const std::filesystem::path &path);

// writeFileAtomically for a file that may be a symbolic link (a settings
// file kept among the user's dotfiles): the rename would replace the link
// itself with a plain file, so the link's target is written instead, in
// the target's own folder, and the link stays. An existing target keeps its
// mode; a new one (a dangling link's, or no file yet) gets `mode`.
core::Expected<void, FileError> writeFileAtomicallyThroughLinks(const std::filesystem::path &path,
                                                                std::string_view bytes,
                                                                mode_t mode = 0644);

// Creates `path` and every missing parent for files of this user alone:
// each folder it creates gets mode 0700 (as the umask allows), and one that
// exists keeps its mode. Fails when `path`, or a parent, exists and is not
// a folder.
core::Expected<void, FileError> createPrivateDirectories(const std::filesystem::path &path);

} // namespace vesk::platform
