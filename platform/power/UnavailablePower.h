#pragma once

// Power where nothing answers: no assertion can be held, and the displays
// cannot be put to sleep.

#include <string>
#include <utility>

#include "core/Error.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::platform {

class UnavailablePowerAssertions final : public PowerAssertions {
public:
  // `reason`: why nothing answers ("no logind (no system bus), ...").
  explicit UnavailablePowerAssertions(std::string reason = "nothing keeps this computer awake")
      : reason_(std::move(reason)) {}
  Answer create(std::string_view, std::uint32_t, std::string_view, Answered) override {
    return core::Unexpected(core::notAvailableSentence(keepAwakeService, reason_));
  }
  bool release(PowerAssertionID) override { return false; }
  std::optional<std::string> unavailableReason() const override { return reason_; }

private:
  std::string reason_;
};

class UnavailableDisplayPower final : public DisplayPower {
public:
  bool sleepDisplays() override { return false; }
};

} // namespace vesk::platform
