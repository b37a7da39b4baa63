#include "dictation/LocalTranscriptionService.h"

namespace vesk::dictation {

std::string_view describe(LocalTranscriptionFailure failure) {
  switch (failure) {
  case LocalTranscriptionFailure::audioConversionFailed:
    return "The microphone recording could not be prepared for Whisper";
  case LocalTranscriptionFailure::inputUnavailable:
    return "The selected microphone is unavailable";
  case LocalTranscriptionFailure::processFailed:
    return "Local Whisper could not transcribe the recording";
  case LocalTranscriptionFailure::runtimeMissing:
    return "Local whisper.cpp is not installed";
  case LocalTranscriptionFailure::modelMissing:
    return "The local Whisper model is not installed";
  case LocalTranscriptionFailure::permissionDenied:
    return "Allow VESK Nimbo Host to use the microphone";
  case LocalTranscriptionFailure::alreadyRecording:
    return "Dictation is already recording";
  case LocalTranscriptionFailure::notRecording:
    return "Dictation is not recording";
  case LocalTranscriptionFailure::recordingTooShort:
    return "Hold the Mic key a little longer";
  case LocalTranscriptionFailure::emptyTranscript:
    return "Whisper did not detect speech";
  case LocalTranscriptionFailure::invalidUpload:
    return "The iPhone recording could not be read";
  }
  return "Local transcription failed";
}

std::string userText(const LocalTranscriptionError &error) {
  switch (error.kind) {
  case LocalTranscriptionFailure::audioConversionFailed:
  case LocalTranscriptionFailure::processFailed:
    return error.detail.empty() ? std::string(describe(error.kind)) : error.detail;
  case LocalTranscriptionFailure::inputUnavailable:
    return std::string(describe(error.kind)) + ": " + error.detail;
  // A microphone that may not be recorded for a reason the audio input
  // gave is told that reason, a sentence of its own.
  case LocalTranscriptionFailure::permissionDenied:
    return error.detail.empty() ? std::string(describe(error.kind)) : error.detail;
  default:
    return std::string(describe(error.kind));
  }
}

std::string userText(const TranscriptionEngineError &error) {
  if (const auto *own = localTranscriptionError(error))
    return userText(*own);
  return std::get<TranscriptionServiceError>(error).description;
}

} // namespace vesk::dictation
