#pragma once

// The simulated desktop: a deterministic, in-memory stand-in for every
// desktop service the host drives (Accessibility, input events, the
// workspace, the pasteboard, audio output and input, power assertions,
// the displays and speech recognition), each service's simulation working
// on one shared table of simulated processes.
// Tests and the host's simulated mode build applications with element trees
// on it, script how those applications react to keys, presses and writes,
// inject faults, and inspect what the host did: the Accessibility calls,
// the posted events with their targets, opened URLs and applications,
// pasteboard writes, audio writes and power assertions (the newest of each,
// as SimulatedRecord keeps them, or all of them once a test asks).
//
// It is confined to the main executor, like the services it stands for.
// Launch completions and workspace notifications are posted to the executor
// it was given, so a test drives them with ManualExecutor::runUntilIdle.

#include <string_view>

#include "core/Executor.h"
#include "platform/desktop/Desktop.h"
#include "platform/media/PostedMediaKeys.h"
#include "platform/simulated/SimulatedAccessibility.h"
#include "platform/simulated/SimulatedAudioInput.h"
#include "platform/simulated/SimulatedAudioOutput.h"
#include "platform/simulated/SimulatedInputEvents.h"
#include "platform/simulated/SimulatedPasteboard.h"
#include "platform/simulated/SimulatedPowerAssertions.h"
#include "platform/simulated/SimulatedScreens.h"
#include "platform/simulated/SimulatedSpeechRecognition.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedWorkspace.h"

namespace vesk::platform {

// The process table comes first among the bases, so that it is built before
// the services that hold it and outlives them.
class SimulatedDesktop final : public SimulatedProcesses,
                               public SimulatedAccessibility,
                               public SimulatedInputEvents,
                               public SimulatedWorkspace,
                               public SimulatedPasteboard,
                               public SimulatedAudioOutput,
                               public SimulatedAudioInput,
                               public SimulatedPowerAssertions,
                               public SimulatedScreens,
                               public SimulatedSpeechRecognition,
                               public Desktop {
public:
  explicit SimulatedDesktop(core::Executor &mainExecutor);
  ~SimulatedDesktop() override;
  SimulatedDesktop(const SimulatedDesktop &) = delete;
  SimulatedDesktop &operator=(const SimulatedDesktop &) = delete;

  static constexpr std::string_view missionControlBundleIdentifier = "com.apple.exposelauncher";
  static constexpr std::string_view missionControlURL = "/System/Applications/Mission Control.app";

  // Installs the system's own applications that the host opens by
  // location: Mission Control, a launcher that shows the overview and
  // never comes to the front itself.
  void installSystemApplications();

  // Both services observe: elements' notifications and workspace events.
  using SimulatedAccessibility::observe;
  using SimulatedWorkspace::observe;

  // Every service is this one object.
  AccessibilityService &accessibility() override { return *this; }
  InputEventService &input() override { return *this; }
  Workspace &workspace() override { return *this; }
  Pasteboard &pasteboard() override { return *this; }
  AudioOutput &audioOutput() override { return *this; }
  AudioInput &audioInput() override { return *this; }
  PowerAssertions &power() override { return *this; }
  DisplayPower &displayPower() override { return *this; }
  ScreenService &displays() override { return *this; }
  // As the window toolkit would tell the system.
  void hostWindowDidBecomeActive() override { announceHostDidBecomeActive(); }
  // As the system it stands for: each command's global shortcut posted to
  // the system's stream, which the input service records (done once
  // posted), and Mission Control its application opened (done once open).
  // Posting needs Accessibility trust.
  DesktopAnswer performCommand(DesktopCommand command, DesktopAnswered answered = {}) override;
  // Its Siri key starts Siri.
  std::optional<std::string> siriUnavailableSentence() const override { return std::nullopt; }
  // Media and brightness keys are posted as system-defined key events.
  MediaKeys &mediaKeys() override { return postedMediaKeys_; }
  // Volume and mute change by presses of the sound keys, posted as
  // system-defined key events (one press a sixteenth of full scale), which
  // the system applies (see `postToSystem`): made once posted. Posting
  // needs Accessibility trust.
  DesktopAnswer stepVolume(AudioDeviceID device, float delta, ChangeAnswer answered = {}) override;
  DesktopAnswer toggleMute(AudioDeviceID device, ChangeAnswer answered = {}) override;
  // Every service is simulated.
  std::vector<DesktopServiceStatus> serviceStatus() const override;

  // As the system does, a sound key posted to the system's stream reaches
  // the audio output as well as the frontmost application.
  void postToSystem(const InputEvent &event) override;

  // The limit of every record the services keep (SimulatedRecord); none
  // keeps every entry, for a test that looks further back.
  void setRecordLimit(std::optional<std::size_t> limit);

private:
  // Posts the sound key `key` `presses` times, then tells `answered`.
  DesktopAnswer pressSoundKeys(std::int32_t key, int presses, const ChangeAnswer &answered);

  PostedMediaKeys postedMediaKeys_;
};

} // namespace vesk::platform
