/*
 * Reads files under a size limit, replaces them atomically, and prepares the folders and the
 * descriptor limit they need. Reads go through openRegularFile, which checks type and size on the
 * open descriptor, and then readRange. Writes go to a temporary file that is renamed over the
 * target, after resolvedLinkTarget has found the end of a link chain when the caller asks for
 * that. The temporary names tie writeFileAtomically to isTemporaryNameFor, by which leftovers are
 * found and removed. Failures of system calls mostly travel as a FileError carrying errno.
 */
#include "platform/files/Files.h"
#include "platform/files/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <utility>

namespace vesk::platform {

namespace {

// Only ENOENT becomes notFound; a refusal such as EACCES is an ioFailure, told apart by the number
// kept in the error. The number is a parameter so that callers can save errno before a cleanup
// call overwrites it.
FileError systemError(int number, const std::filesystem::path &path) {
  return FileError(number == ENOENT ? FileFailure::notFound : FileFailure::ioFailure,
                   path.string() + ": " + core::systemErrorText(number), number);
}

// On failure errno is still that of the failed write, and the caller reports it. Part of the bytes
// may have been written by then.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A write may take less than it was given: if 4 of 10 bytes went out, the next round offers
    // the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

core::Expected<std::string, FileError> readRange(int fd, off_t offset, std::size_t length,
                                                 const std::filesystem::path &path) {
  // Allocates the full length before reading, so callers must bound it first; both readers below
  // do so with maximumBytes.
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // Continues after what has arrived: for offset 100 and length 50, a first read of 20 bytes is
    // followed by one for 30 bytes at 120.
    ssize_t got = ::pread(fd, bytes.data() + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return core::Unexpected(systemError(errno, path));
    }
    if (got == 0)
      break; // the file shrank while we read it
    done += static_cast<std::size_t>(got);
  }
  // Cuts off the zero filling after an early end, so padding is not returned as content.
  bytes.resize(done);
  return bytes;
}

} // namespace

std::string_view describe(FileFailure failure) {
  switch (failure) {
  case FileFailure::notFound:
    return "The file does not exist";
  case FileFailure::tooLarge:
    return "The file is too large";
  case FileFailure::notPrivate:
    return "The folder is not private to this user";
  case FileFailure::ioFailure:
    return "The file could not be read or written";
  case FileFailure::notRegularFile:
    return "The file is not a regular file";
  }
  // Reached only by a value outside the enumeration. With no default label in the switch, a
  // compiler can warn when a new failure lacks its text.
  return "The file could not be read or written";
}

core::Expected<void, FileError> writeFileAtomically(const std::filesystem::path &path,
                                                    std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Named so that isTemporaryNameFor knows it: removeStaleTemporaryFiles
  // clears what a killed process left.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X characters inside the string itself, so the unlink and the rename
  // below use the name really created.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return core::Unexpected(systemError(errno, path));
  auto abandon = [&](int number) {
    ::unlink(temporary.c_str());
    return core::Unexpected(systemError(number, path));
  };
  // The mode is set on the descriptor, so the umask does not reduce it. The sync must come before
  // the rename, or a crash could leave the new name on a file whose bytes never reached the disk.
  if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
    return abandon(errno);
  // Closed by hand because close can report a write error that came late. The descriptor is
  // released first so that it is not closed a second time.
  if (::close(fd.release()) != 0)
    return abandon(errno);
  // Readers of the path see either the old file or the new one. If the rename fails, the old file
  // is untouched and the temporary one is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return abandon(errno);
  return {};
}

