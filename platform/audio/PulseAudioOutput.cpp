#include "platform/audio/PulseAudioOutput.h"

#include <algorithm>
#include <utility>

namespace vesk::platform {

namespace {

// A sink's index may be 0, which the audio output reserves for "no device".
AudioDeviceID deviceOf(std::uint32_t sinkIndex) { return sinkIndex + 1; }

} // namespace

PulseAudioOutput::PulseAudioOutput(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

std::optional<PulseAudioConnection::Sink> PulseAudioOutput::sink(AudioDeviceID device) const {
  auto sink = connection_->defaultSink();
  if (!sink || deviceOf(sink->index) != device)
    return std::nullopt;
  return sink;
}

std::optional<AudioDeviceID> PulseAudioOutput::defaultOutputDevice() {
  auto sink = connection_->defaultSink();
  if (!sink)
    return std::nullopt;
  return deviceOf(sink->index);
}

bool PulseAudioOutput::hasProperty(AudioDeviceID device, AudioOutputProperty) { return sink(device).has_value(); }

std::optional<bool> PulseAudioOutput::isPropertySettable(AudioDeviceID device, AudioOutputProperty) {
  if (!sink(device))
    return std::nullopt;
  return true;
}

std::optional<float> PulseAudioOutput::readVolume(AudioDeviceID device) {
  auto found = sink(device);
  if (!found)
    return std::nullopt;
  // Above 100% (a server allows it) reads as full.
  return static_cast<float>(std::min(found->volume, 1.0));
}

std::optional<std::uint32_t> PulseAudioOutput::readMute(AudioDeviceID device) {
  auto found = sink(device);
  if (!found)
    return std::nullopt;
  return found->muted ? 1u : 0u;
}

std::int32_t PulseAudioOutput::writeVolume(AudioDeviceID device, float volume) {
  if (device == 0 || !connection_->setSinkVolume(device - 1, static_cast<double>(volume)))
    return noSuchDeviceStatus;
  return 0;
}

std::int32_t PulseAudioOutput::writeMute(AudioDeviceID device, std::uint32_t muted) {
  if (device == 0 || !connection_->setSinkMute(device - 1, muted != 0))
    return noSuchDeviceStatus;
  return 0;
}

} // namespace vesk::platform
