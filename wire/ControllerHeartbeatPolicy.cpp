/*
 * Judges a peer's silence against the timeout: 12.0 seconds passes, 12.5 is expired.
 */
#include "wire/ControllerHeartbeatPolicy.h"

namespace vesk::wire {

bool ControllerHeartbeatPolicy::isExpired(core::Date lastSeen, core::Date now) {
  return now - lastSeen > timeout;
}

} // namespace vesk::wire
