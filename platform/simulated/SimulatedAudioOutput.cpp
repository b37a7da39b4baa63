/*
 * Simulates the volume and mute of one output device held in audio_. Reads, writes and settability
 * queries go through hasProperty, which rejects another device's ID or a missing property before
 * audio_ is used. Sound keys go through the same write methods, so scripted refusals apply to them
 * as well.
 */
#include "platform/simulated/SimulatedAudioOutput.h"

#include <algorithm>

namespace vesk::platform {

std::optional<AudioDeviceID> SimulatedAudioOutput::defaultOutputDevice() {
  if (!audio_ || audio_->identifier == 0)
    return std::nullopt;
  return audio_->identifier;
}

// When this returns true, audio_ is set and the property has a value; the callers rely on that to
// use audio_ without checking again.
bool SimulatedAudioOutput::hasProperty(AudioDeviceID device, AudioOutputProperty property) {
  if (!audio_ || audio_->identifier != device)
    return false;
  return property == AudioOutputProperty::volume ? audio_->volume.has_value()
                                                 : audio_->mute.has_value();
}

// An empty result means either a missing property or a query scripted to fail, while false means
// the property exists but is read-only.
std::optional<bool> SimulatedAudioOutput::isPropertySettable(AudioDeviceID device,
                                                         AudioOutputProperty property) {
  if (!hasProperty(device, property))
    return std::nullopt;
  if (property == AudioOutputProperty::volume)
    return audio_->volumeSettabilityQueryFails ? std::nullopt
                                               : std::optional<bool>(audio_->volumeSettable);
  return audio_->muteSettabilityQueryFails ? std::nullopt
                                           : std::optional<bool>(audio_->muteSettable);
}

std::optional<float> SimulatedAudioOutput::readVolume(AudioDeviceID device) {
  if (!hasProperty(device, AudioOutputProperty::volume) || audio_->volumeReadFails)
    return std::nullopt;
  return audio_->volume;
}

std::optional<std::uint32_t> SimulatedAudioOutput::readMute(AudioDeviceID device) {
  if (!hasProperty(device, AudioOutputProperty::mute) || audio_->muteReadFails)
    return std::nullopt;
  return audio_->mute;
}

std::int32_t SimulatedAudioOutput::writeVolume(AudioDeviceID device, float volume) {
  // The platform's "unknown property" status.
  constexpr std::int32_t unknownProperty = 0x77686F3F; // 'who?'
  if (!hasProperty(device, AudioOutputProperty::volume) || !audio_->volumeSettable)
    return unknownProperty;
  // A scripted status is returned with the old volume kept. The value stored below is not limited
  // to a range here; pressSoundKey clamps before it calls.
  if (audio_->volumeWriteStatus != 0)
    return audio_->volumeWriteStatus;
  audio_->volume = volume;
  return 0;
}

void SimulatedAudioOutput::pressSoundKey(std::int32_t key) {
  auto device = defaultOutputDevice();
  if (!device)
    return;
  if (key == muteKey) {
    if (audio_->mute)
      (void)writeMute(*device, *audio_->mute != 0 ? 0u : 1u);
    return;
  }
  if (key != volumeUpKey && key != volumeDownKey)
    return;
  if (audio_->volume) {
    float step = key == volumeUpKey ? volumeKeyStep : -volumeKeyStep;
    (void)writeVolume(*device, std::clamp(*audio_->volume + step, 0.0f, 1.0f));
  }
  // Either volume key also unmutes, even if the device has no volume or refused the change.
  if (audio_->mute && *audio_->mute != 0)
    (void)writeMute(*device, 0);
}

std::int32_t SimulatedAudioOutput::writeMute(AudioDeviceID device, std::uint32_t muted) {
  constexpr std::int32_t unknownProperty = 0x77686F3F; // 'who?'
  if (!hasProperty(device, AudioOutputProperty::mute) || !audio_->muteSettable)
    return unknownProperty;
  if (audio_->muteWriteStatus != 0)
    return audio_->muteWriteStatus;
  audio_->mute = muted;
  return 0;
}

} // namespace vesk::platform
