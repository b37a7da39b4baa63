#pragma once

// The benchmarks' libpulse clients on a threaded main loop wait for their
// context the same way.

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

namespace vesk::bench {

// With `loop` locked and running: waits until `context` is ready; false
// once it failed instead.
inline bool waitForContextReady(pa_threaded_mainloop *loop, pa_context *context) {
  for (;;) {
    const auto now = pa_context_get_state(context);
    if (now == PA_CONTEXT_READY)
      return true;
    if (!PA_CONTEXT_IS_GOOD(now))
      return false;
    pa_threaded_mainloop_wait(loop);
  }
}

} // namespace vesk::bench
