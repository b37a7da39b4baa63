#pragma once

// The local transcription engine, as the agent clients reach it: its state
// (which the Codex client republishes in its own snapshot), the choice of
// engine, speech model and microphone, and recording from the Mac's
// microphone or from audio a controller uploaded. The engine lives on the
// main executor; its state callback is called there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Base64.h"
#include "core/Error.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "domain/TranscriptionStateSnapshot.h"
#include "platform/files/Files.h"

namespace vesk::dictation {

// The engines' own errors. The three with a detail carry their text there.
enum class LocalTranscriptionFailure {
  audioConversionFailed, // detail: the conversion's text, may be empty
  inputUnavailable,      // detail: which microphone and why
  processFailed,         // detail: the transcriber's text, may be empty
  runtimeMissing,
  modelMissing,
  permissionDenied,
  alreadyRecording,
  notRecording,
  recordingTooShort,
  emptyTranscript,
  invalidUpload,
};

std::string_view describe(LocalTranscriptionFailure failure);

using LocalTranscriptionError = core::Error<LocalTranscriptionFailure>;

// What the user reads (in the dictation state's detail and in dictation
// results): the fixed text of the case; `audioConversionFailed` and
// `processFailed` show their detail, or their fallback when it is empty;
// `inputUnavailable` names its detail after a fixed prefix.
std::string userText(const LocalTranscriptionError &error);

// An error of a service an engine uses (the tool runner's time-out, a file
// error), passed through with its own text.
struct TranscriptionServiceError {
  std::string description;
  friend bool operator==(const TranscriptionServiceError &, const TranscriptionServiceError &) = default;
};

// What an engine's operation fails with: its own error, or a service's.
using TranscriptionEngineError = std::variant<LocalTranscriptionError, TranscriptionServiceError>;
std::string userText(const TranscriptionEngineError &error);
// The engine's own error, or nothing for a service's.
inline const LocalTranscriptionError *localTranscriptionError(const TranscriptionEngineError &error) {
  return std::get_if<LocalTranscriptionError>(&error);
}

template <class T>
using LocalTranscriptionResult = core::Expected<T, TranscriptionEngineError>;

class LocalTranscriptionService {
public:
  using StateHandler = std::function<void(const domain::TranscriptionStateSnapshot &)>;

  virtual ~LocalTranscriptionService() = default;

  virtual domain::TranscriptionStateSnapshot state() const = 0;
  // What the current engine lacks, one clause each; empty when nothing.
  virtual std::vector<std::string> readinessReasons() const { return {}; }
  // Called with each new state; one handler, replaced by the next.
  virtual void setOnStateChange(StateHandler handler) = 0;
  // The name of an outside audio source ("This iPhone") while it records.
  virtual std::optional<std::string> externalInputSourceName() const = 0;
  virtual void clearExternalInputSourceName() = 0;

  // Rebuilds the state with this phase, pending text and detail, and
  // reports it.
  virtual void setState(domain::TranscriptionPhase phase, std::optional<std::string> pendingText,
                        std::string detail) = 0;
  virtual void refreshInputDevices() = 0;
  virtual void refreshReadiness() = 0;
  // The device's display name.
  virtual LocalTranscriptionResult<std::string> selectInputDevice(std::string deviceID) = 0;
  virtual void selectProvider(domain::TranscriptionProviderID provider) = 0;
  virtual void selectModel(std::string modelID) = 0;
  // Whether a download began: none begins while one runs.
  virtual bool startModelDownload(std::string modelID) = 0;
  // Deletes the installed model's file; fails with the removal's error.
  virtual core::Expected<void, platform::FileError> removeModel(std::string modelID) = 0;

  virtual core::Task<LocalTranscriptionResult<void>> startRecording() = 0;
  // The transcript.
  virtual core::Task<LocalTranscriptionResult<std::string>> finishRecording() = 0;
  // Stops and discards a recording in progress.
  virtual void cancelRecording() = 0;
  // Marks a controller as the audio source.
  virtual LocalTranscriptionResult<void> beginControllerRecording() = 0;
  virtual core::Task<LocalTranscriptionResult<std::string>> transcribeControllerAudio(core::Data audio,
                                                                                     std::string fileExtension) = 0;
};

} // namespace vesk::dictation
