#pragma once

// The sources of a PulseAudio-protocol sound server as the audio inputs:
// every source but the sinks' monitors, the default first, each under its
// source name as unique id and its description as name. A capture records
// its source as 16 kHz mono 16-bit WAVE, the form the dictation engines
// read, through a recording stream on the connection's thread; it writes
// the file as the sound comes and reports its end from that thread. The
// microphone is authorised while a source exists: nothing here asks the
// user.

#include <memory>

#include "core/Executor.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/PulseAudioConnection.h"

namespace vesk::platform {

class PulseAudioInput final : public AudioInput {
public:
  // Answers to access requests are posted to `mainExecutor`, which must
  // outlive the input.
  PulseAudioInput(core::Executor &mainExecutor, std::shared_ptr<PulseAudioConnection> connection);

  std::vector<AudioInputDevice> presentDevices() override;
  std::optional<AudioDeviceID> defaultInputDeviceID() override;
  std::optional<AudioCaptureDevice> captureDevice(std::string_view microphoneID) override;
  // Each time the server's sources read differ from the ones before.
  void onDevicesChange(std::function<void()> changed) override {
    connection_->onSourcesChange(main_, std::move(changed));
  }
  MicrophoneAuthorization microphoneAuthorization() override;
  std::optional<std::string> unavailableReason() const override;
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
  core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
  startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file,
               AudioCapture::EndHandler onEnd) override;

  static constexpr std::uint32_t sampleRate = 16'000;

private:
  class Capture;
  struct Recording;

  core::Executor &main_;
  std::shared_ptr<PulseAudioConnection> connection_;
};

} // namespace vesk::platform
