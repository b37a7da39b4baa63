/*
 * Wraps another input service and turns volume and mute key events into writes on the audio
 * output. Creation and both posting calls classify an event with soundKeyOf, and whatever it does
 * not recognise goes to the wrapped service. A recognised event takes the same path from either
 * posting call, ending in press when its state is down.
 */
#include "platform/audio/SoundKeyInput.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace vesk::platform {

namespace {

// A media key is a system-defined event of subtype 8 whose data1 holds the
// key number above bit 16 and its state in bits 8 to 15 (0x0A down, 0x0B
// up).
constexpr std::int16_t soundKeyEventSubtype = 8;
constexpr std::int64_t soundKeyDownState = 0x0A;

std::optional<std::int32_t> soundKeyOf(std::int16_t subtype, std::int64_t data1) {
  if (subtype != soundKeyEventSubtype)
    return std::nullopt;
  // The mask keeps bits 16 to 31 only: data1 0x70A00 gives key 7, mute, with state 0x0A.
  const auto key = static_cast<std::int32_t>((data1 >> 16) & 0xFFFF);
  if (key != SoundKeyInput::volumeUpKey && key != SoundKeyInput::volumeDownKey && key != SoundKeyInput::muteKey)
    return std::nullopt;
  return key;
}

} // namespace

SoundKeyInput::SoundKeyInput(std::shared_ptr<InputEventService> input, AudioOutput &output)
    : input_(std::move(input)), output_(output) {}

bool SoundKeyInput::press(AudioOutput &output, std::int32_t key) {
  auto device = output.defaultOutputDevice();
  if (!device)
    return false;
  if (key == muteKey) {
    // An answer that holds a status is final, even a failing one; only an empty answer falls back
    // to reading and writing.
    if (auto toggled = output.toggleMute(*device))
      return *toggled == 0;
    auto muted = output.readMute(*device);
    return muted && output.writeMute(*device, *muted != 0 ? 0u : 1u) == 0;
  }
  if (key != volumeUpKey && key != volumeDownKey)
    return false;
  const float step = key == volumeUpKey ? volumeStep : -volumeStep;
  if (auto stepped = output.stepVolume(*device, step))
    return *stepped == 0;
  auto volume = output.readVolume(*device);
  if (!volume)
    return false;
  // Clamping keeps a step near either end in range: 0.97 + 0.0625 is written as 1.0. At full
  // volume the write still happens, so its status decides the result.
  return output.writeVolume(*device, std::clamp(*volume + step, 0.0f, 1.0f)) == 0;
}

std::optional<InputEvent> SoundKeyInput::createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                                  std::int64_t data2) {
  if (!soundKeyOf(subtype, data1))
    return input_->createSystemDefinedEvent(subtype, data1, data2);
  if (!output_.defaultOutputDevice())
    return std::nullopt;
  InputEvent event;
  event.body = SystemDefinedEvent{subtype, data1, data2};
  return event;
}

void SoundKeyInput::postToSystem(const InputEvent &event) {
  const auto *system = std::get_if<SystemDefinedEvent>(&event.body);
  auto key = system ? soundKeyOf(system->subtype, system->data1) : std::nullopt;
  if (!key) {
    input_->postToSystem(event);
    return;
  }
  // Other states, key up included, end here without effect, so a down and up pair steps the volume
  // once.
  if (((system->data1 >> 8) & 0xFF) == soundKeyDownState)
    (void)press(output_, *key);
}

void SoundKeyInput::postToProcess(pid_t processIdentifier, const InputEvent &event) {
  const auto *system = std::get_if<SystemDefinedEvent>(&event.body);
  if (system && soundKeyOf(system->subtype, system->data1)) {
    // The sound keys act on the whole system, whoever they were meant for.
    postToSystem(event);
    return;
  }
  input_->postToProcess(processIdentifier, event);
}

} // namespace vesk::platform
