#pragma once

// An inotify watch whose events are read on a serial queue. The file
// observer and the hook inbox share it. Beside it, the same watches asked
// by a poll, which needs no queue: whether anything in some folders may
// have changed since it last looked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"

namespace vesk::automation {

// What a folder watch reports: entries added, removed or renamed, never
// writes to the entries themselves.
inline constexpr std::uint32_t folderEntryEvents = 0x100 | 0x200 | 0x40 | 0x80;
// What a folder watch adds to hear the folder itself deleted or moved
// away, which an empty folder would otherwise do unnoticed.
inline constexpr std::uint32_t folderSelfEvents = 0x400 | 0x800;
// What a folder watch adds to hear the files in it written to, closed after
// writing or given new attributes (a change time moved by chmod or touch).
inline constexpr std::uint32_t folderContentEvents = 0x2 | 0x4 | 0x8;
// What a file watch reports: writes and growth, a rename, a deletion.
inline constexpr std::uint32_t fileObjectEvents = 0x2 | 0x800 | 0x400;
// What a folder watch that takes what arrives reports: entries created or
// moved in, not those removed or moved away (its own deletions among them).
inline constexpr std::uint32_t folderArrivalEvents = 0x100 | 0x80;

// What one read of a folder watch's events said: the names of the entries
// that arrived (created or moved in; not folders), in the order the kernel
// reported them, and whether its queue overflowed, so that events were
// lost and only a listing of the folder tells what is there.
struct FolderArrivals {
  std::vector<std::string> names;
  bool overflowed = false;
};

// Opens an inotify descriptor watching `path` (links followed): with the
// folder mask when it is a folder, otherwise with the file mask (0 refuses
// anything but a folder). Fails with the errno.
core::Expected<UniqueFd, int> openWatch(const std::filesystem::path &path,
                                        std::uint32_t folderMask, std::uint32_t fileMask);

class FileWatch {
public:
  explicit FileWatch(core::SerialQueue &queue) : queue_(queue) {}
  // Ends the watch; must not run on the queue.
  ~FileWatch();
  FileWatch(const FileWatch &) = delete;
  FileWatch &operator=(const FileWatch &) = delete;

  // Reads `watch` on the queue and calls `onChange` there once per batch of
  // events.
  void begin(UniqueFd watch, std::function<void()> onChange);
  // How long a watch of arrivals waits, once it has read every event the
  // kernel held, before it looks again: events that come meanwhile are
  // read together.
  static constexpr core::Nanoseconds arrivalPause = std::chrono::milliseconds(5);
  // Reads `watch` (a folder's, with folderArrivalEvents) on the queue and
  // calls `onArrivals` there once per read of its events that named an
  // arrival or an overflow: at most a read buffer's worth of names a call.
  void beginWithNames(UniqueFd watch, std::function<void(FolderArrivals)> onArrivals);
  // Closes the descriptor once; no `onChange` starts after it returns.
  // Waits for the queue unless called on it.
  void end();

private:
  struct State;
  core::SerialQueue &queue_;
  std::shared_ptr<State> state_;
};

// Whether anything in a set of folders may have changed since a poll last
// asked, from an inotify descriptor read without waiting, so that a poll
// with nothing changed need not examine each file. A folder's watch hears
// its entries added, removed or renamed, the folder itself deleted or
// moved, and its files written to or given new attributes; not the folders
// below it, each of which is added on its own. Any thread may use it, one
// at a time.
class FolderChanges {
public:
  // Drops every watch and starts a new set, empty: the poll then adds each
  // folder before it examines it, so that a change after the examination
  // is heard and one before it is seen.
  void restart();
  // Adds `folder`, links followed. A folder that cannot be watched (gone,
  // not a folder, the watch limit reached) leaves the set unable to tell
  // until the next restart.
  void add(const std::filesystem::path &folder);
  // Whether anything may have changed since the last restart or ask:
  // always while nothing is watched or a watch could not be set, after
  // any event, the kernel's overflow of its queue included, and whenever
  // the first folder added is no longer the one at its path (a folder above
  // it renamed or replaced). Reading clears what was heard.
  bool takeChanged();

private:
  UniqueFd fd_;
  bool blind_ = true;
  // The first folder added since the restart, and what it was then: no
  // watch hears a folder above it renamed, which leaves the watches on
  // folders no longer at their paths, so each ask looks at its path again.
  std::optional<std::filesystem::path> root_;
  std::uint64_t rootDevice_ = 0;
  std::uint64_t rootInode_ = 0;
};

} // namespace vesk::automation
