#pragma once

// A timer on a GLib main context (a D-Bus thread's), the one way the
// GLib side holds a delay, as `core::Timer` is on an executor: it owns its
// cancellation. `arm` replaces what was armed, destroying the timer
// cancels it, so a tick never reaches an owner that has gone; a tick may
// cancel, re-arm or destroy its own timer. Movable: what fires does not
// point back at the holder.
//
// Threads: confined to the thread that runs `context` (a D-Bus thread's
// work, its replies and signals); the tick runs there.

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace vesk::platform {

class GLibTimer {
public:
  GLibTimer() = default;
  ~GLibTimer() { cancel(); }
  GLibTimer(GLibTimer &&other) noexcept;
  GLibTimer &operator=(GLibTimer &&other) noexcept;
  GLibTimer(const GLibTimer &) = delete;
  GLibTimer &operator=(const GLibTimer &) = delete;

  // `fired` runs once on `context`'s thread after `after` (none below 0),
  // unless cancelled first; what was armed before is cancelled.
  void arm(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fired);
  void cancel();
  // Armed and not fired yet; false from the moment its tick starts.
  bool armed() const;

private:
  GSource *source_ = nullptr;
};

} // namespace vesk::platform
