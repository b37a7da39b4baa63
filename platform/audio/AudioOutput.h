#pragma once

// The system's default audio output: its volume and mute. A device may be
// absent, and each property may be missing, read-only, or refuse a write.
//
// Threads: called on the main executor. Nothing calls back but a change's
// answer to a caller that waits for it (`stepVolume`); a write the sound
// server refuses later goes to the desktop's DesktopFailures route.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/answers/DesktopAnswer.h"

namespace vesk::platform {

using AudioDeviceID = std::uint32_t;

// The keyboard's sound keys by their media key numbers (the key of a
// system-defined event, as `mediaKeyForCode` reads the others), and what
// one press of a volume key moves: a sixteenth of full scale, as this
// desktop's own keys do and the simulated system's.
inline constexpr std::int32_t volumeUpSoundKey = 0;
inline constexpr std::int32_t volumeDownSoundKey = 1;
inline constexpr std::int32_t muteSoundKey = 7;
inline constexpr double soundKeyVolumeStep = 1.0 / 16.0;

enum class AudioOutputProperty {
  // The virtual main volume, 0.0 to 1.0.
  volume,
  // Non-zero for muted.
  mute,
};

class AudioOutput {
public:
  virtual ~AudioOutput() = default;

  // The default output device; none when the query fails or there is none.
  virtual std::optional<AudioDeviceID> defaultOutputDevice() = 0;
  virtual bool hasProperty(AudioDeviceID device, AudioOutputProperty property) = 0;
  // Whether the property can be written; none when the query fails.
  virtual std::optional<bool> isPropertySettable(AudioDeviceID device,
                                                 AudioOutputProperty property) = 0;

  virtual std::optional<float> readVolume(AudioDeviceID device) = 0;
  virtual std::optional<std::uint32_t> readMute(AudioDeviceID device) = 0;
  // Each returns the system's status: 0 for success.
  virtual std::int32_t writeVolume(AudioDeviceID device, float volume) = 0;
  virtual std::int32_t writeMute(AudioDeviceID device, std::uint32_t muted) = 0;

  // Whether the system made a change it was asked for: false when it
  // refused, or when the change was dropped unmade (its server went).
  using ChangeAnswer = std::function<void(bool made)>;

  // The volume moved by `delta` (of full scale) within 0 and 1, and mute
  // turned over, from the device's value as its system has it at that
  // moment rather than from a copy: this computer's sound server changes
  // it itself; the system the controller was made for (the simulated
  // desktop) by presses of the keyboard's sound keys, which apply that
  // system's own step. Answers as DesktopAnswer.h says: at once, whether
  // the change is on its way; `answered` then hears once whether it was
  // made, on a thread of the output's own, or at once where it was made
  // before the call returns.
  virtual DesktopAnswer stepVolume(AudioDeviceID device, float delta, ChangeAnswer answered = {}) = 0;
  virtual DesktopAnswer toggleMute(AudioDeviceID device, ChangeAnswer answered = {}) = 0;
};

} // namespace vesk::platform
