#pragma once

// The output volume and mute for the Mac state, and changes to them. Where
// the output changes itself (this computer's sound server), a turn of the
// dial moves the volume a sixteenth of full scale a press, and the mute
// turns over, from the value the system has at that moment; no key is
// posted, so no input permission is needed. Elsewhere (the system the
// controller was made for, simulated) every change is a press of the
// keyboard's volume or mute key, so the system applies its own step and
// shows its own display. Confined to the main executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "automation/SystemAudioService.h"
#include "clients/mac/MacActionResult.h"
#include "domain/MacStateSnapshot.h"

namespace vesk::clients {

class SystemVolumeController {
public:
  static constexpr std::int32_t volumeUpKey = platform::volumeUpSoundKey;
  static constexpr std::int32_t volumeDownKey = platform::volumeDownSoundKey;
  static constexpr std::int32_t muteKey = platform::muteSoundKey;
  // One press of a volume key where the output changes itself.
  static constexpr double volumeStep = platform::soundKeyVolumeStep;

  using TrustCheck = std::function<bool()>;
  // Posts a media key's press and release; true when both were posted.
  using MediaKeyPoster = std::function<bool(std::int32_t key)>;

  // `audio` must outlive the controller.
  SystemVolumeController(automation::SystemAudioService &audio, TrustCheck accessibilityTrusted,
                         MediaKeyPoster postMediaKey);

  // The audio half of the Mac state, with the other two fields as given.
  domain::MacStateSnapshot snapshot(const std::optional<std::string> &activeBundleIdentifier,
                                    std::uint64_t sequence) const;
  MacActionResult<> toggleMute();
  // Up for a positive count, down for a negative one, at most four presses.
  MacActionResult<> changeVolume(std::int64_t steps);

  // The same, where the output changes itself and makes the change after
  // the call returns: the result then holds true, and `made` hears once,
  // on a thread of the output's own, whether it was made. False: nothing
  // is left to wait for (nothing to step, or the keys were posted), and
  // `made` is never called; nor after a failure.
  using ChangeAnswer = platform::AudioOutput::ChangeAnswer;
  MacActionResult<bool> toggleMute(ChangeAnswer made);
  MacActionResult<bool> changeVolume(std::int64_t steps, ChangeAnswer made);

private:
  MacActionResult<> press(std::int32_t key, int times);

  automation::SystemAudioService &audio_;
  TrustCheck accessibilityTrusted_;
  MediaKeyPoster postMediaKey_;
};

} // namespace vesk::clients
