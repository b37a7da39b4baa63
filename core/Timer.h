#pragma once

// A timer that owns its cancellation: arming it again cancels what it held,
// and so does destroying it, so an owner never keeps a TimerHandle by hand
// and a tick never reaches an owner that has gone.
//
// A Timer is confined to its executor's thread: arm, cancel and destroy it
// there. Then a cancelled or replaced task is guaranteed never to run (the
// guarantee TimerHandle gives on the executor's own thread).

#include <cstdint>
#include <memory>

#include "core/Executor.h"

namespace vesk::core {

class Timer {
public:
  explicit Timer(Executor &executor);
  ~Timer();
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  // Moving keeps what the source held armed; the target's own task is
  // cancelled first.
  Timer(Timer &&other) noexcept;
  Timer &operator=(Timer &&other) noexcept;

  // Runs `task` once, `delay` from now on the executor's clock, replacing
  // whatever was armed.
  void arm(Nanoseconds delay, Work task);
  // Runs `task` every `interval` until cancelled, replaced or destroyed. The
  // next tick is armed when a tick ends, so a slow tick delays the rest and
  // ticks never pile up. A tick may cancel, re-arm or destroy its timer.
  void armRepeating(Nanoseconds interval, Work task);
  void cancel();
  // Whether a task is armed: false once a single-shot task has started.
  bool isArmed() const;

private:
  struct State;
  static void armOnce(const std::shared_ptr<State> &state, Nanoseconds delay,
                      std::shared_ptr<Work> task, bool repeating);

  Executor *executor_;
  std::shared_ptr<State> state_;
};

} // namespace vesk::core
