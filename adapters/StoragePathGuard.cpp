#include "adapters/StoragePathGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace vesk::adapters {

namespace {

namespace fs = std::filesystem;

using automation::CheckedFile;
using platform::UniqueFd;
using Components = std::vector<std::string>;

// Links followed while resolving, as the system allows.
constexpr int maximumLinkHops = 40;
// Folders held open at once while walking, one per level. Real paths are
// some tens deep; an adapter can nest folders deeper than that, and each
// level costs the host a descriptor until the request ends.
constexpr std::size_t maximumWalkDepth = 256;

bool isDecimalName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path's names, normalised, without the root: compared whole, so
// "/home/me/cred" never counts as inside "/home/me/credentials".
Components componentsOf(const fs::path &path) {
  Components parts;
  for (const auto &part : path.lexically_normal()) {
    std::string text = part.string();
    if (text.empty() || text == "/")
      continue;
    parts.push_back(std::move(text));
  }
  // "/proc/<thread id>" of one of the host's own threads is the host's
  // process folder under another name.
  if (parts.size() >= 2 && parts[0] == "proc" && isDecimalName(parts[1])) {
    const std::string process = std::to_string(::getpid());
    std::error_code error;
    if (parts[1] != process && fs::exists(fs::path("/proc/self/task") / parts[1], error))
      parts[1] = process;
  }
  return parts;
}

bool isWithin(const Components &path, const Components &folder) {
  return path.size() >= folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// A file system object as opened: what a link, a rename or a second name
// cannot disguise.
using Identity = std::pair<dev_t, ino_t>;

Identity identityOf(const struct stat &info) { return {info.st_dev, info.st_ino}; }

class RootGuard {
public:
  explicit RootGuard(const ProtectedRoots &protectedRoots) {
    for (const auto &root : protectedRoots.roots) {
      addForms(root, roots_);
      addIdentities(root, rootIdentities_, &protectedFiles_);
    }
    for (const auto &folder : protectedRoots.readable) {
      addForms(folder, readable_);
      addIdentities(folder, readableIdentities_, nullptr);
    }
  }

  // By the path's components.
  bool refuses(const fs::path &path) const {
    const Components parts = componentsOf(path);
    auto inside = [&parts](const Components &folder) { return isWithin(parts, folder); };
    return std::any_of(roots_.begin(), roots_.end(), inside) &&
           std::none_of(readable_.begin(), readable_.end(), inside);
  }

  // Whether what lies below a folder of this identity is protected, given
  // whether what lies below its parent is: a readable folder clears it, a
  // root sets it.
  bool protectsBelow(const Identity &folder, bool aboveProtected) const {
    if (readableIdentities_.contains(folder))
      return false;
    return aboveProtected || rootIdentities_.contains(folder);
  }

  // A root or one of the files directly in one, however it was reached;
  // and a regular file with a second name, which might be one.
  bool refusesFile(const struct stat &info) const {
    const Identity identity = identityOf(info);
    if (rootIdentities_.contains(identity) || protectedFiles_.contains(identity))
      return true;
    return S_ISREG(info.st_mode) && info.st_nlink > 1;
  }

private:
  // A folder as given and as it resolves, so that a link to it or through
  // it is recognised.
  static void addForms(const fs::path &folder, std::vector<Components> &into) {
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (!error)
      into.push_back(componentsOf(absolute));
    fs::path resolved = fs::canonical(folder, error);
    if (!error)
      into.push_back(componentsOf(resolved));
  }

  // The folder's own identity, and with `files` those of the regular files
  // directly in it (the credentials, the approvals, the settings). A
  // process folder's files are reached only through it.
  static void addIdentities(const fs::path &folder, std::set<Identity> &into, std::set<Identity> *files) {
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0)
      return;
    into.insert(identityOf(info));
    struct statfs system {};
    if (!files || ::fstatfs(opened.get(), &system) != 0 || system.f_type == PROC_SUPER_MAGIC)
      return;
    DIR *listing = ::fdopendir(opened.get());
    if (!listing)
      return;
    opened.release();
    while (const dirent *entry = ::readdir(listing)) {
      struct stat file {};
      if (::fstatat(::dirfd(listing), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode))
        files->insert(identityOf(file));
    }
    ::closedir(listing);
  }

  std::vector<Components> roots_;
  std::vector<Components> readable_;
  std::set<Identity> rootIdentities_;
  std::set<Identity> readableIdentities_;
  std::set<Identity> protectedFiles_;
};

// The names to walk, as written: ".." is applied only once the links before
// it are followed.
std::deque<std::string> namesOf(const fs::path &path) {
  std::deque<std::string> names;
  for (const auto &part : path.relative_path())
    names.push_back(part.string());
  return names;
}

// One folder (or, last, the file) on the walk, held open.
struct Step {
  UniqueFd held;
  fs::path path;    // as walked, links replaced by what they name
  std::string name; // in the step before
  bool protectsBelow = false;
  struct stat info {};
};

automation::AutomationError refusal() {
  return automation::AutomationError(automation::AutomationFailure::permissionDenied, std::string(protectedFileText));
}

} // namespace

