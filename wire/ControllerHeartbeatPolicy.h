#pragma once

#include "core/Time.h"

namespace vesk::wire {

// How often a heartbeat is due and when silence means the peer is gone.
// The host only answers pings; the controller side drives this.
struct ControllerHeartbeatPolicy {
  static constexpr core::Seconds interval{4.0};
  static constexpr core::Seconds timeout{12.0};

  // Exactly `timeout` of silence is not yet expired.
  static bool isExpired(core::Date lastSeen, core::Date now);
};

} // namespace vesk::wire
