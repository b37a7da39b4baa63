#pragma once

// The keyboard's sound keys on a desktop whose input system cannot make
// them (X has no events for them): the media key events of volume up,
// volume down and mute are made here, and posting one acts on the audio
// output as this desktop's own keys do: a volume key moves the volume a
// sixteenth of full scale, within 0 to 1; the mute key toggles mute. Every
// other event is the input service's underneath, unchanged.
//
// Threads: as the input service underneath and the audio output allow
// (the host calls both from its main executor).

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio/AudioOutput.h"
#include "platform/input/InputEvents.h"

namespace vesk::platform {

class SoundKeyInput final : public InputEventService {
public:
  // Media key numbers of the sound keys.
  static constexpr std::int32_t volumeUpKey = 0;
  static constexpr std::int32_t volumeDownKey = 1;
  static constexpr std::int32_t muteKey = 7;
  static constexpr float volumeStep = 1.0f / 16.0f;

  // `output` must outlive the input.
  SoundKeyInput(std::shared_ptr<InputEventService> input, AudioOutput &output);

  // What a press of a sound key does to `output`; false for any other key,
  // or when the output has no such control or refuses the write.
  static bool press(AudioOutput &output, std::int32_t key);

  bool createEventSource(EventSourceState state) override { return input_->createEventSource(state); }
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source, std::uint16_t keyCode,
                                                bool keyDown) override {
    return input_->createKeyboardEvent(source, keyCode, keyDown);
  }
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source, MouseEventType type,
                                             EventLocation location, std::uint32_t button) override {
    return input_->createMouseEvent(source, type, location, button);
  }
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source, ScrollUnit unit,
                                                   std::uint32_t wheelCount, std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override {
    return input_->createScrollWheelEvent(source, unit, wheelCount, wheel1, wheel2, wheel3);
  }
  // A sound key's event while there is an output device to act on;
  // anything else as the input service makes it.
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override {
    return input_->createNullEvent(source);
  }
  // A sound key acts on its press and is never handed on; anything else
  // is posted by the input service.
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;

private:
  std::shared_ptr<InputEventService> input_;
  AudioOutput &output_;
};

} // namespace vesk::platform
