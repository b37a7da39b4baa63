#pragma once

// The joystick of this computer as a desktop client drives it: the agent
// clients pass their pointer and scroll input on to it without knowing the
// Mac controls that implement it.

#include "core/Error.h"
#include "domain/ControllerAction.h"
#include "domain/ControllerActionResult.h"

namespace vesk::clients {

using ClientJoystickResult = core::Expected<void, domain::ControllerActionError>;

enum class ClientJoystickMotion { pointer, scroll };

// Main executor only.
class ClientJoystick {
public:
  virtual ~ClientJoystick() = default;
  // Moves the pointer or scrolls by the deflection until the next input,
  // the watchdog or a stop.
  virtual ClientJoystickResult move(ClientJoystickMotion motion, const domain::MacJoystickVector &vector) = 0;
  // Invalidates the pending watchdog, so that it stops nothing.
  virtual void cancelRealtimeWatchdog() = 0;
  // Stops every motion.
  virtual ClientJoystickResult stopMotion() = 0;
};

} // namespace vesk::clients
