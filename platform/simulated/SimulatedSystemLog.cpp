/*
 * Keeps lines in a bounded deque under a mutex and hands readers a copy.
 */
#include "platform/simulated/SimulatedSystemLog.h"

namespace vesk::platform {

SimulatedSystemLog::SimulatedSystemLog(std::size_t capacity) : capacity_(capacity) {}

void SimulatedSystemLog::write(std::string_view tag, SystemLogLevel level,
                               std::string_view message) {
  std::lock_guard lock(mutex_);
  // With a capacity of zero, the code below would pop from an empty deque.
  if (refusing_ || capacity_ == 0)
    return;
  // At capacity 2, writing C after A and B leaves B and C.
  if (lines_.size() >= capacity_)
    lines_.pop_front();
  lines_.push_back(Line{std::string(tag), level, std::string(message)});
}

std::vector<SimulatedSystemLog::Line> SimulatedSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void SimulatedSystemLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void SimulatedSystemLog::setRefusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
}

} // namespace vesk::platform
