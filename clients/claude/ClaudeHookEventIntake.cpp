#include "clients/claude/ClaudeHookEventIntake.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clients/claude/ClaudeHookRegistration.h"
#include "core/JsonCoding.h"

namespace vesk::clients {

namespace {

// One event file: its bytes, none when it is not a regular file of at most
// maximumClaudeHookEventBytes or cannot be read, or `later` when it is
// larger than `room`.
struct EventFileRead {
  std::optional<std::string> bytes;
  bool later = false;
};

EventFileRead readEventFile(int folder, const std::string &name, std::size_t room) {
  // O_NOFOLLOW: a link is never read through; O_NONBLOCK: a FIFO never
  // blocks the open (it is then refused as no regular file).
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return {};
  EventFileRead result;
  std::optional<std::string> &bytes = result.bytes;
  struct stat info {};
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) <= maximumClaudeHookEventBytes;
  if (usable && static_cast<std::uint64_t>(info.st_size) > room) {
    result.later = true;
  } else if (usable) {
    // One byte more than its size, to see a file that grew since fstat.
    std::string read(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    bool failed = false;
    while (done < read.size()) {
      ssize_t got = ::read(fd, read.data() + done, read.size() - done);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0)
        break;
      done += static_cast<std::size_t>(got);
    }
    if (!failed && done <= static_cast<std::size_t>(info.st_size)) {
      read.resize(done);
      bytes = std::move(read);
    }
  }
  ::close(fd);
  return result;
}

bool isStaleTemporary(std::string_view name, const struct stat &info, core::Date now) {
  if (!name.starts_with(".event."))
    return false;
  double modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return modified < core::secondsSince1970(now) - static_cast<double>(staleClaudeHookTemporaryAge.count());
}

} // namespace

bool claudeHookEventFileOrder(const ClaudeHookEventFile &a, const ClaudeHookEventFile &b) {
  if (a.modified != b.modified)
    return a.modified < b.modified; // none sorts before any time
  return a.name < b.name;           // char_traits compares bytes as unsigned
}

bool isClaudeHookEventFileName(std::string_view name) {
  return !name.starts_with('.') && name.ends_with(".json");
}

ClaudeHookResult<std::size_t> takeClaudeHookEvents(const std::filesystem::path &folder, core::Date now,
                                                   const std::function<void(const json::Value &)> &apply) {
  if (auto checked = checkClaudeHookEventFolder(folder); !checked)
    return core::Unexpected(std::move(checked).error());
  // Every step below goes through this descriptor, so a folder swapped in
  // after the check is never read.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return core::Unexpected(ClaudeHookError(ClaudeHookFailure::eventFolderUnavailable,
                                            folder.string() + ": " + core::systemErrorText(errno), errno));
  DIR *listing = ::fdopendir(fd);
  if (!listing) {
    int number = errno;
    ::close(fd);
    return core::Unexpected(ClaudeHookError(ClaudeHookFailure::eventFolderUnavailable,
                                            folder.string() + ": " + core::systemErrorText(number), number));
  }
  // Only the oldest files of a pass are kept while listing (a heap whose
  // top is the newest of them), so a folder of a million files costs no
  // more memory than one pass takes.
  std::vector<ClaudeHookEventFile> files;
  auto keep = [&files](ClaudeHookEventFile file) {
    files.push_back(std::move(file));
    std::push_heap(files.begin(), files.end(), claudeHookEventFileOrder);
    if (files.size() > maximumClaudeHookEventsPerPass) {
      std::pop_heap(files.begin(), files.end(), claudeHookEventFileOrder);
      files.pop_back();
    }
  };
  while (const dirent *entry = ::readdir(listing)) {
    std::string name(entry->d_name);
    struct stat info {};
    bool known = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && isStaleTemporary(name, info, now) && !S_ISDIR(info.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (!isClaudeHookEventFileName(name))
      continue;
    ClaudeHookEventFile file{std::move(name), std::nullopt};
    if (known)
      file.modified = std::make_pair(static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                     static_cast<std::int64_t>(info.st_mtim.tv_nsec));
    keep(std::move(file));
  }
  std::sort_heap(files.begin(), files.end(), claudeHookEventFileOrder);

  std::size_t applied = 0;
  std::size_t taken = 0;
  for (const auto &file : files) {
    // An event may be 1 MiB, a pass 4 MiB: the first file always fits.
    std::size_t room = maximumClaudeHookEventBytesPerPass - taken;
    auto read = readEventFile(fd, file.name, room);
    if (read.later)
      break; // this one and the newer ones wait for the next pass
    if (read.bytes) {
      taken += read.bytes->size();
      if (auto event = json::parse(*read.bytes); event && event->is_object()) {
        apply(*event);
        ++applied;
      }
    }
    // Used or not, an event file is taken once; a folder named like one
    // cannot be unlinked and stays.
    ::unlinkat(fd, file.name.c_str(), 0);
  }
  ::closedir(listing);
  return applied;
}

} // namespace vesk::clients