bool isTemporaryNameFor(const std::filesystem::path &path, std::string_view name) {
  // mkostemp's six characters; keep in step with writeFileAtomically.
  constexpr std::size_t uniqueLength = 6;
  // For a path ending in keys.json the prefix is ".keys.json.", 11 characters, so only names of
  // exactly 17 can match, such as ".keys.json.aB3x9Z".
  std::string prefix = "." + path.filename().string() + ".";
  if (name.size() != prefix.size() + uniqueLength || !name.starts_with(prefix))
    return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// The temporary file of a write still under way matches as well; removing it would make that
// write's rename fail, hence no writer may be active.
core::Expected<std::size_t, FileError> removeStaleTemporaryFiles(const std::filesystem::path &path) {
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Every step goes through the folder's descriptor and never follows a
  // link: a planted link must not make us remove or touch anything else.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::size_t{0};
    return core::Unexpected(systemError(errno, folder));
  }
  // On success the listing owns the descriptor and closedir closes it; only on failure must it be
  // closed here, with errno saved beforehand.
  DIR *listing = ::fdopendir(fd);
  if (!listing) {
    int number = errno;
    ::close(fd);
    return core::Unexpected(systemError(number, folder));
  }
  std::size_t removed = 0;
  uid_t user = ::geteuid();
  while (const dirent *entry = ::readdir(listing)) {
    if (!isTemporaryNameFor(path, entry->d_name))
      continue;
    struct stat info {};
    // An entry that vanished since it was listed is skipped, not reported. Because links are not
    // followed, a symbolic link shows its own type and fails the regular file test below.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != user)
      continue;
    // A file that cannot be removed is left out of the count and does not stop the loop.
    if (::unlinkat(fd, entry->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(listing);
  return removed;
}

// Opens a regular file for reading and gives its descriptor and size.
static core::Expected<std::pair<std::unique_ptr<UniqueFd>, std::size_t>, FileError>
openRegularFile(const std::filesystem::path &path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; for a regular
  // file the flag changes nothing.
  auto fd = std::make_unique<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->get() < 0)
    return core::Unexpected(systemError(errno, path));
  struct stat info {};
  // Asks the descriptor, not the path, so type and size belong to the file that was opened even if
  // the path is renamed over meanwhile.
  if (::fstat(fd->get(), &info) != 0)
    return core::Unexpected(systemError(errno, path));
  if (!S_ISREG(info.st_mode))
    return core::Unexpected(FileError(FileFailure::notRegularFile, path.string() + ": not a regular file"));
  return std::make_pair(std::move(fd), static_cast<std::size_t>(info.st_size));
}

core::Expected<std::string, FileError> readFile(const std::filesystem::path &path,
                                                std::size_t maximumBytes) {
  auto file = openRegularFile(path);
  if (!file)
    return core::Unexpected(std::move(file).error());
  auto &[fd, size] = *file;
  // Checked before anything is allocated. A file of exactly maximumBytes is accepted.
  if (size > maximumBytes)
    return core::Unexpected(FileError(FileFailure::tooLarge, path.string()));
  // Reads no further than the size seen at opening, so bytes appended since are left out, and a
  // file that reports size 0, as many proc files do, gives an empty string.
  return readRange(fd->get(), 0, size, path);
}

core::Expected<FileTail, FileError> readFileTail(const std::filesystem::path &path,
                                                 std::size_t maximumBytes) {
  auto file = openRegularFile(path);
  if (!file)
    return core::Unexpected(std::move(file).error());
  auto &[fd, size] = *file;
  // With a limit of 30, a file of 100 bytes is read from offset 70 and marked as starting inside
  // the file; one of 20 is read whole and not marked. The cut goes by bytes and may fall within a
  // line or a character.
  std::size_t length = size < maximumBytes ? size : maximumBytes;
  auto bytes = readRange(fd->get(), static_cast<off_t>(size - length), length, path);
  if (!bytes)
    return core::Unexpected(std::move(bytes).error());
  return FileTail{std::move(*bytes), length < size};
}

core::Expected<std::uint64_t, FileError> raiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return core::Unexpected(FileError(FileFailure::ioFailure, "RLIMIT_NOFILE: " + core::systemErrorText(errno), errno));
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // Linux refuses a soft limit above fs.nr_open (a proc file, which
    // reports no size, so it is read as a stream).
    unsigned long long most = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> most;
    wanted = static_cast<rlim_t>(most);
    // If the number could not be read, most is still 0, and the present limit is reported
    // unchanged.
    if (wanted == 0)
      return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted)
    return static_cast<std::uint64_t>(limit.rlim_cur);
  // Only the soft limit changes; the hard one is passed back as it was, so raising up to it needs
  // no privilege.
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return core::Unexpected(FileError(FileFailure::ioFailure, "RLIMIT_NOFILE: " + core::systemErrorText(errno), errno));
  return static_cast<std::uint64_t>(wanted);
}

