/*
 * Supplies clocks as callables, either the system's own or views of a manual clock's mutex-guarded
 * state, and turns fractional seconds into whole nanoseconds for timers.
 */
#include "core/Time.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace vesk::core {

WallClock systemWallClock() {
  return [] { return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now()); };
}

MonotonicClock systemMonotonicClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

Nanoseconds toNanoseconds(Seconds seconds) {
  double count = seconds.count();
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(count > 0))
    return Nanoseconds(0);
  // Above ~292 years the nanosecond count no longer fits in 64 bits.
  constexpr double limit = static_cast<double>(std::numeric_limits<Nanoseconds::rep>::max()) / 1e9;
  // Infinity is caught here too, before llround, whose result is unspecified for a value out of
  // range.
  if (count >= limit)
    return Nanoseconds::max();
  // Rounds to the nearest nanosecond: 0.0015 s gives 1'500'000, and less than half a nanosecond
  // gives zero.
  return Nanoseconds(static_cast<Nanoseconds::rep>(std::llround(count * 1e9)));
}

struct ManualClock::State {
  mutable std::mutex mutex;
  Date wall;
  Instant monotonic{};
};

ManualClock::ManualClock(Date start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  // Not at the epoch, so that "an instant before now" is representable.
  state_->monotonic = Instant(std::chrono::hours(24));
}

Date ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Instant ManualClock::monotonicNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->monotonic;
}

// Moves both clocks under one lock by the same amount; 250 ms adds 0.25 to the wall date.
void ManualClock::advance(Nanoseconds by) {
  std::lock_guard lock(state_->mutex);
  state_->monotonic += by;
  state_->wall += std::chrono::duration_cast<Seconds>(by);
}

// Leaves the monotonic instant alone, so the wall date can jump either way without moving timers'
// time.
void ManualClock::setWall(Date date) {
  std::lock_guard lock(state_->mutex);
  state_->wall = date;
}

WallClock ManualClock::wallClock() const {
  // Captures the shared state instead of `this`, so the function outlives the ManualClock and
  // still sees later changes made through its copies.
  return [state = state_] {
    std::lock_guard lock(state->mutex);
    return state->wall;
  };
}

MonotonicClock ManualClock::monotonicClock() const {
  return [state = state_] {
    std::lock_guard lock(state->mutex);
    return state->monotonic;
  };
}

} // namespace vesk::core
