#pragma once

// The dictation engine that transcribes on this computer with whisper.cpp's
// command-line tool. It records the chosen microphone into a temporary WAVE
// file (or takes a controller's upload), converts the audio to 16 kHz mono
// 16-bit WAVE with the converter beside the program, runs "whisper-cli" on
// it and cleans the transcript. Each tool run is one `runDictationTool`:
// no environment, 30 s and 1 MiB of output at most, so a long upload fails
// with the runner's "The command timed out".
//
// Temporary files, all in the private temporary folder: the recording
// "vesk-nimbo-dictation-<UUID>.wav", the upload
// "vesk-nimbo-upload-<UUID>.<extension>", the converted audio
// "vesk-nimbo-whisper-input-<UUID>.wav" and the transcript
// "vesk-nimbo-transcript-<UUID>.txt"; each is removed by the operation
// that made it, on every way out.
//
// It lives on the main executor, held by std::shared_ptr; a transcription
// records a "dictationCompleted" event on the shared diagnostics center
// (an upload also "dictationStarted"), never its text.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/QueueFactory.h"
#include "dictation/engines/DictationRecorder.h"
#include "dictation/engines/LocalWhisperRuntimeResolver.h"
#include "dictation/engines/TranscriptionProvider.h"
#include "observability/ObservabilityCenter.h"
#include "platform/audio/AudioInput.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::dictation {

// The processors online now.
unsigned activeProcessorCount();

class LocalWhisperProvider final : public TranscriptionProvider {
public:
  struct Environment {
    platform::UserDefaults &defaults;
    platform::AudioInput &audioInput;
    // The converter: takes exactly "-f" "WAVE" "-d" "LEI16@16000" "-c" "1",
    // the input and the output.
    std::filesystem::path converter;
    WhisperRuntimePlaces places = WhisperRuntimePlaces::standard();
    // Whose support folder's old diagnostics folder construction removes.
    platform::BundleInfo bundle = platform::mainBundle();
    std::function<unsigned()> processorCount = activeProcessorCount;
    // The tools' time limits follow this executor (tests: virtual time);
    // none: each runner's own clock.
    core::Executor *toolDeadlines = nullptr;
    // Makes the queue the files are written and read on, at the first use:
    // a thread the system refuses fails that use, in words.
    core::QueueFactory makeQueue = core::systemQueues();
  };

  // Recordings shorter than this are refused.
  static constexpr double minimumRecordingSeconds = 0.25;
  // The most whisper-cli threads.
  static constexpr unsigned maximumThreads = 8;

  // Removes the old diagnostics folder and reads the microphone choice.
  static std::shared_ptr<LocalWhisperProvider> make(Environment environment);
  ~LocalWhisperProvider() override;

  const LocalWhisperRuntimeResolver &resolver() const { return resolver_; }

  domain::TranscriptionProviderID id() const override { return domain::TranscriptionProviderID::localWhisper; }
  domain::TranscriptionModelDescriptor model() const override;
  TranscriptionAvailability availability() const override;
  // The tool and the selected model, where either is missing.
  std::vector<std::string> readinessReasons() const override;
  std::optional<std::string> inputSourceName() const override { return recorder_.inputSourceName(); }
  std::vector<domain::TranscriptionInputDeviceDescriptor> inputDevices() const override {
    return recorder_.inputDevices();
  }
  std::string selectedInputDeviceID() const override { return recorder_.selectedInputDeviceID(); }

  LocalTranscriptionResult<void> selectInputDevice(std::string deviceID) override;
  core::Task<LocalTranscriptionResult<void>> startRecording() override;
  core::Task<LocalTranscriptionResult<std::string>> stopAndTranscribe() override;
  core::Task<LocalTranscriptionResult<std::string>> transcribeUpload(core::Data audio,
                                                                    std::string fileExtension) override;
  // Keeps the input name.
  void cancelRecording() override { recorder_.cancel(); }

  // Converts and transcribes an audio file; the file stays.
  core::Task<LocalTranscriptionResult<std::string>> transcribe(std::filesystem::path file);

private:
  explicit LocalWhisperProvider(Environment environment);
  LocalTranscriptionResult<void> checkAvailability() const;
  void recordEvent(observability::ObservabilityEventName name, observability::ObservabilityOutcome outcome,
                   std::optional<std::int64_t> durationMilliseconds);

  Environment environment_;
  LocalWhisperRuntimeResolver resolver_;
  std::shared_ptr<observability::ObservabilityCenter> observability_;
  DictationRecorder recorder_;
  // Uploads are written, and recordings and transcripts read, here.
  core::QueueOnDemand files_;
};

} // namespace vesk::dictation
