#pragma once

// The dictation engine that needs no download: it records the chosen
// microphone into a temporary WAVE file, or takes a controller's upload,
// and hands the file to the platform's speech recogniser for the locale it
// was made for, on the device alone when the recogniser can.
//
// Temporary files, in the private temporary folder:
// "vesk-nimbo-apple-dictation-<UUID>.wav" for recordings and
// "vesk-nimbo-apple-upload-<UUID>.<extension>" for uploads, each removed
// by the operation that made it. The texts of its failures are the
// engines' shared ones (a missing recogniser reads "Local whisper.cpp is
// not installed").
//
// It lives on the main executor, held by std::shared_ptr.

#include <filesystem>
#include <memory>
#include <string>

#include "core/QueueFactory.h"
#include "dictation/engines/DictationRecorder.h"
#include "dictation/engines/TranscriptionProvider.h"
#include "platform/audio/AudioInput.h"
#include "platform/settings/UserDefaults.h"
#include "platform/speech/SpeechRecognition.h"

namespace vesk::dictation {

class AppleSpeechProvider final : public TranscriptionProvider {
public:
  struct Environment {
    platform::UserDefaults &defaults;
    platform::AudioInput &audioInput;
    platform::SpeechRecognition &speech;
    // Fixed for the engine's life.
    std::string locale = platform::currentLocaleIdentifier();
    // Makes the queue uploads are written on, at the first: a thread the
    // system refuses fails that upload, in words.
    core::QueueFactory makeQueue = core::systemQueues();
  };

  // Reads the microphone choice.
  static std::shared_ptr<AppleSpeechProvider> make(Environment environment);
  ~AppleSpeechProvider() override;

  // "apple-speech", "PocketSphinx", no file, installed.
  static domain::TranscriptionModelDescriptor fixedModel();

  const std::string &locale() const { return environment_.locale; }
  // No recogniser for the locale, or one that is not available; asks for a
  // new recogniser every time.
  bool isUnavailable() const;

  domain::TranscriptionProviderID id() const override { return domain::TranscriptionProviderID::appleSpeech; }
  domain::TranscriptionModelDescriptor model() const override { return fixedModel(); }
  TranscriptionAvailability availability() const override {
    return isUnavailable() ? TranscriptionAvailability::unavailable : TranscriptionAvailability::ready;
  }
  std::optional<std::string> inputSourceName() const override { return recorder_.inputSourceName(); }
  std::vector<domain::TranscriptionInputDeviceDescriptor> inputDevices() const override {
    return recorder_.inputDevices();
  }
  std::string selectedInputDeviceID() const override { return recorder_.selectedInputDeviceID(); }

  LocalTranscriptionResult<void> selectInputDevice(std::string deviceID) override;
  core::Task<LocalTranscriptionResult<void>> startRecording() override;
  // A recording that ended with an error leaves the engine idle, as a
  // cancel does, and passes the error on.
  core::Task<LocalTranscriptionResult<std::string>> stopAndTranscribe() override;
  core::Task<LocalTranscriptionResult<std::string>> transcribeUpload(core::Data audio,
                                                                    std::string fileExtension) override;
  // Also clears the input name.
  void cancelRecording() override;

  // The speech permission: authorised gives true; not determined asks.
  core::Task<bool> requestSpeechAccess();
  // The file's transcript; the file stays.
  core::Task<LocalTranscriptionResult<std::string>> transcribe(std::filesystem::path file);

private:
  explicit AppleSpeechProvider(Environment environment);

  Environment environment_;
  DictationRecorder recorder_;
  core::QueueOnDemand files_;
};

} // namespace vesk::dictation
