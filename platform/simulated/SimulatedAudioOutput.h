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

// A change by the sound keys (`stepVolume`, `toggleMute`) is the simulated
// desktop's, which posts them as the system it stands for does.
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

  // Media key numbers of the sound keys.
  static constexpr std::int32_t volumeUpKey = volumeUpSoundKey;
  static constexpr std::int32_t volumeDownKey = volumeDownSoundKey;
  static constexpr std::int32_t muteKey = muteSoundKey;
  // One step of the volume keys: the system's sixteenth.
  static constexpr float volumeKeyStep = static_cast<float>(soundKeyVolumeStep);
  // What the system does with a sound key pressed on the keyboard: volume
  // up and down move the volume one step within 0 to 1 and unmute, the mute
  // key toggles the mute. Every change is a write, so a property that is
  // missing, read-only or refuses writes stays as it is; other keys change
  // nothing.
  void pressSoundKey(std::int32_t key);

private:
  std::optional<SimulatedAudioDevice> audio_;
};

} // namespace vesk::platform
