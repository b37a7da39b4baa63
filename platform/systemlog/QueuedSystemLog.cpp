#include "platform/systemlog/QueuedSystemLog.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::platform {

struct QueuedSystemLog::Shared {
  struct Line {
    std::string tag;
    SystemLogLevel level;
    std::string message;
    // Lines dropped since the one before this was taken.
    std::size_t droppedBefore;
  };

  Shared(std::shared_ptr<SystemLog> log, std::size_t bound) : log(std::move(log)), bound(bound) {}

  // On the queue: writes what waits, and what is handed over meanwhile,
  // until nothing is left.
  void drain() {
    std::vector<Line> taken;
    for (;;) {
      std::size_t droppedLast = 0;
      std::string droppedLastTag;
      {
        std::lock_guard lock(mutex);
        // The lines of the batch just written no longer wait.
        waiting -= taken.size();
        taken.clear();
        if (pending.empty() && droppedSinceTaken == 0) {
          drainQueued = false;
          return;
        }
        // Lines were dropped after the last one that waited, and none has
        // come since to carry the count: it is written now, so that it
        // never waits for a later line that may not come before the end.
        if (pending.empty()) {
          droppedLast = std::exchange(droppedSinceTaken, 0);
          droppedLastTag = std::move(droppedTag);
        }
        taken.swap(pending);
      }
      if (droppedLast > 0)
        log->write(droppedLastTag, SystemLogLevel::error, "dropped=" + std::to_string(droppedLast));
      for (const auto &line : taken) {
        // A line of its own, so that every other line keeps its shape (a
        // reader takes an event's last field to the line's end).
        if (line.droppedBefore > 0)
          log->write(line.tag, SystemLogLevel::error, "dropped=" + std::to_string(line.droppedBefore));
        log->write(line.tag, line.level, line.message);
      }
    }
  }

  const std::shared_ptr<SystemLog> log;
  const std::size_t bound;
  std::mutex mutex;
  std::vector<Line> pending;
  // Taken and not yet written: the pending lines and the batch being
  // written.
  std::size_t waiting = 0;
  std::size_t droppedSinceTaken = 0;
  // The tag of the last line dropped, for a count no later line carries.
  std::string droppedTag;
  std::size_t droppedTotal = 0;
  // A drain is on the queue; a task that will queue one is on `wakeFrom`.
  bool drainQueued = false;
  bool wakePosted = false;

  // Under the lock: whether a drain is to be queued for what waits.
  bool takeDrain() {
    if (drainQueued || pending.empty())
      return false;
    drainQueued = true;
    return true;
  }
};

void QueuedSystemLog::queueDrain(const std::shared_ptr<Shared> &shared, core::Executor &queue) {
  queue.post([shared] { shared->drain(); });
}

QueuedSystemLog::QueuedSystemLog(std::shared_ptr<SystemLog> log, core::Executor &queue,
                                 std::size_t bound, core::Executor *wakeFrom)
    : shared_(std::make_shared<Shared>(std::move(log), bound)), queue_(queue), wakeFrom_(wakeFrom) {}

QueuedSystemLog::~QueuedSystemLog() = default;

void QueuedSystemLog::write(std::string_view tag, SystemLogLevel level, std::string_view message) {
  Shared &shared = *shared_;
  const bool later = wakeFrom_ && wakeFrom_->isCurrent();
  bool drainNow = false;
  bool wakeLater = false;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.log)
      return;
    if (shared.waiting >= shared.bound) {
      // A drain is queued or under way (so many wait): it writes the count.
      ++shared.droppedSinceTaken;
      ++shared.droppedTotal;
      shared.droppedTag.assign(tag);
      return;
    }
    shared.pending.push_back(Shared::Line{std::string(tag), level, std::string(message),
                                          std::exchange(shared.droppedSinceTaken, 0)});
    ++shared.waiting;
    if (shared.drainQueued || shared.wakePosted) {
      // Joins the drain or the wake already asked for.
    } else if (later) {
      shared.wakePosted = wakeLater = true;
    } else {
      drainNow = shared.takeDrain();
    }
  }
  if (drainNow)
    queueDrain(shared_, queue_);
  if (wakeLater)
    wakeFrom_->post([shared = shared_, &queue = queue_] {
      bool drain = false;
      {
        std::lock_guard lock(shared->mutex);
        shared->wakePosted = false;
        drain = shared->takeDrain();
      }
      if (drain)
        queueDrain(shared, queue);
    });
}

void QueuedSystemLog::handOver() {
  bool drain = false;
  {
    std::lock_guard lock(shared_->mutex);
    drain = shared_->takeDrain();
  }
  if (drain)
    queueDrain(shared_, queue_);
}

std::size_t QueuedSystemLog::droppedLines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->droppedTotal;
}

} // namespace vesk::platform
