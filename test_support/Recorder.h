#pragma once

// Waiting for what other threads report. A test waits for an event (a value
// recorded, a condition on the values so far), never for a stretch of time;
// the bound (test_support/Eventually.h) is generous so that a broken build
// fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "test_support/Eventually.h"

namespace vesk::testing {

// The lock and the wake-up behind a recorder: every change is made under
// the lock and wakes every waiter; a wait checks its condition under the
// lock, so no change slips between the check and the sleep.
class ChangeSignal {
public:
  void change(const std::function<void()> &apply);
  // False when `condition` still fails after `bound`.
  bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds bound = eventBound);
  void read(const std::function<void()> &inspect) const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

// Collects values reported from other threads and waits for them.
template <class T>
class Recorder {
public:
  void add(T value) {
    signal_.change([&] { values_.push_back(std::move(value)); });
  }
  // Waits until `predicate` holds for the values recorded so far.
  bool waitFor(const std::function<bool(const std::vector<T> &)> &predicate,
               std::chrono::milliseconds bound = eventBound) {
    return signal_.waitUntil([&] { return predicate(values_); }, bound);
  }
  bool waitForCount(std::size_t count) {
    return waitFor([count](const std::vector<T> &values) { return values.size() >= count; });
  }
  // For a long stream, whose every value and order a test checks but not
  // its speed: waits for `count` values for as long as they keep coming,
  // false once `bound` passes with none new. A loaded machine slows the
  // stream as a whole far past any one bound; only one that stops fails.
  bool waitForCountWhileArriving(std::size_t count, std::chrono::milliseconds bound = eventBound) {
    std::size_t seen = this->count();
    while (seen < count) {
      if (!waitFor([&](const std::vector<T> &values) { return values.size() >= count || values.size() > seen; },
                   bound))
        return false;
      seen = this->count();
    }
    return true;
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
    signal_.change([&] { values_.clear(); });
  }
  std::vector<T> values() const {
    std::vector<T> copy;
    signal_.read([&] { copy = values_; });
    return copy;
  }
  std::size_t count() const {
    std::size_t size = 0;
    signal_.read([&] { size = values_.size(); });
    return size;
  }

private:
  ChangeSignal signal_;
  std::vector<T> values_;
};

} // namespace vesk::testing
