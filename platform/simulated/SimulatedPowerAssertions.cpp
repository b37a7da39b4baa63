/*
 * Hands out identifiers, counting up from 1, for assertions held in a map, and moves them to a
 * record of releases when they are let go.
 */
#include "platform/simulated/SimulatedPowerAssertions.h"

namespace vesk::platform {

PowerAssertions::Answer SimulatedPowerAssertions::create(std::string_view type, std::uint32_t level,
                                                         std::string_view name, Answered answered) {
  if (powerAssertionsRefused_)
    return core::Unexpected(std::string(refusedSentence));
  PowerAssertionID id = nextAssertion_++;
  assertions_[id] = SimulatedPowerAssertion{std::string(type), level, std::string(name)};
  // Held at once: nothing is left to wait for.
  if (answered)
    answered(id);
  return id;
}

bool SimulatedPowerAssertions::release(PowerAssertionID assertion) {
  // Only releasing a held assertion uses up a refusal. With a count of 1, an unknown identifier
  // fails without changing it, the first release of a held one is refused, and the second
  // succeeds.
  if (releasesRefused_ > 0 && assertions_.count(assertion) != 0) {
    --releasesRefused_;
    return false;
  }
  if (assertions_.erase(assertion) == 0)
    return false;
  released_.add(assertion);
  return true;
}

bool SimulatedPowerAssertions::sleepDisplays() {
  if (displaySleepRefused_)
    return false;
  ++displaySleeps_;
  return true;
}

} // namespace vesk::platform