std::optional<std::filesystem::path> setUnreadableFileAside(const std::filesystem::path &path) {
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::filesystem::path aside = path;
  // Appends to the file name without a separator, so notes.json becomes
  // notes.json.unreadable-1700000000 in the same folder.
  aside += ".unreadable-" + std::to_string(stamp);
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  if (error)
    return std::nullopt;
  return aside;
}

core::Expected<void, FileError> createDirectories(const std::filesystem::path &path, mode_t mode) {
  // create_directories returns false for a folder that already exists as well as on failure; only
  // this error code tells the two apart.
  std::error_code error;
  // A parent that cannot be made is the cause to name (a read-only file
  // system), not the ENOENT of the folder below it.
  if (!path.parent_path().empty() && path.parent_path() != path &&
      !std::filesystem::create_directories(path.parent_path(), error) && error)
    return core::Unexpected(systemError(error.value(), path.parent_path()));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return core::Unexpected(systemError(errno, path));
  // EEXIST above may also mean a plain file of that name, so the type is checked. stat follows
  // links, so a link to a folder is accepted.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return core::Unexpected(systemError(errno, path));
  if (!S_ISDIR(info.st_mode))
    return core::Unexpected(FileError(FileFailure::ioFailure, path.string() + ": not a folder"));
  return {};
}

core::Expected<std::filesystem::path, FileError> resolvedLinkTarget(const std::filesystem::path &path) {
  // As the system follows a link chain, with its bound on the chain.
  constexpr int maximumLinks = 40;
  auto failed = [](const std::filesystem::path &at, const std::error_code &error) {
    return core::Unexpected(FileError(FileFailure::ioFailure, at.string() + ": " + error.message(), error.value()));
  };
  std::filesystem::path current = path;
  // The bound is inclusive: after 40 links the last round can still find the file they lead to,
  // while a 41st link, or a loop, ends in ELOOP.
  for (int hop = 0; hop <= maximumLinks; ++hop) {
    std::error_code error;
    if (!std::filesystem::is_symlink(current, error)) {
      // A missing file ends the chain without error: it is the target of a dangling link or a file
      // not yet written.
      if (error && error != std::errc::no_such_file_or_directory)
        return failed(current, error);
      return current;
    }
    auto target = std::filesystem::read_symlink(current, error);
    if (error)
      return failed(current, error);
    // A relative target counts from the folder of its link, not the working directory:
    // /home/u/conf pointing to dots/conf leads to /home/u/dots/conf.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return core::Unexpected(FileError(FileFailure::ioFailure, path.string() + ": " + core::systemErrorText(ELOOP), ELOOP));
}

core::Expected<void, FileError> writeFileAtomicallyThroughLinks(const std::filesystem::path &path,
                                                                std::string_view bytes, mode_t mode) {
  auto target = resolvedLinkTarget(path);
  if (!target)
    return core::Unexpected(std::move(target).error());
  struct stat info {};
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600. When stat
  // fails, the caller's mode stands.
  if (::stat(target->c_str(), &info) == 0)
    mode = info.st_mode & 07777;
  return writeFileAtomically(*target, bytes, mode);
}

core::Expected<void, FileError> createPrivateDirectories(const std::filesystem::path &path) {
  std::filesystem::path partial;
  // Grows the path one component at a time: /a/b is tried as /, /a and /a/b. Those that exist
  // answer EEXIST and are passed over.
  for (const auto &component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return core::Unexpected(systemError(errno, partial));
  }
  // EEXIST does not say what exists, so the last component could still be a plain file; this check
  // catches it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return core::Unexpected(systemError(errno, path));
  if (!S_ISDIR(info.st_mode))
    return core::Unexpected(FileError(FileFailure::ioFailure, path.string() + ": not a folder", ENOTDIR));
  return {};
}

} // namespace vesk::platform
