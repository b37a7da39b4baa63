#pragma once

// The simulated audio output: one default device (or none) whose volume and
// mute can be missing, unsettable, unreadable or refuse writes.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/audio/AudioOutput.h"

namespace vesk::platform {

struct SimulatedAudioDevice {
  AudioDeviceID identifier = 73;
  // None: the device has no such property.
  std::optional<float> volume;
  std::optional<std::uint32_t> mute;
  bool volumeSettable = true;
  bool muteSettable = true;
  bool volumeSettabilityQueryFails = false;
  bool muteSettabilityQueryFails = false;
  bool volumeReadFails = false;
  bool muteReadFails = false;
  // The status a write returns; non-zero refuses it.
  std::int32_t volumeWriteStatus = 0;
  std::int32_t muteWriteStatus = 0;
};

class SimulatedAudioOutput : public AudioOutput {
public:
  // The default output device; none removes it.
  void setAudioDevice(std::optional<SimulatedAudioDevice> device) { audio_ = std::move(device); }
  const std::optional<SimulatedAudioDevice> &audioDevice() const { return audio_; }

  std::optional<AudioDeviceID> defaultOutputDevice() override;
  bool hasProperty(AudioDeviceID device, AudioOutputProperty property) override;
  std::optional<bool> isPropertySettable(AudioDeviceID device,
                                         AudioOutputProperty property) override;
  std::optional<float> readVolume(AudioDeviceID device) override;
  std::optional<std::uint32_t> readMute(AudioDeviceID device) override;
  std::int32_t writeVolume(AudioDeviceID device, float volume) override;
  std::int32_t writeMute(AudioDeviceID device, std::uint32_t muted) override;

private:
  std::optional<SimulatedAudioDevice> audio_;
};

} // namespace vesk::platform
