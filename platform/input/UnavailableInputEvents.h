/*
 * Implements the input service entirely with refusals, so a caller that checks what a creator
 * returned stops before it posts. The calls that wait for the desktop or the clipboard are not
 * overridden: the base class answers them at once, and nothing hangs on this service.
 */
#pragma once

// Synthesized input where nothing can post it: no event can be made.

#include "platform/input/InputEvents.h"

namespace vesk::platform {

class UnavailableInputEvents final : public InputEventService {
public:
  bool createEventSource(EventSourceState) override { return false; }
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState>, std::uint16_t, bool) override {
    return std::nullopt;
  }
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState>, MouseEventType, EventLocation,
                                             std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState>, ScrollUnit, std::uint32_t,
                                                   std::int32_t, std::int32_t, std::int32_t) override {
    return std::nullopt;
  }
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t, std::int64_t, std::int64_t) override {
    return std::nullopt;
  }
  std::optional<InputEvent> createPointerMotionEvent(std::optional<EventSourceState>, double, double) override {
    return std::nullopt;
  }
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState>) override { return std::nullopt; }
  // An event is a plain value that can be built without a creator, so one may still arrive here;
  // it is dropped without a report.
  void postToSystem(const InputEvent &) override {}
  void postToProcess(pid_t, const InputEvent &) override {}
};

} // namespace vesk::platform
