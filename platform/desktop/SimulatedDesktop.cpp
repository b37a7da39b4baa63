/*
 * Joins simulated services into one desktop: accessibility, input and the workspace are handed the
 * same SimulatedProcesses base, and the workspace alone also takes the executor.
 */
#include "platform/desktop/SimulatedDesktop.h"

namespace vesk::platform {

SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor)
    : SimulatedAccessibility(static_cast<SimulatedProcesses &>(*this)),
      SimulatedInputEvents(static_cast<SimulatedProcesses &>(*this)),
      SimulatedWorkspace(static_cast<SimulatedProcesses &>(*this), mainExecutor) {}

SimulatedDesktop::~SimulatedDesktop() = default;

// Each base has a setter of its own, so the limit is passed on five times.
void SimulatedDesktop::setRecordLimit(std::optional<std::size_t> limit) {
  SimulatedProcesses::setRecordLimit(limit);
  SimulatedAccessibility::setRecordLimit(limit);
  SimulatedInputEvents::setRecordLimit(limit);
  SimulatedWorkspace::setRecordLimit(limit);
  SimulatedPowerAssertions::setRecordLimit(limit);
}

} // namespace vesk::platform
