#pragma once

// The default sink of a PulseAudio-protocol sound server as the audio
// output: its volume (the loudest channel, 0 to 1 of the server's 100%)
// and its mute. Reads answer from the connection's copy; writes are queued
// to the server and answer 0 once queued; one the server refuses later is
// reported to the desktop's later failures. No sink, or no server, is no
// output device.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio/AudioOutput.h"
#include "platform/audio/PulseAudioConnection.h"
#include "platform/failures/DesktopFailures.h"

namespace vesk::platform {

class PulseAudioOutput final : public AudioOutput {
public:
  // Refused writes go to `failures` when given.
  explicit PulseAudioOutput(std::shared_ptr<PulseAudioConnection> connection,
                            std::shared_ptr<DesktopFailures> failures = nullptr);

  std::optional<AudioDeviceID> defaultOutputDevice() override;
  bool hasProperty(AudioDeviceID device, AudioOutputProperty property) override;
  // A sink's volume and mute can always be set (the server scales in
  // software where the hardware cannot).
  std::optional<bool> isPropertySettable(AudioDeviceID device, AudioOutputProperty property) override;
  std::optional<float> readVolume(AudioDeviceID device) override;
  std::optional<std::uint32_t> readMute(AudioDeviceID device) override;
  std::int32_t writeVolume(AudioDeviceID device, float volume) override;
  std::int32_t writeMute(AudioDeviceID device, std::uint32_t muted) override;
  // Worked out on the connection's thread from the sink as the server has
  // it (see PulseAudioConnection::stepSinkVolume); queued like a write,
  // refused when the device is not the default sink or nothing can be
  // queued. `answered` hears the server's answer on the connection's
  // thread.
  DesktopAnswer stepVolume(AudioDeviceID device, float delta, ChangeAnswer answered = {}) override;
  DesktopAnswer toggleMute(AudioDeviceID device, ChangeAnswer answered = {}) override;

  // The status of a write to a device that is not the default sink now.
  static constexpr std::int32_t noSuchDeviceStatus = -1;

  PulseAudioConnection &connection() { return *connection_; }

private:
  std::optional<PulseAudioConnection::Sink> sink(AudioDeviceID device) const;
  // What hears the server's answer to a write, on the connection's thread:
  // a refusal goes to the later failures, and a recovery after one.
  PulseAudioConnection::WriteAnswer reportAnswer(DesktopService service) const;
  // Queues a step or a turn of the mute through `queue`, its answer going
  // to the failures and to `answered`.
  DesktopAnswer queueChange(DesktopService service, ChangeAnswer answered,
                           const std::function<bool(PulseAudioConnection::WriteAnswer)> &queue);

  std::shared_ptr<PulseAudioConnection> connection_;
  std::shared_ptr<DesktopFailures> failures_;
  // The connection's thread's: whether the last write of each kind failed.
  std::shared_ptr<bool> volumeFailing_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> muteFailing_ = std::make_shared<bool>(false);
};

} // namespace vesk::platform
