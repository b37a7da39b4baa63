#include "core/Timer.h"

#include <utility>

namespace vesk::core {

// The generation tells a firing task whether it is still the one armed:
// cancelling, re-arming and destroying all move it on.
struct Timer::State {
  Executor *executor = nullptr;
  std::uint64_t generation = 0;
  bool armed = false;
  TimerHandle handle;
};

Timer::Timer(Executor &executor) : executor_(&executor), state_(std::make_shared<State>()) {
  state_->executor = executor_;
}

Timer::~Timer() { cancel(); }

Timer::Timer(Timer &&other) noexcept
    : executor_(other.executor_), state_(std::exchange(other.state_, nullptr)) {}

Timer &Timer::operator=(Timer &&other) noexcept {
  if (this != &other) {
    cancel();
    executor_ = other.executor_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Timer::arm(Nanoseconds delay, Work task) {
  cancel();
  if (!state_)
    state_ = std::make_shared<State>(State{executor_, 0, false, {}});
  armOnce(state_, delay, std::make_shared<Work>(std::move(task)), false);
}

void Timer::armRepeating(Nanoseconds interval, Work task) {
  cancel();
  if (!state_)
    state_ = std::make_shared<State>(State{executor_, 0, false, {}});
  armOnce(state_, interval, std::make_shared<Work>(std::move(task)), true);
}

void Timer::armOnce(const std::shared_ptr<State> &state, Nanoseconds delay,
                    std::shared_ptr<Work> task, bool repeating) {
  std::uint64_t generation = ++state->generation;
  state->armed = true;
  // The executor holds the state weakly: a destroyed timer's state is gone,
  // and its task with it.
  std::weak_ptr<State> weak = state;
  state->handle = state->executor->postAfter(delay, [weak, generation, delay, task, repeating] {
    std::shared_ptr<State> alive = weak.lock();
    if (!alive || alive->generation != generation)
      return;
    if (!repeating)
      alive->armed = false;
    // The tick may destroy the Timer; `alive` and `task` keep what this call
    // still reads.
    (*task)();
    if (repeating && alive->generation == generation)
      armOnce(alive, delay, task, true);
  });
}

void Timer::cancel() {
  if (!state_)
    return;
  ++state_->generation;
  state_->armed = false;
  state_->handle.cancel();
  state_->handle = TimerHandle();
}

bool Timer::isArmed() const { return state_ && state_->armed; }

} // namespace vesk::core
