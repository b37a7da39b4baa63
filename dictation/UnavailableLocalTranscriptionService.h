#pragma once

#include "dictation/LocalTranscriptionService.h"

namespace vesk::dictation {

// Until a transcription engine exists: the state stays the initial one,
// choices are ignored, no download begins, nothing is installed to remove,
// and every recording or transcription is refused as a missing runtime (a
// device choice as an unavailable input).
class UnavailableLocalTranscriptionService final : public LocalTranscriptionService {
public:
  domain::TranscriptionStateSnapshot state() const override { return domain::TranscriptionStateSnapshot::initial(); }
  void setOnStateChange(StateHandler) override {}
  std::optional<std::string> externalInputSourceName() const override { return std::nullopt; }
  void clearExternalInputSourceName() override {}

  void setState(domain::TranscriptionPhase, std::optional<std::string>, std::string) override {}
  void refreshInputDevices() override {}
  void refreshReadiness() override {}
  LocalTranscriptionResult<std::string> selectInputDevice(std::string deviceID) override;
  void selectProvider(domain::TranscriptionProviderID) override {}
  void selectModel(std::string) override {}
  bool startModelDownload(std::string) override { return false; }
  core::Expected<void, platform::FileError> removeModel(std::string) override { return {}; }

  core::Task<LocalTranscriptionResult<void>> startRecording() override;
  core::Task<LocalTranscriptionResult<std::string>> finishRecording() override;
  void cancelRecording() override {}
  LocalTranscriptionResult<void> beginControllerRecording() override;
  core::Task<LocalTranscriptionResult<std::string>> transcribeControllerAudio(core::Data audio,
                                                                             std::string fileExtension) override;
};

} // namespace vesk::dictation
