#include "platform/desktop/LinuxDesktop.h"

#include <utility>

#include "platform/accessibility/UnavailableAccessibility.h"
#include "platform/audio/UnavailableAudio.h"
#include "platform/input/UnavailableInputEvents.h"
#include "platform/pasteboard/UnavailablePasteboard.h"
#include "platform/power/UnavailablePower.h"
#include "platform/screens/UnavailableScreens.h"
#include "platform/workspace/UnavailableWorkspace.h"

namespace vesk::platform {

namespace {

constexpr const char *noDisplayReason = "no display";
constexpr const char *noSoundServerReason = "no sound server backend on this desktop yet";
constexpr const char *noPowerReason = "no power service backend on this desktop yet";

} // namespace

struct LinuxDesktop::Services {
  std::unique_ptr<AccessibilityService> accessibility;
  std::unique_ptr<InputEventService> input;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<AudioOutput> audioOutput;
  std::unique_ptr<AudioInput> audioInput;
  std::unique_ptr<PowerAssertions> powerAssertions;
  std::unique_ptr<DisplayPower> displayPower;
  std::unique_ptr<ScreenService> screens;
  std::vector<DesktopServiceStatus> status;
};

std::unique_ptr<LinuxDesktop> LinuxDesktop::open(core::Executor &mainExecutor, const std::string &displayName) {
  auto services = std::make_unique<Services>();
  auto unavailable = [&](std::string service, std::string reason) {
    services->status.push_back(DesktopServiceStatus{std::move(service), {}, std::move(reason)});
  };
  (void)displayName;
  std::string displayReason = noDisplayReason;
  services->input = std::make_unique<UnavailableInputEvents>();
  unavailable("Input", displayReason);
  services->accessibility = std::make_unique<UnavailableAccessibility>();
  unavailable("Windows", displayReason);
  services->workspace = std::make_unique<UnavailableWorkspace>(mainExecutor, displayReason);
  unavailable("Workspace", displayReason);
  services->screens = std::make_unique<UnavailableScreens>();
  unavailable("Screens", displayReason);
  services->pasteboard = std::make_unique<UnavailablePasteboard>();
  unavailable("Clipboard", displayReason);
  services->displayPower = std::make_unique<UnavailableDisplayPower>();
  unavailable("Display sleep", displayReason);
  services->audioOutput = std::make_unique<UnavailableAudioOutput>();
  unavailable("Volume", noSoundServerReason);
  services->audioInput = std::make_unique<UnavailableAudioInput>(mainExecutor, noSoundServerReason);
  unavailable("Microphones", noSoundServerReason);
  services->powerAssertions = std::make_unique<UnavailablePowerAssertions>();
  unavailable("Keep awake", noPowerReason);
  return std::unique_ptr<LinuxDesktop>(new LinuxDesktop(std::move(services)));
}

LinuxDesktop::LinuxDesktop(std::unique_ptr<Services> services) : services_(std::move(services)) {}
LinuxDesktop::~LinuxDesktop() = default;

AccessibilityService &LinuxDesktop::accessibility() { return *services_->accessibility; }
InputEventService &LinuxDesktop::input() { return *services_->input; }
Workspace &LinuxDesktop::workspace() { return *services_->workspace; }
Pasteboard &LinuxDesktop::pasteboard() { return *services_->pasteboard; }
AudioOutput &LinuxDesktop::audioOutput() { return *services_->audioOutput; }
AudioInput &LinuxDesktop::audioInput() { return *services_->audioInput; }
PowerAssertions &LinuxDesktop::powerAssertions() { return *services_->powerAssertions; }
DisplayPower &LinuxDesktop::displayPower() { return *services_->displayPower; }
ScreenService &LinuxDesktop::displays() { return *services_->screens; }
std::vector<DesktopServiceStatus> LinuxDesktop::serviceStatus() const { return services_->status; }

} // namespace vesk::platform
