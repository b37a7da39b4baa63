#pragma once

// Power where nothing answers: no assertion can be held, and the displays
// cannot be put to sleep.

#include "platform/power/PowerAssertions.h"

namespace vesk::platform {

class UnavailablePowerAssertions final : public PowerAssertions {
public:
  std::optional<PowerAssertionID> create(std::string_view, std::uint32_t, std::string_view) override {
    return std::nullopt;
  }
  bool release(PowerAssertionID) override { return false; }
};

class UnavailableDisplayPower final : public DisplayPower {
public:
  bool sleepDisplays() override { return false; }
};

} // namespace vesk::platform
