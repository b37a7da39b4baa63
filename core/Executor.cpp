/*
 * Steps tasks and timers by hand on a virtual clock. Posted work waits in ready_ and delayed work
 * in timers_, both under one mutex; runOne() takes a single item, ready work first, and
 * runUntilIdle() and advance() are loops around it. Time moves only when advance() or a user of
 * clock() moves it.
 */
#include "core/Executor.h"

namespace vesk::core {

ManualExecutor::ManualExecutor() : ManualExecutor(ManualClock()) {}

ManualExecutor::ManualExecutor(ManualClock clock)
    : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

void ManualExecutor::post(Work task) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(task));
}

TimerHandle ManualExecutor::postAfter(Nanoseconds delay, Work task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (delay < Nanoseconds(0))
    delay = Nanoseconds(0);
  std::lock_guard lock(mutex_);
  Instant due = clock_.monotonicNow() + delay;
  // The running number breaks ties: two timers due at 300 ms keep distinct keys and sort in
  // posting order.
  timers_.emplace(std::make_pair(due, nextTimerOrder_++), Timer{std::move(task), cancelled});
  return TimerHandle(cancelled);
}

bool ManualExecutor::isCurrent() const { return std::this_thread::get_id() == owner_; }

Instant ManualExecutor::now() const { return clock_.monotonicNow(); }

bool ManualExecutor::runOne() {
  Work task;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else {
      auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > clock_.monotonicNow())
        return false;
      Timer timer = std::move(first->second);
      timers_.erase(first);
      // True although nothing ran, so that runUntilIdle() goes on to the items behind a cancelled
      // timer.
      if (timer.cancelled->load())
        return true;
      task = std::move(timer.task);
    }
  }
  // Runs with the mutex released, because the task may itself post and the mutex is not recursive.
  task();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (runOne())
    ++count;
  return count;
}

// Jumps from one due instant to the next instead of straight to the target. With timers at 100,
// 200 and 300 ms, advancing by 250 ms stops at 100 and 200, then rests at 250.
std::size_t ManualExecutor::advance(Nanoseconds by) {
  std::size_t count = runUntilIdle();
  Instant target = clock_.monotonicNow() + by;
  for (;;) {
    Instant nextDue;
    {
      std::lock_guard lock(mutex_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > target)
        break;
      nextDue = first->first.first;
    }
    if (nextDue > clock_.monotonicNow())
      clock_.advance(nextDue - clock_.monotonicNow());
    count += runUntilIdle();
  }
  if (target > clock_.monotonicNow())
    clock_.advance(target - clock_.monotonicNow());
  count += runUntilIdle();
  return count;
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Cancelled timers stay in the map until they come due, so they have to be skipped here.
  for (const auto &entry : timers_)
    if (!entry.second.cancelled->load())
      ++count;
  return count;
}

} // namespace vesk::core
