/*
 * Runs callers' callbacks under one mutex that is not recursive, so a callback must not call the
 * same ChangeSignal again.
 */
#include "test_support/Recorder.h"

namespace vesk::testing {

void ChangeSignal::change(const std::function<void()> &apply) {
  std::lock_guard lock(mutex_);
  apply();
  changed_.notify_all();
}

bool ChangeSignal::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping and once more at the timeout.
  return changed_.wait_for(lock, bound, condition);
}

void ChangeSignal::read(const std::function<void()> &inspect) const {
  std::lock_guard lock(mutex_);
  inspect();
}

} // namespace vesk::testing
