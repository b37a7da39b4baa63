#include "dictation/UnavailableLocalTranscriptionService.h"

namespace vesk::dictation {

namespace {

core::Unexpected<LocalTranscriptionError> refused(LocalTranscriptionFailure failure = LocalTranscriptionFailure::runtimeMissing) {
  return core::Unexpected(LocalTranscriptionError(failure));
}

} // namespace

LocalTranscriptionResult<std::string> UnavailableLocalTranscriptionService::selectInputDevice(std::string deviceID) {
  return core::Unexpected(LocalTranscriptionError(LocalTranscriptionFailure::inputUnavailable, std::move(deviceID)));
}

core::Task<LocalTranscriptionResult<void>> UnavailableLocalTranscriptionService::startRecording() {
  co_return refused();
}

core::Task<LocalTranscriptionResult<std::string>> UnavailableLocalTranscriptionService::finishRecording() {
  co_return refused();
}

LocalTranscriptionResult<void> UnavailableLocalTranscriptionService::beginControllerRecording() { return refused(); }

core::Task<LocalTranscriptionResult<std::string>>
UnavailableLocalTranscriptionService::transcribeControllerAudio(core::Data, std::string) {
  co_return refused();
}

} // namespace vesk::dictation
