#include "platform/desktop/SimulatedDesktop.h"

namespace vesk::platform {

SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor)
    : SimulatedAccessibility(static_cast<SimulatedProcesses &>(*this)),
      SimulatedInputEvents(static_cast<SimulatedProcesses &>(*this)),
      SimulatedWorkspace(static_cast<SimulatedProcesses &>(*this), mainExecutor) {}

SimulatedDesktop::~SimulatedDesktop() = default;

void SimulatedDesktop::installSystemApplications() {
  install(std::string(missionControlBundleIdentifier), std::filesystem::path(missionControlURL),
          BundleInfo::withStrings({{"CFBundleIdentifier", std::string(missionControlBundleIdentifier)},
                                   {"CFBundleName", "Mission Control"},
                                   {"LSUIElement", "1"}}),
          [](SimulatedApplication &application) {
            application.setActivationPolicy(ActivationPolicy::accessory);
            application.setComesForwardOnActivate(false);
          });
}

} // namespace vesk::platform
