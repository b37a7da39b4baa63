/*
 * Finds the version of the package that installed a file, using one index per database folder
 * built from the status file and the lists under info. A lookup stats the status file first and
 * rebuilds the folder's index only when the stamp differs. The rebuild turns the status text into
 * name-to-version pairs, then walks the lists and keeps the desktop entry paths of the packages
 * among those pairs. The indexes are static behind one mutex, held during a rebuild too, so
 * concurrent lookups wait for it.
 */
#include "platform/applications/InstalledPackages.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "core/Unicode.h"

namespace vesk::platform {

namespace {

// The field's value when `line` is that field ("Name: value"); field names
// are case-insensitive in the format, but dpkg writes them as here.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  // The size test keeps the index of the colon in range, and the colon test stops "Package-Type:
  // x" from passing for "Package".
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':')
    return std::nullopt;
  return core::unicode::trimmedBlanks(line.substr(name.size() + 1));
}

std::optional<std::string> readBounded(const std::filesystem::path &path, std::size_t bound) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // In pieces: the bound is far above a typical list's few kilobytes, and
  // a buffer of the bound for each of a thousand lists cost seconds.
  std::string bytes;
  std::array<char, 64 * 1024> piece;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    bytes.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    // Tested after each piece, so memory passes the bound by at most one piece; a file too large
    // gives none, not a cut text.
    if (bytes.size() > bound)
      return std::nullopt;
  }
  // Reaching the end sets the eof and fail bits, which end the loop normally; only the bad bit
  // means a read error.
  if (in.bad())
    return std::nullopt;
  return bytes;
}

// The default size of -1 matches no real file, so a fresh or abandoned index is always read on the
// next lookup.
struct DatabaseStamp {
  std::int64_t size = -1;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const DatabaseStamp &, const DatabaseStamp &) = default;
};

struct DatabaseIndex {
  DatabaseStamp stamp;
  // Desktop entry file to its package's version.
  std::map<std::string, std::string> entryVersions;
};

DatabaseIndex readDatabase(const std::filesystem::path &database, DatabaseStamp stamp, const std::stop_token &stop) {
  DatabaseIndex index;
  // Set before reading, so a status file that cannot be read leaves an empty index that stands
  // until the stamp changes.
  index.stamp = stamp;
  auto status = readBounded(database / "status", maximumDpkgStatusBytes);
  if (!status)
    return index;
  const auto versions = installedPackageVersions(*status);
  std::error_code error;
  std::filesystem::directory_iterator lists(database / "info", error);
  for (auto last = std::filesystem::directory_iterator(); !error && lists != last; lists.increment(error)) {
    // Given up: an index with no stamp, read again by the next call.
    if (stop.stop_requested())
      return {};
    const std::string name = lists->path().filename().string();
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".list") != 0)
      continue;
    // "libc6:amd64.list" becomes "libc6:amd64", then "libc6", the name the status file's Package
    // field gives.
    std::string package = name.substr(0, name.size() - 5);
    if (auto colon = package.find(':'); colon != std::string::npos)
      package.resize(colon);
    auto version = versions.find(package);
    if (version == versions.end())
      continue;
    auto list = readBounded(lists->path(), maximumDpkgListBytes);
    if (!list)
      continue;
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.size() > 8 && line.substr(line.size() - 8) == ".desktop")
        index.entryVersions.emplace(std::string(line), version->second);
    }
  }
  return index;
}

} // namespace

std::map<std::string, std::string> installedPackageVersions(std::string_view status) {
  std::map<std::string, std::string> versions;
  std::optional<std::string_view> package, state, version;
  // Closes a stanza. The resets keep its fields out of the next one, and with nothing gathered it
  // adds nothing, so repeated blank lines do no harm.
  auto finish = [&] {
    if (package && version && state && *state == "install ok installed" && !package->empty() && !version->empty())
      versions.emplace(std::string(*package), std::string(*version));
    package.reset();
    state.reset();
    version.reset();
  };
  while (true) {
    auto end = status.find('\n');
    auto line = status.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty()) {
      finish();
    } else if (line.front() != ' ' && line.front() != '\t') {
      // Lines starting with a space or tab continue the field above, so they are skipped and their
      // text is never taken for a field.
      if (auto named = field(line, "Package"))
        package = named;
      else if (auto wanted = field(line, "Status"))
        state = wanted;
      else if (auto given = field(line, "Version"))
        version = given;
    }
    if (end == std::string_view::npos)
      break;
    status.remove_prefix(end + 1);
  }
  // The last stanza may end with the text instead of a blank line.
  finish();
  return versions;
}

std::optional<std::string> packageVersionOfFile(const std::filesystem::path &file,
                                                const std::filesystem::path &database, std::stop_token stop) {
  // One index per database folder, shared by every caller in the process.
  static std::mutex mutex;
  static std::map<std::filesystem::path, DatabaseIndex> indexes;
  struct stat status {};
  if (::stat((database / "status").c_str(), &status) != 0)
    return std::nullopt;
  // Taken before the read: if dpkg rewrites the file meanwhile, the stored stamp is the older one
  // and the next lookup reads again.
  const DatabaseStamp stamp{static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
  std::lock_guard lock(mutex);
  auto &index = indexes[database];
  if (!(index.stamp == stamp))
    index = readDatabase(database, stamp, stop);
  // The lists are matched by exact text, so "/usr/share/./a.desktop" is first reduced to
  // "/usr/share/a.desktop"; symbolic links are not resolved.
  auto found = index.entryVersions.find(file.lexically_normal().string());
  if (found == index.entryVersions.end())
    return std::nullopt;
  return found->second;
}

} // namespace vesk::platform
