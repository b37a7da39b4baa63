#pragma once

// Which Cursor tasks are running, read from Cursor's renderer logs: an agent
// loop acquires a wakelock when it starts and releases it when its
// generation ends. The observer follows the renderer logs of Cursor's newest
// log folder, read-only, and keeps per file the open wakelocks and each
// composer's latest run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ReadOnlyStorage.h"
#include "core/EventLoop.h"
#include "core/Task.h"
#include "core/Time.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::clients {

struct CursorLifecycleEvent {
  enum class Kind { acquired, released };
  Kind kind = Kind::acquired;
  std::string wakelockID;
  std::string composerID; // as written in the log
  std::optional<core::Date> occurredAt;

  friend bool operator==(const CursorLifecycleEvent &, const CursorLifecycleEvent &) = default;
};

// The span of a task's latest agent run.
struct CursorRunTiming {
  core::Date startedAt;
  std::optional<core::Date> completedAt; // none while the run goes on

  // What a preview shows: a running task's timing as it is; a task at rest
  // only a run the logs saw end.
  std::optional<CursorRunTiming> displayTiming(bool isActive) const;

  friend bool operator==(const CursorRunTiming &, const CursorRunTiming &) = default;
};

// The wakelock line grammar. None for any line that is not an agent loop's
// acquisition or a generation's release.
std::optional<CursorLifecycleEvent> parseCursorLifecycleLine(std::string_view line);
// The date and time that start a line ("yyyy-MM-dd HH:mm:ss.SSS", else
// "yyyy-MM-dd HH:mm:ss"), counted in characters, in the system's time zone.
std::optional<core::Date> cursorLogLineTimestamp(std::string_view line);

// The state of one log file.
struct CursorLifecycleTracker {
  struct Claim {
    std::string composerID;
    std::optional<core::Date> startedAt;
    friend bool operator==(const Claim &, const Claim &) = default;
  };
  std::map<std::string, Claim> claims; // by wakelock id: acquired, not yet released
  std::map<std::string, CursorRunTiming> latestTimingByComposerID;

  void apply(std::string_view line);
  void apply(const CursorLifecycleEvent &event);
};

struct CursorLifecycleLogOptions {
  // A log read for the first time (or again after it shrank) that is larger
  // than this starts at the first line that begins in its last this many
  // bytes: wakelocks older than that are long released.
  std::uint64_t firstReadWindowBytes = 8 * 1'048'576;
};

// Owned by one caller, used from one thread at a time. poll never fails.
class CursorLifecycleLogObserver {
public:
  // Each read takes at most this much, up to its last line feed.
  static constexpr std::int64_t readChunkBytes = 1'048'576 - 1;

  // "~/Library/Application Support/Cursor/logs".
  static std::filesystem::path logsRootInHome(const std::filesystem::path &home);
  // "logs" in Cursor's own folder, wherever the desktop keeps it.
  static std::filesystem::path logsRootInFolder(const std::filesystem::path &cursorFolder);

  explicit CursorLifecycleLogObserver(std::filesystem::path logsRoot,
                                      CursorLifecycleLogOptions options = {},
                                      automation::ReadOnlyStorage storage = {});

  // The composer ids that hold a wakelock now.
  std::set<std::string> poll();
  void reset();

  // The renderer logs of the newest log folder that holds any.
  std::vector<std::filesystem::path> rendererLogFiles() const;
  void consume(const std::filesystem::path &file);

  const std::map<std::string, CursorRunTiming> &latestTimingByComposerID() const {
    return latestTimingByComposerID_;
  }
  const std::map<std::filesystem::path, std::uint64_t> &offsets() const { return offsets_; }
  const std::map<std::filesystem::path, CursorLifecycleTracker> &trackers() const { return trackers_; }

private:
  // None when the file could not be read.
  std::optional<std::uint64_t> firstOffset(const std::filesystem::path &file, std::uint64_t size) const;

  std::filesystem::path logsRoot_;
  CursorLifecycleLogOptions options_;
  automation::ReadOnlyStorage storage_;
  std::map<std::filesystem::path, std::uint64_t> offsets_;
  std::map<std::filesystem::path, CursorLifecycleTracker> trackers_;
  std::map<std::string, CursorRunTiming> latestTimingByComposerID_;
};

// What one poll found, handed to the caller's executor.
struct CursorLifecyclePoll {
  std::set<std::string> runningComposerIDs;
  std::map<std::string, CursorRunTiming> latestTimingByComposerID;
};

// The observer on a serial queue of its own, so that reading the logs never
// blocks the caller's executor: a poll reads there and its awaiter continues
// where it awaited, with a copy of the results.
class QueuedCursorLifecycleLogObserver {
public:
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.cursor-lifecycle-log";

  // Reads on `queue`, a serial queue of its own that its owner made.
  QueuedCursorLifecycleLogObserver(std::unique_ptr<core::SerialQueue> queue, std::filesystem::path logsRoot,
                                   CursorLifecycleLogOptions options = {});
  // Waits for the poll that runs; must not run on the queue.
  ~QueuedCursorLifecycleLogObserver();
  QueuedCursorLifecycleLogObserver(const QueuedCursorLifecycleLogObserver &) = delete;
  QueuedCursorLifecycleLogObserver &operator=(const QueuedCursorLifecycleLogObserver &) = delete;

  core::Task<CursorLifecyclePoll> poll();
  core::Task<void> reset();

  core::SerialQueue &queue() { return *queue_; }

private:
  std::unique_ptr<core::SerialQueue> queue_;
  std::shared_ptr<CursorLifecycleLogObserver> observer_;
};

} // namespace vesk::clients
