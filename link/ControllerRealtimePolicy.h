#pragma once

#include <chrono>

#include "core/Time.h"

namespace vesk::link {

// Timing of realtime input (joystick, brightness, volume).
struct ControllerRealtimePolicy {
  // How often the sending side drains its buffers.
  static constexpr std::chrono::milliseconds flushInterval{33};
  // Realtime input older than this is stale; the host's dispatcher applies
  // the same limit to what it receives.
  static constexpr core::Seconds maximumInputAge{0.25};
  // Motion driven by realtime input stops when nothing new came for this long.
  static constexpr std::chrono::milliseconds watchdogInterval{150};
};

} // namespace vesk::link
