#pragma once

// A manual executor for tests whose component runs on virtual time while
// other threads and processes post to it or arm its timers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/Executor.h"
#include "test_support/Recorder.h"

namespace vesk::automation::testing {

// A manual executor that other threads post to. It records each wait armed,
// so that a test moves the clock only once the wait it means to end exists:
// either waiting for a component on another thread to arm it
// (`waitForArmed`), or running what is posted until then (`pumpUntil`,
// which sleeps only until the next post).
class PumpedExecutor final : public core::Executor {
public:
  void post(core::Work task) override {
    manual.post(std::move(task));
    wake();
  }
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    auto handle = manual.postAfter(delay, std::move(task));
    armed.add(delay);
    wake();
    return handle;
  }
  bool isCurrent() const override { return manual.isCurrent(); }
  core::Instant now() const override { return manual.now(); }

  void advance(core::Nanoseconds by) { manual.advance(by); }
  void runUntilIdle() { manual.runUntilIdle(); }
  std::size_t pendingTimers() const { return manual.pendingTimers(); }
  // How many waits of this length have been armed so far.
  std::size_t armedCount(core::Nanoseconds delay) {
    auto delays = armed.values();
    return static_cast<std::size_t>(std::count(delays.begin(), delays.end(), delay));
  }
  // Until `count` waits of this length have been armed, without running
  // anything.
  bool waitForArmed(core::Nanoseconds delay, std::size_t count = 1) {
    return armed.waitFor([delay, count](const std::vector<core::Nanoseconds> &delays) {
      return static_cast<std::size_t>(std::count(delays.begin(), delays.end(), delay)) >= count;
    });
  }

  // Runs what is posted until `condition` holds; false when it still fails
  // after the bound. It also looks again every 10 ms, for conditions that
  // no post announces (a process ending, a line the fake recorded).
  bool pumpUntil(const std::function<bool()> &condition,
                 std::chrono::milliseconds bound = vesk::testing::eventBound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      manual.runUntilIdle();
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
        manual.runUntilIdle();
        return condition();
      }
    }
  }
  bool pumpUntilArmed(core::Nanoseconds delay, std::size_t count) {
    return pumpUntil([&] { return armedCount(delay) >= count; });
  }

  core::ManualExecutor manual;
  vesk::testing::Recorder<core::Nanoseconds> armed;

private:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

} // namespace vesk::automation::testing
