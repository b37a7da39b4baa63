#pragma once

// The envelopes the controller tool has read from the host and not yet
// printed. The connection's thread takes no further frame while the
// window holds `maximumEnvelopes` of them, or `maximumBytes` of their text,
// until the printing has caught up: with the tool's output piped into a
// reader that stalls (`| less`, a script that pauses), the tool reads at
// the pace its output is taken, its memory stays within the window, and
// the host sees the slow reader it is (and closes it as one, past its own
// bound), instead of one at full speed whose answers the tool piles up.
//
// Threads: `take` on the connection's thread, which it holds while the
// window is full; `give` on the loop that prints; `close` from anywhere,
// which lets a held `take` go for good (the tool ends, and the network's
// queue is drained at its exit).

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vesk::controller {

class ToolOutputWindow {
public:
  // A few dozen envelopes: a burst of answers a reader keeps up with
  // passes without a pause.
  static constexpr std::size_t maximumEnvelopes = 32;
  // As much as the host itself keeps in flight to a controller: a window
  // of large states (a client with thousands of entries) is bounded by
  // their size, not their number. One envelope larger than this passes
  // alone.
  static constexpr std::size_t maximumBytes = 4 * 1024 * 1024;

  // Before an envelope whose printed text is `bytes` long is handed on:
  // waits while it does not fit. False once the window is closed, when the
  // envelope is not to be printed.
  bool take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return closed_ || envelopes_ == 0 ||
             (envelopes_ < maximumEnvelopes && bytes_ + bytes <= maximumBytes);
    });
    if (closed_)
      return false;
    ++envelopes_;
    bytes_ += bytes;
    return true;
  }

  // Once the envelope taken with `bytes` is printed (or dropped).
  void give(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      --envelopes_;
      bytes_ -= bytes;
    }
    room_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t envelopes_ = 0;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

} // namespace vesk::controller
