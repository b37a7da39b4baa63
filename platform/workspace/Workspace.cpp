/*
 * Holds the parts of the workspace interface that need no particular desktop. One walks folders
 * for application bundles, others build front readings, and a pair turns X window numbers into
 * keys and back. They keep no state between calls.
 */
#include "platform/workspace/Workspace.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace vesk::platform {

namespace {

bool isHiddenName(const std::filesystem::path &path) {
  auto name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

} // namespace

// Walks depth first with its own stack of iterators instead of recursion. The root is entered as
// given: neither its name nor its being a link is checked.
void forEachApplicationBundleURL(const std::filesystem::path &root,
                                 const std::function<void(const std::filesystem::path &)> &visit) {
  // One open folder per level, the deepest last.
  std::vector<std::filesystem::directory_iterator> folders;
  auto enter = [&folders](const std::filesystem::path &folder) {
    std::error_code opened;
    std::filesystem::directory_iterator entries(folder, opened);
    if (!opened)
      folders.push_back(std::move(entries));
  };
  enter(root);
  while (!folders.empty()) {
    auto &entries = folders.back();
    if (entries == std::filesystem::directory_iterator()) {
      folders.pop_back();
      continue;
    }
    const std::filesystem::path path = entries->path();
    std::error_code typeError;
    // symlink_status does not follow links, so a link to a folder is not entered and cannot lead
    // the walk in a circle.
    const bool isFolder = entries->symlink_status(typeError).type() == std::filesystem::file_type::directory;
    // Moved on before the entry is looked at, since entering a folder adds
    // to `folders`; an error ends only this folder.
    std::error_code error;
    // Pushing to `folders` may move its elements and leave `entries` dangling, so it is not used
    // after this step; `path` is a copy.
    entries.increment(error);
    if (error)
      folders.pop_back();
    if (isHiddenName(path))
      continue;
    // Tested before isFolder, which keeps the walk out of bundles. A plain file or link with this
    // extension is visited too.
    if (path.extension() == ".app")
      visit(path);
    else if (isFolder)
      enter(path);
  }
}

FrontReading FrontReading::windowOf(std::optional<RunningApplication> application, std::string window,
                                    std::uint64_t keySeries) {
  FrontReading reading;
  reading.kind = Kind::window;
  reading.application = std::move(application);
  reading.window = std::move(window);
  reading.keySeries = keySeries;
  return reading;
}

namespace {
constexpr std::string_view x11WindowKeyPrefix = "X window 0x";
} // namespace

std::string x11WindowKey(std::uint32_t window) {
  char key[32];
  std::snprintf(key, sizeof key, "X window 0x%x", static_cast<unsigned>(window));
  return key;
}

// Reads back what x11WindowKey writes: "X window 0x1a" gives 26.
std::optional<std::uint32_t> x11WindowOfKey(std::string_view key) {
  if (!key.starts_with(x11WindowKeyPrefix))
    return std::nullopt;
  const auto digits = key.substr(x11WindowKeyPrefix.size());
  std::uint32_t window = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), window, 16);
  // The digits must be used up to the end, so "X window 0x1az" names no window, nor does a number
  // over 32 bits. Zero is refused as well.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || window == 0)
    return std::nullopt;
  return window;
}

FrontReading FrontReading::cannotBeToldFor(std::string why) {
  FrontReading reading;
  reading.kind = Kind::cannotBeTold;
  reading.why = std::move(why);
  return reading;
}

std::string_view describe(WorkspaceFailure failure) {
  switch (failure) {
  case WorkspaceFailure::openFailed:
    return "The application could not be opened";
  }
  return "The workspace failed";
}

} // namespace vesk::platform