fs::path ProtectedRoots::hostProcessFolder() {
  std::error_code error;
  fs::path resolved = fs::canonical("/proc/self", error);
  return error ? fs::path("/proc") / std::to_string(::getpid()) : resolved;
}

automation::AutomationResult<CheckedFile> openGuardedStorageFile(std::string_view path,
                                                                 const ProtectedRoots &protectedRoots) {
  std::error_code error;
  fs::path given = path.empty() ? fs::path() : fs::absolute(fs::path(path), error);
  if (error || given.empty()) {
    CheckedFile missing;
    missing.path = fs::path(path);
    missing.missing = ENOENT;
    return missing;
  }
  auto guard = std::make_shared<const RootGuard>(protectedRoots);
  auto refused = [] { return core::Unexpected(refusal()); };
  auto missingFile = [&given](int number) {
    CheckedFile missing;
    missing.path = given;
    missing.missing = number;
    return missing;
  };

  std::vector<Step> walked;
  walked.push_back(Step{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", {}, false, {}});
  if (!walked.back().held.valid() || ::fstat(walked.back().held.get(), &walked.back().info) != 0)
    return core::Unexpected(automation::systemFailure(errno, "/"));
  std::deque<std::string> pending = namesOf(given);
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".")
      continue;
    if (name == "..") {
      if (walked.size() > 1)
        walked.pop_back();
      continue;
    }
    const Step &at = walked.back();
    fs::path next = at.path / name;
    // One name, never through a link: what is opened is what the folder
    // held open names now, and a link comes back as itself.
    UniqueFd held(::openat(at.held.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (held.valid() && ::fstat(held.get(), &info) != 0)
      return core::Unexpected(automation::systemFailure(errno, next.string()));
    if (!held.valid() || walked.size() > maximumWalkDepth) {
      // It does not resolve: what it names, as far as it resolved, is
      // checked, and the reader reports the rest.
      const int number = held.valid() ? ENAMETOOLONG : errno;
      for (const auto &rest : pending)
        next /= rest;
      if (at.protectsBelow || guard->refuses(next))
        return refused();
      return missingFile(number);
    }
    if (S_ISLNK(info.st_mode)) {
      // The link itself first: reading it reads a root's contents.
      if (at.protectsBelow || guard->refuses(next))
        return refused();
      if (++hops > maximumLinkHops)
        return missingFile(ELOOP);
      char target[PATH_MAX];
      ssize_t length = ::readlinkat(held.get(), "", target, sizeof target);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        return missingFile(length < 0 ? errno : ENAMETOOLONG);
      fs::path followed(std::string(target, static_cast<std::size_t>(length)));
      if (followed.is_absolute())
        walked.resize(1);
      std::deque<std::string> names = namesOf(followed);
      pending.insert(pending.begin(), names.begin(), names.end());
      continue;
    }
    const bool protectsBelow =
        S_ISDIR(info.st_mode) ? guard->protectsBelow(identityOf(info), at.protectsBelow) : at.protectsBelow;
    walked.push_back(Step{std::move(held), std::move(next), std::move(name), protectsBelow, info});
  }

  Step &last = walked.back();
  // A file is protected as its folder is; a folder as its own identity
  // and its parent say.
  if (last.protectsBelow || guard->refuses(last.path) || guard->refusesFile(last.info))
    return refused();
  CheckedFile checked;
  checked.path = last.path;
  checked.name = last.name;
  checked.file = std::move(last.held);
  if (walked.size() > 1)
    checked.folder = std::move(walked[walked.size() - 2].held);
  checked.admitsCompanion = [guard](const struct stat &opened) -> automation::AutomationResult<void> {
    if (guard->refusesFile(opened))
      return core::Unexpected(refusal());
    return {};
  };
  return checked;
}

} // namespace vesk::adapters
