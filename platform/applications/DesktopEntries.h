#pragma once

// The applications this desktop offers, from its desktop entries: each
// "applications" folder of the data folders ($XDG_DATA_HOME, then each of
// $XDG_DATA_DIRS) walked with its sub-folders. An entry's desktop-file id is
// its path below the folder with "/" made "-"; the first folder that has an
// id wins, whatever that file says (a hidden user entry hides the system's).
// Each file is read by the host itself (a regular file, bounded) into a key
// file, which GIO makes the application from: an entry that is not an
// application, whose TryExec or Exec program is not on PATH, or that does
// not parse, launches nothing. GIO's own reading by file name would consult
// its index of every applications folder, which follows folder links (a
// link loop costs it minutes), so it is kept for launching.
//
// Any program of the user can write entries, so what the host keeps of them
// is bounded: each kept text field has a limit and must be UTF-8, else the
// entry is skipped and says why; the catalogue as a whole is bounded too.
//
// Pure functions of the files and the values given; safe from any thread,
// and slow (file I/O): run them on a serial queue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
  // Asked to stop (the catalogue's owner goes): a reading gives up between
  // files, and what it gives then is not the whole catalogue.
  std::stop_token stop;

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
  // Whether OnlyShowIn and NotShowIn show it on this desktop (an unlisted
  // entry that is shown here is NoDisplay).
  bool forThisDesktop = true;

  friend bool operator==(const DesktopApplication &, const DesktopApplication &) = default;
};

// An entry file is a few kilobytes; a larger one is not read.
inline constexpr std::size_t maximumDesktopEntryBytes = 1 << 20;
// More entries than any desktop installs; the walk stops there.
inline constexpr std::size_t maximumDesktopEntries = 20000;

// The most a kept field may hold, in bytes. Real names are a few words and
// the catalogue is copied for every reading of it (the controller's
// snapshot, the window), so one entry must not cost megabytes: 300 entries
// of 1 MiB names once took the host to 2.3 GiB.
struct DesktopEntryBounds {
  // The name in the user's language.
  std::size_t name = 512;
  // The desktop-file id, from the path: a file name's own limit.
  std::size_t id = 255;
  // StartupWMClass: a window class.
  std::size_t windowClass = 256;
  // The Icon key: a theme icon's name or an absolute path.
  std::size_t icon = 1024;
  // The application's version (X-AppImage-Version, or the package's).
  std::size_t version = 128;
  // Every kept field of every entry together, paths included; a real
  // desktop's few hundred entries take some tens of kilobytes.
  std::size_t catalogue = 4 << 20;
};

// An entry left out by the bounds, and why ("its name is longer than 512
// bytes").
struct SkippedDesktopEntry {
  std::filesystem::path file;
  std::string reason;
  friend bool operator==(const SkippedDesktopEntry &, const SkippedDesktopEntry &) = default;
};

// One scan: the launchable entries, by id (sorted), listed or not, and what
// was left out. Hidden entries and those GIO cannot load are left out, and
// still hide the same id in later folders.
struct DesktopEntryScan {
  std::vector<DesktopApplication> applications;
  // Entries the bounds left out, in the order they were read.
  std::vector<SkippedDesktopEntry> skipped;
  // Entries left out by Hidden=true (deleted, as the entry format says).
  std::size_t hidden = 0;
};

DesktopEntryScan readDesktopEntries(const DesktopEntrySearch &search, const DesktopEntryBounds &bounds = {});
// The applications of readDesktopEntries alone.
std::vector<DesktopApplication> scanDesktopEntries(const DesktopEntrySearch &search);

// The entry a scan would keep under `id` (the first folder that holds a file
// of that name directly wins, hidden or not), read on its own: for a look-up
// that cannot wait for the whole scan. An id of a sub-folder's entry
// ("kde-sub.desktop") is not found this way.
std::optional<DesktopApplication> findDesktopEntry(const DesktopEntrySearch &search, const std::string &id,
                                                   const DesktopEntryBounds &bounds = {});

// What one entry file's bytes make: the application, or nothing (hidden or
// not launchable: `hidden` tells which), or the reason the bounds skip it.
// The id and file come from the path; nothing is read from the disk but
// the package database for the version. Pure apart from that; the fuzz
// target's entry.
struct DesktopEntryReading {
  std::optional<DesktopApplication> application;
  std::optional<std::string> skipped;
  bool hidden = false;
};
DesktopEntryReading readDesktopEntry(const std::string &id, const std::filesystem::path &file, std::string_view bytes,
                                     const DesktopEntrySearch &search, const DesktopEntryBounds &bounds = {});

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
