#pragma once

// A desktop the host drives: every desktop service it needs, from one
// backend. The simulated desktop gives them all from its in-memory table;
// this computer's desktop (`LinuxDesktop`) gives each from the system
// service that answers for it, or reports it unavailable. Nothing above the
// platform knows which desktop it was handed.
//
// Threads: made and called on the main executor; each service's header says
// where its callbacks come, and later failures reach the observer there.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/AudioOutput.h"
#include "platform/failures/DesktopFailures.h"
#include "platform/input/InputEvents.h"
#include "platform/media/MediaKeys.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/power/PowerAssertions.h"
#include "platform/screens/Screens.h"
#include "platform/workspace/Workspace.h"

namespace vesk::platform {

// What answers for one service, as the program reports it at start:
// "Input: X11 with XTest on :0", "Input: unavailable (no display)".
struct DesktopServiceStatus {
  std::string service;
  // What answers ("X11 with XTest on :0"); empty when nothing does.
  std::string backend;
  // Why nothing answers, when nothing does.
  std::string unavailableReason;

  bool isAvailable() const { return !backend.empty(); }
  std::string line() const;
  friend bool operator==(const DesktopServiceStatus &, const DesktopServiceStatus &) = default;
};

// The desktop's own commands, which the system the controller was made for
// gives by global keyboard shortcuts (and Mission Control and Siri, by an
// application and a key of their own).
enum class DesktopCommand { lockScreen, screenshot, showDesktop, spotlight, missionControl, siri };

class Desktop {
public:
  virtual ~Desktop() = default;

  virtual AccessibilityService &accessibility() = 0;
  virtual InputEventService &input() = 0;
  virtual Workspace &workspace() = 0;
  virtual Pasteboard &pasteboard() = 0;
  // The selection that a desktop keeps beside the pasteboard and that some
  // windows paste from (X11's PRIMARY: xterm's Shift-Insert); none where
  // there is none.
  virtual Pasteboard *primarySelection() { return nullptr; }
  virtual AudioOutput &audioOutput() = 0;
  virtual AudioInput &audioInput() = 0;
  virtual PowerAssertions &power() = 0;
  virtual DisplayPower &displayPower() = 0;
  virtual ScreenService &displays() = 0;
  virtual MediaKeys &mediaKeys() = 0;

  // The host's own window became the active one, as its window toolkit
  // tells; a desktop whose workspace sees that by itself ignores it.
  virtual void hostWindowDidBecomeActive() = 0;

  // Carries `command` out by this desktop's own means, queued (success is
  // that it was sent), or says as a sentence why it cannot. None: this
  // desktop gives it by the system's global shortcut, posted as input (the
  // simulated desktop, which stands for that system). A desktop where the
  // shortcut means nothing never lets it reach the focused application.
  // Siri: a desktop without it says why; none, its key starts it.
  virtual std::optional<core::Expected<void, std::string>> performCommand(DesktopCommand command) = 0;
  // `performCommand`, for a caller that waits for the desktop's answer:
  // `answered` runs once, on the main executor, with success once the
  // service that carries the command out did (within its bound), or with
  // why not. By default at once, with `performCommand`'s answer.
  using CommandAnswered = std::function<void(std::optional<core::Expected<void, std::string>> answer)>;
  virtual void performCommandAndAwait(DesktopCommand command, CommandAnswered answered) {
    answered(performCommand(command));
  }
  // Why this desktop cannot carry `command` out now by its own means; none
  // when it can, or when it gives the command as a shortcut. Any thread.
  virtual std::optional<std::string> commandUnavailableReason(DesktopCommand) const { return std::nullopt; }
  // What `performCommand` did, said as it is, where that is not what the
  // command's shortcut does on the system it stands for (a key sent for a
  // tool the desktop may or may not bind); none: the command's own text.
  virtual std::optional<std::string> commandDoneText(DesktopCommand) const { return std::nullopt; }

  // One entry per service, in the order the program prints them.
  virtual std::vector<DesktopServiceStatus> serviceStatus() const = 0;

  // Failures of requests this desktop answered before its services did
  // (see DesktopFailures), called on the main executor; empty to stop. A
  // desktop whose services answer at once has none.
  virtual void observeLaterFailures(DesktopFailures::Observer) {}
  // Services that went away and answer again (or that were missing at
  // start and are found), each as its status line, called on the main
  // executor; empty to stop. A desktop whose services never go has none.
  virtual void observeServicesBack(DesktopFailures::BackObserver) {}
};

} // namespace vesk::platform
