#pragma once

// The one bound every test waits within for something real: a line a
// program prints, a reading, a transcription, a window, a file another
// process writes. Only a broken build ever waits this long, so the bound
// is generous; a sanitized build, where everything costs several times as
// much, on a loaded two-core machine, gets three times as long. A test that
// means to check a time promise of the product states that promise itself
// and never uses this bound.

#include <chrono>
#include <functional>
#include <thread>

#include "test_support/Sanitizers.h"

namespace vesk::testing {

inline constexpr std::chrono::seconds eventBound{underAddressSanitizer ? 90 : 30};

// For what no event announces (a process's state, a file another process
// writes, what X or the sound server reports): looks every 10 ms until
// `condition` holds, at most `bound`. True when it held.
inline bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds bound = eventBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `loop` (an event loop of the code under test, with post, postAfter,
// stop and run) on this thread until `condition` holds, checking after each
// task and every 10 ms, at most `bound`. True when it held.
template <class Loop>
bool runLoopUntil(Loop &loop, const std::function<bool()> &condition, std::chrono::milliseconds bound = eventBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  bool met = false;
  std::function<void()> check = [&] {
    if (condition()) {
      met = true;
      loop.stop();
    } else if (std::chrono::steady_clock::now() >= until) {
      loop.stop();
    } else {
      loop.postAfter(std::chrono::milliseconds(10), check);
    }
  };
  loop.post(check);
  loop.run();
  return met;
}

} // namespace vesk::testing
