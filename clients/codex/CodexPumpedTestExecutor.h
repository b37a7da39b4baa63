#pragma once

// A manual executor for tests whose service runs on virtual time while its
// channels answer from real threads and processes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/Executor.h"
#include "test_support/Recorder.h"

namespace vesk::clients::testing {

// A manual executor that other threads post to: the test runs what is due
// and sleeps only until the next post, and it records each wait armed so
// that it moves the clock only once the wait it means to end exists.
class PumpedExecutor final : public core::Executor {
public:
  void post(core::Work task) override {
    manual_.post(std::move(task));
    wake();
  }
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    auto handle = manual_.postAfter(delay, std::move(task));
    {
      std::lock_guard lock(mutex_);
      armed_.push_back(delay);
    }
    wake();
    return handle;
  }
  bool isCurrent() const override { return manual_.isCurrent(); }
  core::Instant now() const override { return manual_.now(); }

  void advance(core::Nanoseconds by) { manual_.advance(by); }
  void runUntilIdle() { manual_.runUntilIdle(); }
  std::size_t pendingTimers() const { return manual_.pendingTimers(); }
  std::size_t armedCount(core::Nanoseconds delay) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(armed_.begin(), armed_.end(), delay));
  }

  // Runs what is posted until `condition` holds; false when it still fails
  // after the bound. It also looks again every 10 ms, for conditions that
  // no post announces (a process ending, a line the fake recorded).
  bool pumpUntil(const std::function<bool()> &condition) {
    auto until = std::chrono::steady_clock::now() + vesk::testing::eventBound;
    for (;;) {
      manual_.runUntilIdle();
      if (condition())
        return true;
      std::unique_lock lock(mutex_);
      if (!woken_) {
        auto wakeAt = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        changed_.wait_until(lock, wakeAt, [this] { return woken_; });
      }
      woken_ = false;
      if (std::chrono::steady_clock::now() >= until) {
        lock.unlock();
        manual_.runUntilIdle();
        return condition();
      }
    }
  }
  bool pumpUntilArmed(core::Nanoseconds delay, std::size_t count) {
    return pumpUntil([&] { return armedCount(delay) >= count; });
  }

private:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  core::ManualExecutor manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  std::vector<core::Nanoseconds> armed_;
};

} // namespace vesk::clients::testing
