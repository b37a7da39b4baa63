#pragma once

// What every dictation engine offers the local transcription service: its
// identity, model, readiness, microphones, and recording and transcription.
// Engines are objects with identity, held by std::shared_ptr; the service
// keeps exactly one per engine and calls them on the main executor.

#include <optional>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/Task.h"
#include "dictation/LocalTranscriptionService.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::dictation {

// Whether dictation can start now. Only the Whisper engine reports a
// missing model.
enum class TranscriptionAvailability { ready, unavailable, modelMissing };

class TranscriptionProvider {
public:
  virtual ~TranscriptionProvider() = default;

  virtual domain::TranscriptionProviderID id() const = 0;
  // The engine's current model, copied into the dictation state.
  virtual domain::TranscriptionModelDescriptor model() const = 0;
  virtual TranscriptionAvailability availability() const = 0;
  // What the engine lacks on this computer, one clause each ("no
  // whisper-cli program …"); empty when nothing, or when it cannot tell.
  virtual std::vector<std::string> readinessReasons() const { return {}; }
  // The microphone of the current or last Mac recording; none before the
  // first recording and after a cancel.
  virtual std::optional<std::string> inputSourceName() const = 0;
  // The microphones to offer, built anew on every read.
  virtual std::vector<domain::TranscriptionInputDeviceDescriptor> inputDevices() const = 0;
  // "system-default" unless the user chose another.
  virtual std::string selectedInputDeviceID() const = 0;

  // Failures are the engine's own errors or a service's, passed through.
  virtual LocalTranscriptionResult<void> selectInputDevice(std::string deviceID) = 0;
  virtual core::Task<LocalTranscriptionResult<void>> startRecording() = 0;
  // Ends the capture; its transcript.
  virtual core::Task<LocalTranscriptionResult<std::string>> stopAndTranscribe() = 0;
  // Audio recorded elsewhere; the extension names its container.
  virtual core::Task<LocalTranscriptionResult<std::string>> transcribeUpload(core::Data audio,
                                                                            std::string fileExtension) = 0;
  // Stops any capture and discards its file; never fails.
  virtual void cancelRecording() = 0;
};

} // namespace vesk::dictation
