/*
 * Finds the home, data and configuration folders from environment variables, through one helper
 * that turns an unset, empty or relative value into an empty path, which callers take as the sign
 * to use their fallback.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

std::filesystem::path absoluteFromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value)
    return {};
  std::filesystem::path path(value);
  // Relative values are invalid by the XDG rules and would depend on the
  // working directory.
  return path.is_absolute() ? path : std::filesystem::path();
}

} // namespace

std::filesystem::path homeDirectory() {
  if (auto home = absoluteFromEnvironment("HOME"); !home.empty())
    return home;
  // An account with no entry, or an entry without a folder, falls through to the root folder.
  if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "/";
}

std::filesystem::path applicationSupportDirectory() {
  if (auto data = absoluteFromEnvironment("XDG_DATA_HOME"); !data.empty())
    return data;
  return homeDirectory() / ".local" / "share";
}

std::filesystem::path configurationDirectory() {
  if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME"); !config.empty())
    return config;
  return homeDirectory() / ".config";
}

} // namespace vesk::platform
