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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/answers/DesktopAnswer.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/AudioOutput.h"
#include "platform/failures/DesktopFailures.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/input/InputEvents.h"
#include "platform/media/MediaKeys.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/power/PowerAssertions.h"
#include "platform/screens/Screens.h"
#include "platform/desktop/InputRouteWords.h"
#include "platform/input/GnomeWindowShortcuts.h"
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
// gives by global keyboard shortcuts (and Mission Control by an
// application of its own).
enum class DesktopCommand { lockScreen, screenshot, showDesktop, spotlight, missionControl };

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
  // The reader of the windows the workspace does not name, through the
  // accessibility bus (a Wayland window under GNOME); none where there is
  // none.
  virtual FrontWindowReader *frontWindowReader() { return nullptr; }
  virtual AudioOutput &audioOutput() = 0;
  virtual AudioInput &audioInput() = 0;
  virtual PowerAssertions &power() = 0;
  virtual DisplayPower &displayPower() = 0;
  virtual ScreenService &displays() = 0;
  virtual MediaKeys &mediaKeys() = 0;
  // The host's own window became the active one, as its window toolkit
  // tells; a desktop whose workspace sees that by itself ignores it.
  virtual void hostWindowDidBecomeActive() = 0;

  // Carries `command` out by this desktop's own means: the simulated
  // desktop, as the system it stands for, posts the command's shortcut
  // (and opens Mission Control's application); this computer's uses its
  // own services. A desktop that has no such command says so, with the
  // sentence its control answers. Answers as DesktopAnswer.h says, on the
  // main executor.
  virtual DesktopAnswer performCommand(DesktopCommand command, DesktopAnswered answered = {}) = 0;
  // Why this desktop has no Siri, as the sentence its control answers;
  // none where its Siri key starts it (the simulated desktop). Any thread.
  virtual std::optional<std::string> siriUnavailableSentence() const = 0;
  // What `performCommand` did, said as it is, where that is not what the
  // command's shortcut does on the system it stands for (a key sent for a
  // tool the desktop may or may not bind); none: the command's own text.
  virtual std::optional<std::string> commandDoneText(DesktopCommand) const { return std::nullopt; }

  // Where the window in front is moved by the desktop's own shortcuts (a
  // GNOME Wayland session's, whose windows no other program can move): the
  // shortcut of each window action as the user's settings have it now, or
  // why there is none. Empty where windows are moved otherwise. Any thread.
  using WindowShortcutReader = std::function<core::Expected<GtkAccelerator, std::string>(WindowShortcut)>;
  virtual WindowShortcutReader windowShortcuts() const { return {}; }
  // The words of the input route this desktop chose when it opened; none
  // where the desktop stands for no route of this computer's (the
  // simulated one), whose window keeps its own words.
  virtual std::optional<InputRouteWords> inputRouteWords() const { return std::nullopt; }
  // One entry per service, in the order the program prints them: what
  // this desktop decided for each when it opened, and again when the
  // service came or went. Any thread.
  virtual std::vector<DesktopServiceStatus> serviceStatus() const = 0;
  // The services of `serviceStatus` that cannot act now, each by its name
  // ("Keep Awake", "Input") with the reason.
  std::map<std::string, std::string> unavailableServices() const;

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
