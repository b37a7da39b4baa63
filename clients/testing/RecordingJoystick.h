#pragma once

// A joystick that does nothing but note each call, for the adapters' tests
// and for hosts that need one nobody moves.

#include <string>
#include <vector>

#include "clients/ClientJoystick.h"

namespace vesk::clients::testing {

class RecordingJoystick final : public ClientJoystick {
public:
  ClientJoystickResult move(ClientJoystickMotion motion, const domain::MacJoystickVector &vector) override {
    calls.push_back(std::string(motion == ClientJoystickMotion::pointer ? "pointer " : "scroll ") +
                    std::to_string(vector.x()) + "," + std::to_string(vector.y()));
    return {};
  }
  void cancelRealtimeWatchdog() override { calls.push_back("cancelWatchdog"); }
  ClientJoystickResult stopMotion() override {
    calls.push_back("stop");
    return {};
  }
  std::vector<std::string> calls;
};

} // namespace vesk::clients::testing
