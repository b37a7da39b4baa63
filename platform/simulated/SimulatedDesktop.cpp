/*
 * Joins the simulated services into one desktop and adds the system's part between them. A key
 * posted to the system's stream goes to the input service first and, if it is a sound key press,
 * then changes the simulated audio output. Shortcut commands, volume steps and mute therefore go
 * out as posted events and need Accessibility trust, while Mission Control is opened as an
 * application. What is posted is answered before the call returns; the opening is answered by its
 * completion.
 */
#include "platform/simulated/SimulatedDesktop.h"

#include <cmath>
#include <optional>

namespace vesk::platform {

namespace {

// The system's global shortcut of each command but Mission Control: the
// key code and the modifier flags both halves carry.
struct Shortcut {
  std::uint16_t keyCode;
  std::uint64_t flags;
};
// Mission Control has no entry, because performCommand opens it as an application before it looks
// for a shortcut.
std::optional<Shortcut> shortcutOf(DesktopCommand desktopCommand) {
  using namespace eventFlags;
  switch (desktopCommand) {
  case DesktopCommand::lockScreen:
    return Shortcut{12, control | command};
  case DesktopCommand::screenshot:
    return Shortcut{20, shift | command};
  case DesktopCommand::showDesktop:
    return Shortcut{103, secondaryFunction};
  case DesktopCommand::spotlight:
    return Shortcut{49, command};
  case DesktopCommand::missionControl:
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

// Each service is handed this object's own process table, so a launch made through one is seen by
// the others. The trust check is passed as a function, so a later change of trust is seen whenever
// it is called.
SimulatedDesktop::SimulatedDesktop(core::Executor &mainExecutor)
    : SimulatedAccessibility(static_cast<SimulatedProcesses &>(*this)),
      SimulatedInputEvents(static_cast<SimulatedProcesses &>(*this)),
      SimulatedWorkspace(static_cast<SimulatedProcesses &>(*this), mainExecutor), SimulatedAudioInput(mainExecutor),
      SimulatedSpeechRecognition(mainExecutor),
      postedMediaKeys_(static_cast<InputEventService &>(*this), [this] { return accessibilityTrusted(); }) {}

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

// With data1 0x10A00, bits 8 to 15 give 0x0A, the pressed state, and the bits from 16 up give key
// 1. The matching release carries 0x0B and stops at the check, so a press and its release change
// the audio once.
void SimulatedDesktop::postToSystem(const InputEvent &event) {
  SimulatedInputEvents::postToSystem(event);
  // A media key is a system-defined event whose data1 holds the key number
  // above bit 16 and its state in bits 8 to 15 (PostedMediaKeys.h); the
  // system acts on the key's press.
  const auto *system = std::get_if<SystemDefinedEvent>(&event.body);
  if (!system || system->subtype != mediaKeyEventSubtype || ((system->data1 >> 8) & 0xFF) != mediaKeyPressedState)
    return;
  pressSoundKey(static_cast<std::int32_t>((system->data1 >> 16) & 0xFFFF));
}

// A refusal found here is returned and `answered` is not called; an empty return means the request
// was taken. Mission Control comes before the trust check because opening it posts no event.
DesktopAnswer SimulatedDesktop::performCommand(DesktopCommand command, DesktopAnswered answered) {
  if (command == DesktopCommand::missionControl) {
    openApplication(std::string(missionControlURL), OpenConfiguration{},
                    [answered = std::move(answered)](
                        core::Expected<std::optional<RunningApplication>, WorkspaceError> opened) {
                      if (!answered)
                        return;
                      if (opened)
                        answered({});
                      else
                        answered(desktopRefusal(DesktopRefusalKind::notDone));
                    });
    return {};
  }
  if (!accessibilityTrusted())
    return desktopRefusal(DesktopRefusalKind::notPermitted);
  const auto shortcut = shortcutOf(command);
  if (!shortcut)
    return desktopRefusal(DesktopRefusalKind::notDone);
  // Each half from a new source with the hardware's state, as the system's
  // own keyboard would give it.
  for (bool down : {true, false}) {
    auto source = createEventSource(EventSourceState::hidSystemState)
                      ? std::optional(EventSourceState::hidSystemState)
                      : std::nullopt;
    auto event = createKeyboardEvent(source, shortcut->keyCode, down);
    if (!event)
      return desktopRefusal(DesktopRefusalKind::notDone);
    event->flags = shortcut->flags;
    postToSystem(*event);
  }
  if (answered)
    answered({});
  return {};
}

DesktopAnswer SimulatedDesktop::stepVolume(AudioDeviceID, float delta, ChangeAnswer answered) {
  // Rounds to whole presses: a delta of 0.125 is two steps of 0.0625. A delta of 0.03 is 0.48 of a
  // step, so no press is made and, given trust, the call still answers as done.
  const int presses = static_cast<int>(std::lround(std::fabs(delta) / volumeKeyStep));
  return pressSoundKeys(delta > 0 ? volumeUpKey : volumeDownKey, presses, answered);
}

DesktopAnswer SimulatedDesktop::toggleMute(AudioDeviceID, ChangeAnswer answered) {
  return pressSoundKeys(muteKey, 1, answered);
}

DesktopAnswer SimulatedDesktop::pressSoundKeys(std::int32_t key, int presses, const ChangeAnswer &answered) {
  if (!accessibilityTrusted())
    return desktopRefusal(DesktopRefusalKind::notPermitted);
  // A press that cannot be made stops the rest; those before stay posted.
  for (int press = 0; press < presses; ++press)
    if (!postMediaKeyPress(*this, key))
      return desktopRefusal(DesktopRefusalKind::notDone);
  if (answered)
    answered(true);
  return {};
}

std::vector<DesktopServiceStatus> SimulatedDesktop::serviceStatus() const {
  std::vector<DesktopServiceStatus> status;
  for (const char *service : {"Input", "Windows", "Workspace", "Screens", "Clipboard", "Display sleep", "Volume",
                              "Microphones", "Keep Awake"})
    status.push_back(DesktopServiceStatus{service, "simulated", {}});
  return status;
}

void SimulatedDesktop::setRecordLimit(std::optional<std::size_t> limit) {
  // Each base is named in full, since an unqualified call would find this method again and never
  // end.
  SimulatedProcesses::setRecordLimit(limit);
  SimulatedAccessibility::setRecordLimit(limit);
  SimulatedInputEvents::setRecordLimit(limit);
  SimulatedWorkspace::setRecordLimit(limit);
  SimulatedPowerAssertions::setRecordLimit(limit);
}

} // namespace vesk::platform
