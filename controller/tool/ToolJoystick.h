#pragma once

// The joystick knob of an agent client as the controller tool plays it: a
// touch at a displacement from the knob's centre, and a lift, shaped by the
// controller model into what a controller sends for the stored client
// joystick mode.
//
// Pointer and scroll: each touch is a move, mapped to a vector and sent as
// realtime input ("client.joystick.pointer" or ".scroll"; for the Mac
// client, the parts of its own "mac.joystick"); a lift sends the release and, in pointer mode when the
// touch stayed a press, the centre press's click on the Mac. Commands: a
// touch that pushes the gate to a direction sends the command assigned to
// it; a lift re-arms the gate.

#include <map>
#include <string>
#include <vector>

#include "controller/ControllerOptions.h"
#include "controller/JoystickShaping.h"
#include "domain/ClientID.h"
#include "domain/JoystickDirection.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::controller {

class ToolJoystick {
public:
  // A touch nearer the centre than this share of the radius is a press.
  static constexpr double pressFraction = 0.2;

  ToolJoystick(ClientJoystickMode mode, domain::ClientID client, double radius,
               std::map<domain::JoystickDirection, std::string> assignments);

  std::vector<wire::ControllerWirePayload> touch(double dx, double dy);
  std::vector<wire::ControllerWirePayload> lift();

private:
  std::string realtimeBehaviorID() const;

  ClientJoystickMode mode_;
  domain::ClientID client_;
  double radius_;
  std::map<domain::JoystickDirection, std::string> assignments_;
  JoystickGate gate_;
  JoystickPressArbiter press_;
};

} // namespace vesk::controller
