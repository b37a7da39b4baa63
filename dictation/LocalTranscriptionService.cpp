#include "dictation/LocalTranscriptionService.h"

namespace vesk::dictation {

std::string_view describe(LocalTranscriptionFailure failure) {
  switch (failure) {
  case LocalTranscriptionFailure::unavailable:
    return "Local transcription is not available on this computer";
  case LocalTranscriptionFailure::modelMissing:
    return "The speech model is not installed";
  case LocalTranscriptionFailure::permissionDenied:
    return "Microphone access is not allowed";
  case LocalTranscriptionFailure::inputUnavailable:
    return "The microphone cannot be used";
  case LocalTranscriptionFailure::busy:
    return "Transcription is already recording or processing";
  case LocalTranscriptionFailure::notRecording:
    return "Nothing is being recorded";
  case LocalTranscriptionFailure::recordingFailed:
    return "The recording failed";
  case LocalTranscriptionFailure::transcriptionFailed:
    return "The transcription failed";
  case LocalTranscriptionFailure::emptyTranscript:
    return "No speech was recognised";
  case LocalTranscriptionFailure::modelRemovalFailed:
    return "The speech model could not be removed";
  }
  return "Local transcription failed";
}

} // namespace vesk::dictation
