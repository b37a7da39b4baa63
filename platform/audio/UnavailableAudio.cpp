/*
 * Denies microphone access through the main executor and refuses a capture directly in the
 * returned error, which carries the stored reason.
 */
#include "platform/audio/UnavailableAudio.h"

#include <utility>

namespace vesk::platform {

UnavailableAudioInput::UnavailableAudioInput(core::Executor &mainExecutor, std::string reason)
    : mainExecutor_(mainExecutor), reason_(std::move(reason)) {}

void UnavailableAudioInput::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
  // The task owns the callback, which therefore outlives this call; an empty one is skipped
  // because invoking it would throw.
  mainExecutor_.post([answer = std::move(answer)] {
    if (answer)
      answer(false);
  });
}

core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
UnavailableAudioInput::startCapture(const AudioCaptureDevice &, const std::filesystem::path &,
                                    AudioCapture::EndHandler) {
  return core::Unexpected(AudioCaptureError(AudioCaptureFailure::deviceRefused, reason_));
}

} // namespace vesk::platform
