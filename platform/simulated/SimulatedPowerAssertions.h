#pragma once

// The simulated power effects: held and released assertions kept for
// inspection, and a switch that makes the system refuse new ones; display
// sleeps counted, and a switch that makes the system refuse them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/simulated/SimulatedRecord.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::platform {

struct SimulatedPowerAssertion {
  std::string type;
  std::uint32_t level = 0;
  std::string name;
  friend bool operator==(const SimulatedPowerAssertion &, const SimulatedPowerAssertion &) = default;
};

class SimulatedPowerAssertions : public PowerAssertions, public DisplayPower {
public:
  void refusePowerAssertions(bool flag) { powerAssertionsRefused_ = flag; }
  // The next `count` releases are refused; their assertions stay held.
  void refusePowerAssertionReleases(std::size_t count) { releasesRefused_ = count; }

  // The assertions held now.
  const std::map<PowerAssertionID, SimulatedPowerAssertion> &powerAssertions() const {
    return assertions_;
  }
  // The newest releases, as SimulatedRecord keeps them.
  const std::vector<PowerAssertionID> &releasedPowerAssertions() const { return released_.entries(); }
  void setRecordLimit(std::optional<std::size_t> limit) { released_.setLimit(limit); }

  Answer create(std::string_view type, std::uint32_t level, std::string_view name, Answered answered = {}) override;
  bool release(PowerAssertionID assertion) override;

  void refuseDisplaySleep(bool flag) { displaySleepRefused_ = flag; }
  // How many times the displays were put to sleep.
  std::size_t displaySleeps() const { return displaySleeps_; }
  bool sleepDisplays() override;

private:
  std::map<PowerAssertionID, SimulatedPowerAssertion> assertions_;
  SimulatedRecord<PowerAssertionID> released_;
  PowerAssertionID nextAssertion_ = 1;
  bool powerAssertionsRefused_ = false;
  std::size_t releasesRefused_ = 0;
  std::size_t displaySleeps_ = 0;
  bool displaySleepRefused_ = false;
};

} // namespace vesk::platform
