#include "adapters/StoragePathGuard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>

namespace vesk::adapters {

namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string>;

// Links followed while resolving, as the system allows.
constexpr int maximumLinkHops = 40;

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

class RootGuard {
public:
  explicit RootGuard(const ProtectedRoots &protectedRoots) {
    for (const auto &root : protectedRoots.roots)
      addForms(root, roots_);
    for (const auto &folder : protectedRoots.readable)
      addForms(folder, readable_);
  }

  bool refuses(const fs::path &path) const {
    const Components parts = componentsOf(path);
    auto inside = [&parts](const Components &folder) { return isWithin(parts, folder); };
    return std::any_of(roots_.begin(), roots_.end(), inside) &&
           std::none_of(readable_.begin(), readable_.end(), inside);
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

  std::vector<Components> roots_;
  std::vector<Components> readable_;
};

// The names to walk, as written: ".." is applied only once the links before
// it are followed.
std::deque<std::string> namesOf(const fs::path &path) {
  std::deque<std::string> names;
  for (const auto &part : path.relative_path())
    names.push_back(part.string());
  return names;
}

} // namespace

fs::path ProtectedRoots::hostProcessFolder() {
  std::error_code error;
  fs::path resolved = fs::canonical("/proc/self", error);
  return error ? fs::path("/proc") / std::to_string(::getpid()) : resolved;
}

automation::AutomationResult<fs::path> guardedStoragePath(std::string_view path, const ProtectedRoots &protectedRoots) {
  std::error_code error;
  fs::path given = path.empty() ? fs::path() : fs::absolute(fs::path(path), error);
  if (error || given.empty())
    return fs::path(path);
  const RootGuard guard(protectedRoots);
  auto refused = [] {
    return automation::automationFailure(automation::AutomationFailure::permissionDenied,
                                         std::string(protectedFileText));
  };

  std::deque<std::string> pending = namesOf(given);
  fs::path current = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".")
      continue;
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || hops > maximumLinkHops) {
      // It does not resolve: what it names, as far as it resolved, is
      // checked, and the reader reports the rest.
      for (const auto &rest : pending)
        next /= rest;
      if (guard.refuses(next))
        return refused();
      return given;
    }
    if (!S_ISLNK(info.st_mode)) {
      current = std::move(next);
      continue;
    }
    // The link itself first: "/proc/self/fd/3" names a descriptor of the
    // host whose target may not resolve at all.
    if (guard.refuses(next))
      return refused();
    ++hops;
    fs::path target = fs::read_symlink(next, error);
    if (error)
      return given;
    if (target.is_absolute())
      current = "/";
    std::deque<std::string> names = namesOf(target);
    pending.insert(pending.begin(), names.begin(), names.end());
  }
  if (guard.refuses(current))
    return refused();
  return current;
}

} // namespace vesk::adapters
