#pragma once

// Executors: where work runs. The main executor is the core loop (an event
// loop on a thread of its own in the program, beside Qt's GUI thread; a
// ManualExecutor in unit tests); every serial queue or actor is an executor
// of its own. Components receive the executors they post to, so a test can
// hand one ManualExecutor to all of them and step time by hand.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Time.h"

namespace vesk::core {

using Work = std::function<void()>;

// Cancels a delayed task. Cancelling from the executor's own thread before
// the task starts guarantees it never runs; from another thread it is a
// best effort. Dropping the handle does not cancel.
class TimerHandle {
public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() {
    if (cancelled_)
      cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }
  bool isValid() const { return cancelled_ != nullptr; }

private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Executor {
public:
  virtual ~Executor() = default;
  // Runs `task` later on this executor, after every task posted before it.
  // Safe from any thread.
  virtual void post(Work task) = 0;
  // Runs `task` once `delay` has passed on this executor's monotonic clock.
  virtual TimerHandle postAfter(Nanoseconds delay, Work task) = 0;
  // Whether the calling thread is this executor's thread.
  virtual bool isCurrent() const = 0;
  // The monotonic clock that this executor's timers follow.
  virtual Instant now() const = 0;
};

// A deterministic executor on a virtual clock for unit tests. Tasks run only
// inside runUntilIdle() or advance(), on the calling thread; posting is safe
// from any thread.
class ManualExecutor final : public Executor {
public:
  ManualExecutor();
  explicit ManualExecutor(ManualClock clock);

  void post(Work task) override;
  TimerHandle postAfter(Nanoseconds delay, Work task) override;
  bool isCurrent() const override;
  Instant now() const override;

  // Runs posted and due tasks until none is left; returns how many ran.
  std::size_t runUntilIdle();
  // Moves the clock forward by `by`, running each timer at its due instant
  // in order of due time (ties in order of posting), with the tasks that
  // those post, then everything due at the end.
  std::size_t advance(Nanoseconds by);
  std::size_t pendingTimers() const;

  ManualClock &clock() { return clock_; }

private:
  struct Timer {
    Work task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  bool runOne();

  ManualClock clock_;
  std::thread::id owner_;
  mutable std::mutex mutex_;
  std::deque<Work> ready_;
  std::map<std::pair<Instant, std::uint64_t>, Timer> timers_;
  std::uint64_t nextTimerOrder_ = 0;
};

// Where another thread's answers reach an executor while their owner lives.
// The owner closes it when it goes; from then on nothing is posted (a post
// already under way finishes first), so an answer that arrives later is
// dropped instead of going to an executor that may be gone too.
class AnswerPoster {
public:
  explicit AnswerPoster(Executor *executor) : executor_(executor) {}
  // Posts `task` unless closed; whether it was posted. Any thread.
  bool post(Work task) {
    std::lock_guard lock(mutex_);
    if (!executor_)
      return false;
    executor_->post(std::move(task));
    return true;
  }
  // Any thread; once it returns, `post` posts nothing.
  void close() {
    std::lock_guard lock(mutex_);
    executor_ = nullptr;
  }

private:
  std::mutex mutex_;
  Executor *executor_;
};

} // namespace vesk::core
