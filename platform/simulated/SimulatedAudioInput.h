#pragma once

// The simulated audio inputs: scripted devices, a default that may be
// absent or not among them, queries that fail, a scripted authorisation,
// and captures that, when stopped, write the WAVE file the test chose and
// report their end from a thread of their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/Executor.h"
#include "platform/audio/AudioInput.h"

namespace vesk::platform {

// What a stopped capture writes: a copy of a given file, or this many
// frames of 16-bit mono silence at a rate.
struct SimulatedSilence {
  std::uint32_t frames = 16'000;
  std::uint32_t sampleRate = 16'000;
};
using SimulatedRecording = std::variant<SimulatedSilence, std::filesystem::path>;

class SimulatedAudioInput : public AudioInput {
public:
  explicit SimulatedAudioInput(core::Executor &mainExecutor) : main_(mainExecutor) {}
  ~SimulatedAudioInput() override;

  // The script.
  void setInputDevices(std::vector<AudioInputDevice> devices) { devices_ = std::move(devices); }
  // None: no default input.
  void setDefaultInputDeviceID(std::optional<AudioDeviceID> id) { defaultID_ = id; }
  void setDeviceQueryFails(bool fails) { deviceQueryFails_ = fails; }
  void setDefaultQueryFails(bool fails) { defaultQueryFails_ = fails; }
  void setMicrophoneAuthorization(MicrophoneAuthorization status) { authorization_ = status; }
  // The user's answer to the next request (while `notDetermined`); it also
  // becomes the authorisation.
  void setAccessAnswer(bool granted) { accessAnswer_ = granted; }
  int accessRequests() const { return accessRequests_; }
  // The next capture's refusal, taken once.
  void refuseNextCapture(AudioCaptureError error) { refusal_ = std::move(error); }
  void setRecording(SimulatedRecording recording) { recording_ = std::move(recording); }
  // The error text the next stopped capture reports.
  void failNextRecording(std::string error) { recordingError_ = std::move(error); }
  // The devices of the captures started so far.
  const std::vector<AudioCaptureDevice> &captures() const { return captures_; }

  std::vector<AudioInputDevice> presentDevices() override;
  std::optional<AudioDeviceID> defaultInputDeviceID() override;
  std::optional<AudioCaptureDevice> captureDevice(std::string_view microphoneID) override;
  MicrophoneAuthorization microphoneAuthorization() override { return authorization_; }
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
  core::Expected<std::shared_ptr<AudioCapture>, AudioCaptureError>
  startCapture(const AudioCaptureDevice &device, const std::filesystem::path &file,
               AudioCapture::EndHandler onEnd) override;

  // Writes `frames` of 16-bit mono silence as a WAVE file.
  static bool writeSilence(const std::filesystem::path &file, SimulatedSilence silence);

private:
  class Capture;

  core::Executor &main_;
  std::vector<AudioInputDevice> devices_;
  std::optional<AudioDeviceID> defaultID_;
  bool deviceQueryFails_ = false;
  bool defaultQueryFails_ = false;
  MicrophoneAuthorization authorization_ = MicrophoneAuthorization::authorized;
  bool accessAnswer_ = true;
  int accessRequests_ = 0;
  std::optional<AudioCaptureError> refusal_;
  SimulatedRecording recording_ = SimulatedSilence{};
  std::optional<std::string> recordingError_;
  std::vector<AudioCaptureDevice> captures_;
  // The reporting threads, joined on destruction.
  struct Threads {
    std::mutex mutex;
    std::vector<std::jthread> running;
  };
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

} // namespace vesk::platform
