#include "platform/desktop/SimulatedDesktop.h"

namespace vesk::platform {

SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor)
    : SimulatedAccessibility(static_cast<SimulatedProcesses &>(*this)),
      SimulatedInputEvents(static_cast<SimulatedProcesses &>(*this)),
      SimulatedWorkspace(static_cast<SimulatedProcesses &>(*this), mainExecutor) {}

SimulatedDesktop::~SimulatedDesktop() = default;

} // namespace vesk::platform
