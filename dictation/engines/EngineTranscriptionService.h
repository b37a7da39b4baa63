#pragma once

// The host's one local transcription service: it fronts the two engines
// (Whisper and the platform's speech recogniser), chooses the engine, the
// microphone and the Whisper model, records on the Mac or takes a
// controller's upload, keeps the chosen engine's readiness, and publishes
// every change as the dictation state through its one state handler.
//
// Settings: "transcription.selectedProviderID" holds the chosen engine
// ("appleSpeech" picks the platform one; anything else, or nothing, the
// Whisper one); "transcription.localWhisper.selectedModelID" the Whisper
// model. Models are downloaded into "~/.cache/whisper.cpp".
//
// A readiness refresh (the downloader's notices, a model choice, a model
// action) never clobbers a dictation: while the phase is `recording`,
// `processing` or `ready` it keeps the phase, the pending text and the
// detail and rebuilds only the engine's fields. An engine switch cancels
// the recording first and then applies the readiness table.
//
// It lives on the main executor, held by std::shared_ptr; the engines and
// the downloader's notices call it there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "dictation/LocalTranscriptionService.h"
#include "dictation/engines/TranscriptionProvider.h"
#include "dictation/engines/WhisperModelDownloader.h"
#include "platform/audio/AudioInput.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::dictation {

inline constexpr std::string_view selectedProviderIDKey = "transcription.selectedProviderID";
// What marks the controller's microphone as the audio source.
inline constexpr std::string_view thisIPhoneInputName = "This iPhone";

class EngineTranscriptionService final : public LocalTranscriptionService,
                                         public std::enable_shared_from_this<EngineTranscriptionService> {
public:
  struct Environment {
    core::Executor &main;
    // Must outlive the service.
    platform::UserDefaults &defaults;
    std::shared_ptr<TranscriptionProvider> whisper;
    // The platform's speech recogniser.
    std::shared_ptr<TranscriptionProvider> platformSpeech;
    // The user's home folder; models go to ".cache/whisper.cpp" below it.
    std::filesystem::path home;
    WhisperModelDownloader::Options downloads{};
  };

  // Picks the engine from the settings, connects the downloader and
  // publishes the first readiness (to nobody yet: the state is then read).
  static std::shared_ptr<EngineTranscriptionService> make(Environment environment);

  const std::shared_ptr<TranscriptionProvider> &provider() const { return provider_; }
  WhisperModelDownloader &downloader() { return *downloader_; }

  domain::TranscriptionStateSnapshot state() const override { return state_; }
  // The engine's, as the last readiness found them (the engine looks at
  // files; this is read whenever the window is drawn).
  std::vector<std::string> readinessReasons() const override { return readinessReasons_; }
  void setOnStateChange(StateHandler handler) override { onStateChange_ = std::move(handler); }
  std::optional<std::string> externalInputSourceName() const override { return externalInputSourceName_; }
  void clearExternalInputSourceName() override { externalInputSourceName_.reset(); }

  void setState(domain::TranscriptionPhase phase, std::optional<std::string> pendingText,
                std::string detail) override;
  void refreshInputDevices() override;
  // Publishes the microphone list again whenever `input`'s devices change
  // (a microphone plugged in after a controller connected), not only when
  // something else refreshes it. `input` must outlive the service.
  void followInputDevices(platform::AudioInput &input);
  void refreshReadiness() override;
  LocalTranscriptionResult<std::string> selectInputDevice(std::string deviceID) override;
  void selectProvider(domain::TranscriptionProviderID provider) override;
  void selectModel(std::string modelID) override;
  // False for a model the catalogue lacks, or while a download runs.
  bool startModelDownload(std::string modelID) override;
  // A model the catalogue lacks has no file: nothing is removed.
  core::Expected<void, platform::FileError> removeModel(std::string modelID) override;

  core::Task<LocalTranscriptionResult<void>> startRecording() override;
  core::Task<LocalTranscriptionResult<std::string>> finishRecording() override;
  void cancelRecording() override { provider_->cancelRecording(); }
  LocalTranscriptionResult<void> beginControllerRecording() override;
  core::Task<LocalTranscriptionResult<std::string>> transcribeControllerAudio(core::Data audio,
                                                                             std::string fileExtension) override;

private:
  explicit EngineTranscriptionService(Environment environment);

  // The readiness table's phase, pending text and detail, published.
  void applyReadiness();

  Environment environment_;
  std::shared_ptr<WhisperModelDownloader> downloader_;
  std::shared_ptr<TranscriptionProvider> provider_;
  std::vector<std::string> readinessReasons_;
  std::optional<std::string> externalInputSourceName_;
  domain::TranscriptionStateSnapshot state_ = domain::TranscriptionStateSnapshot::initial();
  StateHandler onStateChange_;
};

} // namespace vesk::dictation
