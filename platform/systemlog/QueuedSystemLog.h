#pragma once

// A system log whose lines are written on a serial queue rather than by the
// caller: the main executor hands each line over and goes on, and the queue
// sends it (a datagram to the log daemon costs a system call and a path
// lookup, which the core loop should not pay for every event).
//
// Lines keep their order. At most `bound` lines wait at a time: past it a
// line is dropped at once, never waited for, and counted; a line of its own
// says how many went ("dropped=<n>", at the error level), before the next
// line taken and under its tag, or, when none came, as soon as the queue
// has written the lines that waited, under the last dropped line's tag:
// the count never waits for a line that may not come before the end.
// Whoever ends the program waits for the queue (its `sync`) to have every
// line written.
//
// One drain task is queued for a burst of lines, not one per line: a line
// handed over while a drain is waiting joins it. Waking the queue costs the
// caller a system call; given the executor the lines come from
// (`wakeFrom`), a line written there wakes the queue from a task posted
// there instead, after the work under way (a frame being handled) is done.
// Whoever stops that executor calls `handOver` before waiting for the
// queue, so that lines whose task will never run are written too.

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/Executor.h"
#include "platform/systemlog/SystemLog.h"

namespace vesk::platform {

class QueuedSystemLog final : public SystemLog {
public:
  static constexpr std::size_t defaultBound = 1024;

  // `queue` must outlive every line handed over; `log` is kept alive by the
  // drains still queued.
  QueuedSystemLog(std::shared_ptr<SystemLog> log, core::Executor &queue,
                  std::size_t bound = defaultBound, core::Executor *wakeFrom = nullptr);
  ~QueuedSystemLog() override;
  QueuedSystemLog(const QueuedSystemLog &) = delete;
  QueuedSystemLog &operator=(const QueuedSystemLog &) = delete;

  // Any thread; returns at once.
  void write(std::string_view tag, SystemLogLevel level, std::string_view message) override;

  // Queues the lines waiting for a wake from `wakeFrom` to the queue now.
  // Any thread.
  void handOver();

  // How many lines were dropped since the start because too many waited.
  std::size_t droppedLines() const;

private:
  struct Shared;
  static void queueDrain(const std::shared_ptr<Shared> &shared, core::Executor &queue);
  std::shared_ptr<Shared> shared_;
  core::Executor &queue_;
  core::Executor *wakeFrom_;
};

} // namespace vesk::platform
