#pragma once

// The volume and mute of the default output device.

#include <optional>

#include "automation/AutomationError.h"
#include "core/JsonFwd.h"
#include "platform/audio/AudioOutput.h"

namespace vesk::automation {

struct SystemAudioState {
  std::optional<double> volume; // 0.0 to 1.0 as the device reports it
  std::optional<bool> muted;
  // Never true without the value it writes.
  bool canSetVolume = false;
  bool canSetMute = false;

  friend bool operator==(const SystemAudioState &, const SystemAudioState &) = default;
};
VESK_JSON_CODABLE(SystemAudioState);

class SystemAudioService {
public:
  // `output` must outlive the service.
  explicit SystemAudioService(platform::AudioOutput &output);

  // What can be read now; never fails.
  SystemAudioState state() const;
  // Accepts 0.0 to 1.0 inclusive.
  AutomationResult<void> setVolume(double value);
  AutomationResult<void> setMuted(bool muted);
  // The volume moved by `delta` of full scale from its system's current
  // value, or mute turned over, as the output does it (see
  // AudioOutput::stepVolume). After success the change may still be on
  // its way: `answered`, when given, hears once whether it was made, on a
  // thread of the output's own or at once.
  AutomationResult<void> stepVolume(double delta, platform::AudioOutput::ChangeAnswer answered = {});
  AutomationResult<void> toggleMute(platform::AudioOutput::ChangeAnswer answered = {});

private:
  platform::AudioOutput &output_;
};

} // namespace vesk::automation
