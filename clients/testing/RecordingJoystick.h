#pragma once

// A joystick that does nothing but note each call, for the adapters' tests
// and for hosts that need one nobody moves.

#include <optional>
#include <string>
#include <vector>

#include "clients/ClientJoystick.h"
#include "domain/ClientAction.h"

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

// A controller's joystick input to `client`'s `behavior`, as it arrives.
inline domain::ClientRealtimeAction joystickInput(domain::ClientID client, std::string behavior,
                                                  domain::ClientInteractionType type, std::optional<double> x,
                                                  std::optional<double> y) {
  domain::ClientRealtimeAction realtime;
  realtime.clientID = std::move(client);
  realtime.behaviorID = std::move(behavior);
  realtime.interaction.type = type;
  realtime.interaction.x = x;
  realtime.interaction.y = y;
  return realtime;
}

} // namespace vesk::clients::testing
