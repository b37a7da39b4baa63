#pragma once

// The output volume and mute for the Mac state, and changes to them: a
// turn of the dial moves the volume a sixteenth of full scale a press, and
// the mute turns over, each as the desktop's output does it
// (AudioOutput::stepVolume): this computer's sound server from the value
// it has at that moment, so no input is posted and no input permission is
// needed; the system the controller was made for (simulated) by presses of
// its volume and mute keys, which apply its own step and show its own
// display. Confined to the main executor.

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
  // One press of a volume key: a sixteenth of full scale.
  static constexpr double volumeStep = platform::soundKeyVolumeStep;

  using TrustCheck = std::function<bool()>;

  // `audio` must outlive the controller.
  SystemVolumeController(automation::SystemAudioService &audio, TrustCheck accessibilityTrusted);

  // The audio half of the Mac state, with the other two fields as given.
  domain::MacStateSnapshot snapshot(const std::optional<std::string> &activeBundleIdentifier,
                                    std::uint64_t sequence) const;

  // Up for a positive count, down for a negative one, at most four presses'
  // worth; the mute turned over. After success the change may still be on
  // its way: `made`, when given, hears once whether it was made, on a
  // thread of the output's own or at once; after a failure it is never
  // called. A turn of no steps changes nothing but asks for the trust a
  // press would.
  using ChangeAnswer = platform::AudioOutput::ChangeAnswer;
  MacActionResult<> toggleMute(ChangeAnswer made = {});
  MacActionResult<> changeVolume(std::int64_t steps, ChangeAnswer made = {});

private:
  automation::SystemAudioService &audio_;
  TrustCheck accessibilityTrusted_;
};

} // namespace vesk::clients
