/*
 * Reads and changes the volume and mute of whichever device is the default output at the moment of
 * the call. The service holds a reference to the AudioOutput and no device, so a switched output
 * is picked up by the next call. state() turns failures into absent values and false flags, while
 * the changing methods report them as an AutomationResult. setVolume and setMuted require a
 * settable property and write it directly; stepVolume and toggleMute leave that question to the
 * output and translate its refusal through changeFailure.
 */
#include "automation/SystemAudioService.h"

#include <cmath>
#include <utility>

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::automation {

// The listed names are also the JSON keys, so renaming a field changes the encoded form. Decoding
// needs both flags, while volume and muted may be missing.
VESK_JSON_FIELDS(SystemAudioState, volume, muted, canSetVolume, canSetMute)

namespace {

using platform::AudioOutputProperty;

// A settability query that fails counts as not settable.
bool isSettable(platform::AudioOutput &output, platform::AudioDeviceID device,
                AudioOutputProperty property) {
  return output.hasProperty(device, property) &&
         output.isPropertySettable(device, property).value_or(false);
}

// A change the output did not take, as what refused it: the sound server
// (`refused`), or the sound keys of a system that changes it by them,
// which the host may not post or which could not be made.
AutomationResult<void> changeFailure(const platform::DesktopAnswer &answer, std::string_view refused) {
  if (answer)
    return {};
  switch (answer.error().kind) {
  case platform::DesktopRefusalKind::notPermitted:
    return automationFailure(AutomationFailure::permissionDenied, std::string(domain::inputNotAvailableSentence));
  case platform::DesktopRefusalKind::notDone:
    return automationFailure(AutomationFailure::creationFailed, "The desktop has no event for this media key");
  case platform::DesktopRefusalKind::unavailable:
    return automationFailure(AutomationFailure::targetUnavailable, answer.error().detail);
  case platform::DesktopRefusalKind::refused:
    break;
  }
  return automationFailure(AutomationFailure::ioFailure, std::string(refused));
}

} // namespace

SystemAudioService::SystemAudioService(platform::AudioOutput &output) : output_(output) {}

SystemAudioState SystemAudioService::state() const {
  SystemAudioState state;
  auto device = output_.defaultOutputDevice();
  // Without a device both values stay absent and both flags false.
  if (!device)
    return state;
  if (output_.hasProperty(*device, AudioOutputProperty::volume))
    if (auto volume = output_.readVolume(*device))
      state.volume = static_cast<double>(*volume);
  // Any non-zero mute reads as muted, so 7 gives true.
  if (output_.hasProperty(*device, AudioOutputProperty::mute))
    if (auto mute = output_.readMute(*device))
      state.muted = *mute != 0;
  // A value read means the device has the property: only the settable
  // query is left, seven queries in all.
  state.canSetVolume = state.volume && output_.isPropertySettable(*device, AudioOutputProperty::volume).value_or(false);
  // This tests whether muted holds a value, not the value itself: an unmuted device (false) can
  // still report canSetMute.
  state.canSetMute = state.muted && output_.isPropertySettable(*device, AudioOutputProperty::mute).value_or(false);
  return state;
}

AutomationResult<void> SystemAudioService::setVolume(double value) {
  auto device = output_.defaultOutputDevice();
  // The range is written as a negated "inside" test so that NaN, which fails both comparisons, is
  // rejected too. The device is checked before it is dereferenced.
  if (!(value >= 0.0 && value <= 1.0) || !device ||
      !isSettable(output_, *device, AudioOutputProperty::volume))
    return automationFailure(AutomationFailure::unsupported,
                             "The default output device does not expose writable volume");
  if (output_.writeVolume(*device, static_cast<float>(value)) != 0)
    return automationFailure(AutomationFailure::ioFailure, "The output volume could not be changed");
  return {};
}

AutomationResult<void> SystemAudioService::setMuted(bool muted) {
  auto device = output_.defaultOutputDevice();
  if (!device || !isSettable(output_, *device, AudioOutputProperty::mute))
    return automationFailure(AutomationFailure::unsupported,
                             "The default output device does not expose writable mute");
  if (output_.writeMute(*device, muted ? 1 : 0) != 0)
    return automationFailure(AutomationFailure::ioFailure, "Mute could not be changed");
  return {};
}

// No settable check comes first, unlike setVolume, because the output may make the change by media
// keys instead. Without a device `answered` is dropped uncalled, and the returned failure is the
// whole answer.
AutomationResult<void> SystemAudioService::stepVolume(double delta, platform::AudioOutput::ChangeAnswer answered) {
  auto device = output_.defaultOutputDevice();
  if (!device)
    return automationFailure(AutomationFailure::unsupported, "There is no output device");
  return changeFailure(output_.stepVolume(*device, static_cast<float>(delta), std::move(answered)),
                       "The output volume could not be changed");
}

AutomationResult<void> SystemAudioService::toggleMute(platform::AudioOutput::ChangeAnswer answered) {
  auto device = output_.defaultOutputDevice();
  if (!device)
    return automationFailure(AutomationFailure::unsupported, "There is no output device");
  return changeFailure(output_.toggleMute(*device, std::move(answered)), "Mute could not be changed");
}

} // namespace vesk::automation
