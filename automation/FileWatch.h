#pragma once

// An inotify watch whose events are read on a serial queue. The file
// observer and the hook inbox share it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"

namespace vesk::automation {

// What a folder watch reports: entries added, removed or renamed, never
// writes to the entries themselves.
inline constexpr std::uint32_t folderEntryEvents = 0x100 | 0x200 | 0x40 | 0x80;
// What a folder watch adds to hear the folder itself deleted or moved
// away, which an empty folder would otherwise do unnoticed.
inline constexpr std::uint32_t folderSelfEvents = 0x400 | 0x800;
// What a file watch reports: writes and growth, a rename, a deletion.
inline constexpr std::uint32_t fileObjectEvents = 0x2 | 0x800 | 0x400;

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
  // Closes the descriptor once; no `onChange` starts after it returns.
  // Waits for the queue unless called on it.
  void end();

private:
  struct State;
  core::SerialQueue &queue_;
  std::shared_ptr<State> state_;
};

} // namespace vesk::automation
