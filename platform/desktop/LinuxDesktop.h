#pragma once

// This computer's desktop: each service from the system service that
// answers for it, or unavailable with the reason, never simulated.
//
// Threads: a backend that owns a foreign event loop (the X connection, the
// sound server's connection) runs it on a thread of its own and keeps a
// copy of what the host reads synchronously (the frontmost application,
// the screens, the clipboard's change count, the volume, the microphones)
// current through its events; requests are queued there, so no call from
// the main executor waits on a server. Events for
// the host's observers are posted to the main executor given at opening.
// The session's services (keep-awake, media players, the screen lock, the
// backlight) are reached the same way on the D-Bus thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Threads.h"
#include "platform/applications/DesktopApplications.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/desktop/Desktop.h"
#include "platform/frontwindow/FrontWindow.h"

namespace vesk::platform {

class LinuxDesktop final : public Desktop {
public:
  // Opens the desktop of `displayName` (the X display; empty for none), with
  // the session and system buses at `buses` and the backlights below
  // `sysfsRoot`. `mainExecutor` must outlive the desktop. Each is said: the
  // program gives the environment's buses and "/sys", a test its own
  // (platform/testing/TestLinuxDesktop.h). `makeQueue` makes the desktop
  // entries' queues.
  static std::unique_ptr<LinuxDesktop> open(core::Executor &mainExecutor, const std::string &displayName,
                                            const DBusBusAddresses &buses, const std::filesystem::path &sysfsRoot,
                                            const core::QueueFactory &makeQueue = core::systemQueues());
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop &) = delete;
  LinuxDesktop &operator=(const LinuxDesktop &) = delete;

  AccessibilityService &accessibility() override;
  InputEventService &input() override;
  Workspace &workspace() override;
  Pasteboard &pasteboard() override;
  // X11's PRIMARY selection, where the CLIPBOARD one is there too.
  Pasteboard *primarySelection() override;
  FrontWindowReader *frontWindowReader() override;
  AudioOutput &audioOutput() override;
  AudioInput &audioInput() override;
  PowerAssertions &power() override;
  DisplayPower &displayPower() override;
  ScreenService &displays() override;
  // MPRIS players and logind's backlight.
  MediaKeys &mediaKeys() override;
  // The workspace sees the host's own window become active by itself.
  void hostWindowDidBecomeActive() override {}
  // Show desktop and screenshot by X11's neutral means (done once sent),
  // the lock screen by the screensaver or logind (done once locked);
  // Spotlight and Mission Control are not available. Where the service
  // that does it cannot act, the answer is its line's reason.
  DesktopAnswer performCommand(DesktopCommand command, DesktopAnswered answered = {}) override;
  // Linux has no equivalent.
  std::optional<std::string> siriUnavailableSentence() const override;
  // The screenshot is the Print key, sent: what becomes of it is the
  // desktop's.
  std::optional<std::string> commandDoneText(DesktopCommand command) const override;
  // Each service's line is decided once at opening from what answered
  // then, and again whenever a service that comes and goes did: the
  // window manager (show desktop's), the sound server, a bus, the
  // screensaver.
  std::optional<InputRouteWords> inputRouteWords() const override;
  WindowShortcutReader windowShortcuts() const override;
  std::vector<DesktopServiceStatus> serviceStatus() const override;
  void observeLaterFailures(DesktopFailures::Observer observer) override;
  // The sound server's and the buses' services, when one goes or comes
  // back: a line that turns unavailable is a later failure of its service
  // ("Media keys are not available: the session bus went away"; the sound
  // server's connection tells of its own loss), one that answers again is
  // told here with " (back)" after it.
  void observeServicesBack(DesktopFailures::BackObserver observer) override;
  // Each reading of the desktop's application entries, on the main
  // executor: they are read in the background, so the first comes a while
  // after opening (at once when one came before the observer was set); later
  // ones follow a refresh. None without a display.
  using ApplicationsObserver = std::function<void(const DesktopApplicationsRead &read)>;
  void observeApplications(ApplicationsObserver observer);
  // The host is stopping: the readings in the background (the application
  // entries and their icons) are given up, so that they leave the processor
  // to the stop. The desktop still answers from what it read.
  void stopReading();
  // The system refused the display's connection its thread: the display is
  // there, and the host cannot serve it now.
  std::optional<core::ThreadRefused> displayRefused() const;
  // The system refused a thread the desktop cannot serve without: the
  // display's connection's, or one of the desktop entries' queues'.
  std::optional<core::ThreadRefused> startRefused() const;

  struct Services;

private:
  explicit LinuxDesktop(std::unique_ptr<Services> services);
  // Main executor: decides every service's line again and keeps it for
  // `serviceStatus`.
  std::vector<DesktopServiceStatus> decideStatus();
  // Main executor: decides every service's line again, and tells of each
  // line of a service that comes and goes whose availability changed since
  // it was last looked at.
  void noteComingAndGoing();
  // Main executor: the sound server's loss, heard in order. Its lines are
  // taken as gone even when a server has answered again by the time this
  // runs (a restart quicker than the main executor's turn), so that its
  // return is still told.
  void noteSoundServerLost();
  // Main executor: the front window's reader failed, or the bus it reads
  // went, or it reads again (`newBus`: on a bus that started after it found
  // none, or another): the windows' line is decided again, and its change
  // told once, its return with " (back)".
  void noteFrontWindowHealth(const std::optional<FrontWindowUnread> &failure, bool newBus);
  // The applications that did not answer were silent past their bound:
  // the window in front is now the one nothing names, said once.
  void noteFrontWindowSilenceEnded(const std::string &why);
  std::unique_ptr<Services> services_;
};

} // namespace vesk::platform
