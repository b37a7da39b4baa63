#pragma once

// The completion of one recording: the capture reports the end of its file
// from a thread of the platform's, and a stop waits for that report. The
// two meet under a lock; whichever comes second completes the hand-over, so
// the waiter resumes exactly once, on the executor it waited from. The
// outcome goes to one wait only.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/Expected.h"
#include "core/Task.h"

namespace vesk::dictation {

class AudioFileRecordingDelegate {
public:
  // Success, or the recording's error text.
  using Outcome = core::Expected<void, std::string>;

  // The recording has ended, with its error or none. Any thread.
  void finish(std::optional<std::string> error);
  // The outcome, at once when it has arrived, else once it does. The
  // delegate must outlive the wait.
  core::Task<Outcome> waitUntilFinished();

private:
  std::mutex lock_;
  std::optional<Outcome> result_;
  std::function<void(Outcome)> continuation_;
};

} // namespace vesk::dictation
