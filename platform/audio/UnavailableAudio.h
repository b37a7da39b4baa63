#pragma once

// Audio where no sound server answers: no output device, no microphone.

#include <string>

#include "core/Executor.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/AudioOutput.h"

namespace vesk::platform {

class UnavailableAudioOutput final : public AudioOutput {
public:
  std::optional<AudioDeviceID> defaultOutputDevice() override { return std::nullopt; }
  bool hasProperty(AudioDeviceID, AudioOutputProperty) override { return false; }
  std::optional<bool> isPropertySettable(AudioDeviceID, AudioOutputProperty) override { return std::nullopt; }
  std::optional<float> readVolume(AudioDeviceID) override { return std::nullopt; }
  std::optional<std::uint32_t> readMute(AudioDeviceID) override { return std::nullopt; }
  // Any status but 0 is a failure; this one says there is no such device.
  std::int32_t writeVolume(AudioDeviceID, float) override { return noDeviceStatus; }
  std::int32_t writeMute(AudioDeviceID, std::uint32_t) override { return noDeviceStatus; }
  // There is no device to change.
  DesktopAnswer stepVolume(AudioDeviceID, float, ChangeAnswer) override {
    return desktopRefusal(DesktopRefusalKind::refused);
  }
  DesktopAnswer toggleMute(AudioDeviceID, ChangeAnswer) override { return desktopRefusal(DesktopRefusalKind::refused); }

  static constexpr std::int32_t noDeviceStatus = -1;
};

class UnavailableAudioInput final : public AudioInput {
public:
  // Answers to access requests are posted to `mainExecutor`, which must
  // outlive the input; `reason` is a refused capture's detail.
  UnavailableAudioInput(core::Executor &mainExecutor, std::string reason);

  std::vector<AudioInputDevice> presentDevices() override { return {}; }
  std::optional<AudioDeviceID> defaultInputDeviceID() override { return std::nullopt; }
  std::optional<AudioCaptureDevice> captureDevice(std::string_view) override { return std::nullopt; }
  // With nothing to record from, access is not given.
  MicrophoneAuthorization microphoneAuthorization() override { return MicrophoneAuthorization::denied; }
  std::optional<std::string> unavailableReason() const override { return reason_; }
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
  core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
  startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file,
               AudioCapture::EndHandler onEnd) override;

private:
  core::Executor &mainExecutor_;
  std::string reason_;
};

} // namespace vesk::platform
