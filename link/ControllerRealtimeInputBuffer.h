#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/ClientAction.h"
#include "domain/ControllerRealtimeInput.h"

namespace vesk::link {

// Coalesces realtime input on the sending side between drains: the latest
// joystick input replaces older ones, and dial steps add up within a clamp.
class ControllerRealtimeInputBuffer {
public:
  static constexpr std::int64_t maximumBrightnessDelta = 4;
  static constexpr std::int64_t maximumVolumeDelta = 8;

  // A joystick release is returned to be sent at once; everything else waits.
  std::optional<domain::ControllerRealtimeInput> ingest(const domain::ControllerRealtimeInput &input);

  // The active joystick input (kept: it is sent again on every drain until
  // replaced or released), then the brightness and volume sums, which are
  // cleared.
  std::vector<domain::ControllerRealtimeInput> drain();

  bool hasPendingInput() const;
  void reset();

  const std::optional<domain::ControllerRealtimeInput> &activeJoystickInput() const {
    return activeJoystickInput_;
  }
  std::int64_t brightnessDelta() const { return brightnessDelta_; }
  std::int64_t volumeDelta() const { return volumeDelta_; }

  friend bool operator==(const ControllerRealtimeInputBuffer &,
                         const ControllerRealtimeInputBuffer &) = default;

private:
  std::optional<domain::ControllerRealtimeInput> activeJoystickInput_;
  std::int64_t brightnessDelta_ = 0;
  std::int64_t volumeDelta_ = 0;
};

// Keeps the latest joystick action on a client behaviour between drains.
class ClientRealtimeJoystickBuffer {
public:
  // A joystick release clears the active action and is returned to be sent
  // at once; any other action replaces the active one.
  std::optional<domain::ClientRealtimeAction> ingest(const domain::ClientRealtimeAction &action);

  // The release that ends the active action, addressed like it; the buffer
  // keeps the action.
  std::optional<domain::ClientRealtimeAction> releaseAction() const;

  void reset();

  const std::optional<domain::ClientRealtimeAction> &activeAction() const { return activeAction_; }

  friend bool operator==(const ClientRealtimeJoystickBuffer &,
                         const ClientRealtimeJoystickBuffer &) = default;

private:
  std::optional<domain::ClientRealtimeAction> activeAction_;
};

} // namespace vesk::link
