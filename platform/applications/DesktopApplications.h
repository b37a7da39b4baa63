#pragma once

// The desktop's applications as the host reads them: the entries
// (DesktopEntries.h) and their icons (DesktopIcons.h), kept in a copy that
// reads answer from at once, from any thread. Reading the folders, rendering
// the icons and starting programs happen on a serial queue of its own.
//
// Launching goes through GIO: the entry's Exec with its field codes, never a
// shell, and GIO_LAUNCHED_DESKTOP_FILE in the child's environment, so the
// window it opens is known by the entry's id. A URL goes to the application
// registered for its scheme (x-scheme-handler/<scheme>, mimeapps.list).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/EventLoop.h"
#include "core/Expected.h"
#include "core/QueueFactory.h"
#include "platform/applications/DesktopEntries.h"
#include "platform/applications/DesktopIcons.h"

namespace vesk::platform {

// What one reading of the entries found: how many a launcher shows, and
// why the rest are not shown.
struct DesktopApplicationsRead {
  // Launchable entries kept, listed or not.
  std::size_t entries = 0;
  // Listed: what the catalogue shows.
  std::size_t shown = 0;
  // Kept but unlisted by NoDisplay.
  std::size_t noDisplay = 0;
  // Kept but unlisted by OnlyShowIn or NotShowIn.
  std::size_t otherDesktops = 0;
  // Left out by Hidden (deleted entries).
  std::size_t hidden = 0;
  // Left out by the bounds (DesktopEntryBounds).
  std::size_t skipped = 0;
  // The skipped entries this reading found that the one before did not
  // skip, at most maximumReportedSkips of them, and how many more there were:
  // a folder of hostile entries must not flood whoever reports them.
  std::vector<SkippedDesktopEntry> newlySkipped = {};
  std::size_t newlySkippedUnreported = 0;
};

inline constexpr std::size_t maximumReportedSkips = 32;

class DesktopApplications {
public:
  struct Options {
    DesktopEntrySearch entries;
    IconThemeSearch icons;
    DesktopEntryBounds bounds;
    // The side the icons are rendered at.
    std::uint32_t iconSide = 64;
    // Set in every launched program's environment (DISPLAY, for one).
    std::vector<std::pair<std::string, std::string>> launchEnvironment;
    // Left out of every launched program's environment: what the host set
    // for itself alone (a session bus address that reaches nothing).
    std::vector<std::string> launchUnset;
    // Called on the queue after each reading of the entries, once the copy
    // holds what it read.
    std::function<void(const DesktopApplicationsRead &read)> onRead;
  };

  // Returns at once: the entries are read on the queue, then their icons,
  // then their packages' versions (indexing dpkg's database reads thousands
  // of files). Until the first reading is done the copy is empty; `onRead`
  // says when it is not. A start waits for nothing a controller needs first:
  // thousands of entries take a while to read. `makeQueue` makes the three
  // queues; the system's refusal of one of their threads is the start's.
  static core::Expected<std::shared_ptr<DesktopApplications>, core::ThreadRefused>
  start(Options options, const core::QueueFactory &makeQueue = core::systemQueues());
  ~DesktopApplications();
  DesktopApplications(const DesktopApplications &) = delete;
  DesktopApplications &operator=(const DesktopApplications &) = delete;

  // Every launchable entry, by id.
  std::vector<DesktopApplication> applications() const;
  // Before the first reading is done, an entry asked for by id is read on
  // its own (findDesktopEntry, on the caller's thread: a few file reads), so
  // that the start finds the entries it names (Cursor's) at once.
  std::optional<DesktopApplication> application(std::string_view id) const;
  std::optional<DesktopApplication> applicationAt(const std::filesystem::path &file) const;
  // The desktop's favourite applications (DesktopFavourites.h) as last
  // read; none where the desktop keeps no such list.
  std::optional<std::vector<std::string>> favourites() const;
  // The icon of the entry at `file`; none before it is rendered, or when it
  // has none that can be.
  std::optional<IconPixels> icon(const std::filesystem::path &file) const;
  // The id of the entry that stands for a window of this class: the one
  // whose StartupWMClass is the class (or the instance), else the one whose
  // id is the class (or the instance) with ".desktop", ignoring ASCII case.
  std::optional<std::string> idForWindowClass(std::string_view instance, std::string_view className) const;

  // Reads everything again on the queue; the copy changes when that is
  // done. `read`, when given, runs on the queue once a reading that began
  // after this call has finished and the copy holds it, with the number of
  // readings so far (the first is 1); calls made before a reading begins
  // share it, so that a burst of them costs one reading, not one each.
  // Rendering the icons follows, on a queue of its own: no launch waits
  // behind it.
  void refresh(std::function<void(std::uint64_t reading)> read = {});
  // Waits until what was queued so far is done. Tests and shutdown only.
  void sync();
  // Gives up the readings under way and every later one (the entries, the
  // icons, the package database): the host is stopping, and they would
  // only take the processor from its stop. What was read stays.
  void stopReading() { stop_.request_stop(); }

  // Starts the program of the entry at `file` on the queue. `done` runs on
  // the queue with the process id GIO reports, none when it started none
  // itself (a D-Bus activated entry), or why it failed. A startup id the
  // host announced goes into the program's environment as the desktop's
  // launchers pass it (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN): the
  // program presents its first window with it, and a running instance it
  // hands the activation to (GApplication) presents its window with it.
  using LaunchCompletion = std::function<void(core::Expected<std::optional<pid_t>, std::string> result)>;
  void launch(const std::filesystem::path &file, LaunchCompletion done,
              std::optional<std::string> startupId = std::nullopt);

  // Finds the application registered for the URL's scheme at once and
  // starts it with the URL on the queue. The error says what is missing.
  // GIO's reading of the folders and lists behind the look-up is done on the
  // queue by each scan, so the look-up itself is in memory unless they
  // changed since.
  core::Expected<void, std::string> openURL(std::string_view url);
  // What openURL would refuse the URL with; none when an application takes it.
  std::optional<std::string> handlerRefusal(std::string_view url) const;

private:
  explicit DesktopApplications(Options options);
  void scan(const DesktopEntrySearch &search);
  // Queues one rendering of the icons, unless one is queued already.
  void queueIcons();
  void renderIcons();
  DesktopApplicationsRead summary(const DesktopEntryScan &scanned);

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<DesktopApplication> applications_;
  // Whether a reading of the entries has been published, and how many.
  bool read_ = false;
  std::uint64_t readings_ = 0;
  // A refresh queued and not begun, and who waits for it.
  bool rescanQueued_ = false;
  std::vector<std::function<void(std::uint64_t reading)>> rescanWaiters_;
  bool iconsQueued_ = false;
  std::optional<std::vector<std::string>> favourites_;
  std::map<std::filesystem::path, IconPixels> icons_;
  // The files the last reading skipped, to report each once (queue only).
  std::set<std::filesystem::path> skippedFiles_;
  // Asked when this goes: a reading under way gives up between files, so
  // that joining the queues below waits for no whole reading.
  std::stop_source stop_;
  // Renders the icons: thousands of entries take a while, and a launch on
  // queue_ must not wait behind them. First, so that it is joined last,
  // after queue_, which posts to it.
  std::unique_ptr<core::SerialQueue> iconQueue_;
  std::unique_ptr<core::SerialQueue> queue_;
  // Reads the package database the first time (seconds on a large system),
  // so that opening and icons on queue_ do not wait behind it. Last, so that
  // it is joined first, while queue_, which it posts to, still runs.
  std::unique_ptr<core::SerialQueue> packages_;
};

} // namespace vesk::platform
