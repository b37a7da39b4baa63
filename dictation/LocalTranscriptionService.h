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

#include "core/Base64.h"
#include "core/Error.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::dictation {

enum class LocalTranscriptionFailure {
  unavailable,         // no engine can record or transcribe here
  modelMissing,        // the speech model is not installed
  permissionDenied,    // the microphone is not authorised
  inputUnavailable,    // the detail names the device and why
  busy,                // already recording or transcribing
  notRecording,
  recordingFailed,
  transcriptionFailed,
  emptyTranscript,
  modelRemovalFailed,
};

std::string_view describe(LocalTranscriptionFailure failure);

using LocalTranscriptionError = core::Error<LocalTranscriptionFailure>;
template <class T>
using LocalTranscriptionResult = core::Expected<T, LocalTranscriptionError>;

class LocalTranscriptionService {
public:
  using StateHandler = std::function<void(const domain::TranscriptionStateSnapshot &)>;

  virtual ~LocalTranscriptionService() = default;

  virtual domain::TranscriptionStateSnapshot state() const = 0;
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
  virtual void startModelDownload(std::string modelID) = 0;
  virtual LocalTranscriptionResult<void> removeModel(std::string modelID) = 0;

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
