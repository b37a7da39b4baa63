#pragma once

// The applications this desktop offers, from its desktop entries: each
// "applications" folder of the data folders ($XDG_DATA_HOME, then each of
// $XDG_DATA_DIRS) walked with its sub-folders. An entry's desktop-file id is
// its path below the folder with "/" made "-"; the first folder that has an
// id wins, whatever that file says (a hidden user entry hides the system's).
// GIO reads each file: an entry that is not an application, whose TryExec or
// Exec program is not on PATH, or that does not parse, launches nothing.
//
// Pure functions of the files and the values given; safe from any thread,
// and slow (file I/O): run them on a serial queue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/applications/InstalledPackages.h"

namespace vesk::platform {

// Where entries are looked for, and the desktops the session names.
struct DesktopEntrySearch {
  // The "applications" folders, the most important first.
  std::vector<std::filesystem::path> applicationFolders;
  // The data folders themselves (their "icons" folders hold icon themes).
  std::vector<std::filesystem::path> dataFolders;
  // XDG_CURRENT_DESKTOP's names, in order.
  std::vector<std::string> currentDesktops;
  // dpkg's database, for the versions of packaged applications; empty for
  // none.
  std::filesystem::path packageDatabase = dpkgDatabaseFolder;

  // From the environment: $XDG_DATA_HOME (by default ~/.local/share), then
  // $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
  static DesktopEntrySearch fromEnvironment();
};

// One launchable entry.
struct DesktopApplication {
  std::string id;
  std::filesystem::path file;
  // Name in the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  std::string name;
  std::optional<std::string> startupWMClass;
  // The Icon key: a theme icon's name or a file's absolute path.
  std::optional<std::string> icon;
  // The application's own version (desktopEntryVersion).
  std::optional<std::string> version;
  // The entry file's modification time, in whole seconds since 1970.
  std::int64_t modifiedSeconds = 0;
  // Whether a launcher lists it: not NoDisplay, and shown on this desktop by
  // OnlyShowIn and NotShowIn.
  bool listed = true;

  friend bool operator==(const DesktopApplication &, const DesktopApplication &) = default;
};

// An entry file is a few kilobytes; a larger one is not read.
inline constexpr std::size_t maximumDesktopEntryBytes = 1 << 20;
// More entries than any desktop installs; the walk stops there.
inline constexpr std::size_t maximumDesktopEntries = 20000;

// Every launchable entry, by id (sorted), listed or not. Hidden entries and
// those GIO cannot load are left out, and still hide the same id in later
// folders.
std::vector<DesktopApplication> scanDesktopEntries(const DesktopEntrySearch &search);

// The version of the application an entry file stands for: its
// X-AppImage-Version where the entry says it, else the version of the
// installed package that installed the file; none otherwise. (An entry's
// Version key is the entry format's version, not the application's.)
std::optional<std::string> desktopEntryVersion(const std::filesystem::path &file,
                                               const std::filesystem::path &packageDatabase = dpkgDatabaseFolder);

// Whether an entry with these OnlyShowIn and NotShowIn lists is shown on a
// session naming `desktops`: the first desktop that either list names
// decides; with none named, the entry shows unless it has OnlyShowIn.
bool shownOnDesktops(const std::vector<std::string> &onlyShowIn, const std::vector<std::string> &notShowIn,
                     const std::vector<std::string> &desktops);

} // namespace vesk::platform
