/*
 * Hands one recording's outcome from the thread that ends the capture to the coroutine waiting for
 * it. An early outcome is parked in result_, an early waiter in continuation_, and lock_ guards
 * both.
 */
#include "dictation/engines/AudioFileRecordingDelegate.h"

#include <utility>

namespace vesk::dictation {

void AudioFileRecordingDelegate::finish(std::optional<std::string> error) {
  Outcome outcome = error ? Outcome(core::Unexpected(std::move(*error))) : Outcome();
  std::unique_lock lock(lock_);
  if (continuation_) {
    auto resume = std::move(continuation_);
    continuation_ = nullptr;
    // Unlocked first, so that code run by the resumption can take the lock again.
    lock.unlock();
    resume(std::move(outcome));
    return;
  }
  result_ = std::move(outcome);
}

core::Task<AudioFileRecordingDelegate::Outcome> AudioFileRecordingDelegate::waitUntilFinished() {
  std::optional<Outcome> arrived;
  {
    std::lock_guard lock(lock_);
    arrived.swap(result_);
  }
  if (arrived)
    co_return std::move(*arrived);
  std::function<void(std::function<void(Outcome)>)> begin = [this](std::function<void(Outcome)> resume) {
    std::unique_lock lock(lock_);
    // Looked at again, since finish() may have come after the first check; otherwise the wait
    // would never end.
    if (result_) {
      Outcome outcome = std::move(*result_);
      result_.reset();
      lock.unlock();
      resume(std::move(outcome));
      return;
    }
    continuation_ = std::move(resume);
  };
  co_return co_await core::awaitCallback<Outcome>(std::move(begin));
}

} // namespace vesk::dictation
