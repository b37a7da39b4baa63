#pragma once

// Test helpers for the link's network tests: a network thread, a manual
// executor for handshake deadlines, and recorders that wait for what a
// connection reports on its own thread. Everything listens on loopback.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventLoop.h"
#include "core/Executor.h"

namespace vesk::testing {

// Collects values reported from other threads and waits for them. The
// wait is for an event, with a generous bound so that a broken build fails
// instead of hanging.
template <class T>
class Recorder {
public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until `predicate` holds for the values recorded so far.
  bool waitFor(const std::function<bool(const std::vector<T> &)> &predicate,
               std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return predicate(values_); });
  }
  bool waitForCount(std::size_t count) {
    return waitFor([count](const std::vector<T> &values) { return values.size() >= count; });
  }
  bool waitForValue(const T &value) {
    return waitFor([&](const std::vector<T> &values) {
      for (const auto &entry : values)
        if (entry == value)
          return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// The network thread and the clock of handshake deadlines. Declared first
// in a fixture so that it outlives every connection made on it.
struct LoopbackNetwork {
  core::SerialQueue network{"vesk.test.network"};
  core::ManualExecutor timers;
};

} // namespace vesk::testing
