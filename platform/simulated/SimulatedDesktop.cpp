#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::platform {

SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor)
    : SimulatedAccessibility(static_cast<SimulatedProcesses &>(*this)),
      SimulatedInputEvents(static_cast<SimulatedProcesses &>(*this)),
      SimulatedWorkspace(static_cast<SimulatedProcesses &>(*this), mainExecutor), SimulatedAudioInput(mainExecutor),
      SimulatedSpeechRecognition(mainExecutor) {}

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

void SimulatedDesktop::postToSystem(const InputEvent &event) {
  SimulatedInputEvents::postToSystem(event);
  // A media key is a system-defined event of subtype 8 whose data1 holds the
  // key number above bit 16 and its state in bits 8 to 15 (0x0A down, 0x0B
  // up); the system acts on the key's press.
  constexpr std::int16_t mediaKeySubtype = 8;
  constexpr std::int64_t keyDownState = 0x0A;
  const auto *system = std::get_if<SystemDefinedEvent>(&event.body);
  if (!system || system->subtype != mediaKeySubtype || ((system->data1 >> 8) & 0xFF) != keyDownState)
    return;
  pressSoundKey(static_cast<std::int32_t>((system->data1 >> 16) & 0xFFFF));
}

std::vector<DesktopServiceStatus> SimulatedDesktop::serviceStatus() const {
  std::vector<DesktopServiceStatus> status;
  for (const char *service : {"Input", "Windows", "Workspace", "Screens", "Clipboard", "Display sleep", "Volume",
                              "Microphones", "Keep Awake"})
    status.push_back(DesktopServiceStatus{service, "simulated", {}});
  return status;
}

void SimulatedDesktop::setRecordLimit(std::optional<std::size_t> limit) {
  SimulatedProcesses::setRecordLimit(limit);
  SimulatedAccessibility::setRecordLimit(limit);
  SimulatedInputEvents::setRecordLimit(limit);
  SimulatedWorkspace::setRecordLimit(limit);
  SimulatedPowerAssertions::setRecordLimit(limit);
}

} // namespace vesk::platform
