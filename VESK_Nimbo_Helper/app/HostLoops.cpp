#include "VESK_Nimbo_Helper/app/HostLoops.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QApplication>
#include <QString>
#include <QtGlobal>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/app/HostConsole.h"
#include "VESK_Nimbo_Helper/app/HostStop.h"
#include "VESK_Nimbo_Helper/window/ControllerPairing.h"
#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "VESK_Nimbo_Helper/window/X11WindowPointerMotion.h"
#include "clients/HostWindowOpener.h"
#include "core/Error.h"
#include "core/EventLoop.h"
#include "core/Threads.h"
#include "observability/ObservabilityCenter.h"
#include "platform/dbus/DBusConnection.h"
#include "platform/files/UniqueFd.h"
#include "platform/desktop/Desktop.h"
#include "platform/loginitems/XdgAutostartLoginItems.h"
#include "platform/x11/X11DisplayProbe.h"

namespace vesk::host {

namespace {

// Qt's window needs an X display (its xcb platform) or a platform named
// for it: the build has no Wayland platform, so a Wayland session without
// XWayland (WAYLAND_DISPLAY alone) runs as one without a display, its
// input still through the compositor's remote-desktop service.
bool hasDisplay() {
  for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY"})
    if (const char *value = std::getenv(name); value && *value)
      return true;
  return false;
}

// Qt is to connect to the X display that DISPLAY names: its platform is
// xcb (the program sets it so wherever DISPLAY is set and no platform is
// named), with its options or without.
bool qtOnXDisplay() {
  const char *display = std::getenv("DISPLAY");
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (!display || !*display || !platform)
    return false;
  const std::string_view named(platform);
  return named == "xcb" || named.starts_with("xcb:");
}

// A stop asked for ends the host as it should: an event of the host that
// succeeded, with its cause as its code, as the start's ready event is.
// The display going away was asked for by no one: a warning diagnostic.
// On the core loop, whose center it is.
void journalStop(StopCause cause) {
  using namespace observability;
  if (!stopAskedFor(cause)) {
    ObservabilityLog(ObservabilityDomain::host, stopJournalCode(cause))
        .log(cause == StopCause::displayLost ? ObservabilitySeverity::warning : ObservabilitySeverity::info,
             __LINE__);
    return;
  }
  if (auto center = ObservabilityCenter::shared())
    center->record(ObservabilityEventName::clientStateChanged, ObservabilityDomain::host, ObservabilitySeverity::info,
                   std::nullopt, ObservabilityStage::host, ObservabilityOutcome::succeeded, std::nullopt,
                   std::string(stopJournalCode(cause)));
}

// The core loop as the stop reaches it, from any thread: set while it runs.
struct CoreLoopHandle {
  std::mutex mutex;
  core::EventLoop *loop = nullptr;
  std::optional<StopCause> stopAsked;
  // The loop has stopped for the stop: what was queued before it runs in
  // the grace.
  bool stopped = false;

  void running(core::EventLoop &loop_) {
    std::lock_guard lock(mutex);
    loop = &loop_;
    if (stopAsked)
      postStop();
  }
  void stopping() {
    std::lock_guard lock(mutex);
    loop = nullptr;
    stopped = true;
  }
  void requestStop(StopCause cause) {
    std::lock_guard lock(mutex);
    stopAsked = cause;
    if (!loop)
      return;
    postStop();
    // At once, not behind the work queued before: the stop makes much of
    // it moot (a snapshot for a window that went), and the grace runs the
    // rest.
    loop->stop();
  }

private:
  // The journal's line of the cause is recorded on the core loop, where
  // the journal is (the grace's turns run it, and the stop writes it).
  // The loop stops here too, for a stop asked before it ran.
  void postStop() {
    loop->post([this, loop = loop, cause = *stopAsked] {
      journalStop(cause);
      std::lock_guard lock(mutex);
      if (!stopped)
        loop->stop();
    });
  }
};

// What Qt's thread and the core's thread meet on at start: the core
// starts before Qt (the listener and the pairing code need nothing of it),
// so whichever of the two is ready second joins the window to the core.
struct StartMeeting {
  std::mutex mutex;
  // Set from the core's `running` until its `stopping`.
  HostCoreParts *parts = nullptr;
  // Set once the application object and its executor exist.
  bool qtReady = false;
  // Set once the core has returned.
  bool coreEnded = false;
  // Set once a stop has asked Qt to quit.
  bool quitAsked = false;
};

// How the program ends when Qt ends it on its own. Qt's X11 plugin calls
// exit(1) on its thread as soon as its connection to the display breaks
// (the X server ended or was restarted), and nothing in Qt lets a program
// go on without it. The handler registered right after the application
// object runs inside that exit, before the statics made before it are
// destroyed: it begins the stop (the journal flushed, the adapters and
// keep-awake ended) and ends the process with the core's status, 0, since
// losing the display is no failure of the host. It waits only for the
// core's thread, never for Qt's, which is the one running it; the stop's
// watchdog bounds that wait.
struct DisplayLossExit {
  std::atomic<bool> armed{false};
  std::thread::id qtThread;
  window::QtExecutor *qt = nullptr;
};

DisplayLossExit displayLoss;

extern "C" void stopOnDisplayLoss();

// Qt's messages, from before the application object is made (where Qt
// says, for one, that it chose a runtime folder of its own) to the
// process's end:
// each is one line on the error output that says it is Qt's, so that none
// reads as one of the host's own start lines. Qt's X11 plugin says why
// just before it calls exit(1); stopping there, before exit has begun,
// keeps every static the core's threads use alive while the core stops
// (exit destroys the statics made after the exit handler was registered
// before it runs that handler). The exit handler stays for any other road
// Qt takes to exit.
void watchForDisplayLoss(QtMsgType type, const QMessageLogContext &, const QString &message) {
  // Qt's folder of its own runtime files, which the host does not use (its
  // reopen socket goes to the private temporary folder without
  // XDG_RUNTIME_DIR): nothing a user should act on.
  if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
    return;
  sayError("Qt: " + message.simplified().toLocal8Bit().toStdString());
  if (type == QtWarningMsg && message.startsWith(QStringLiteral("The X11 connection broke")))
    stopOnDisplayLoss();
}

extern "C" void stopOnDisplayLoss() {
  // Only an exit that Qt makes on its thread while the loops run: the
  // program's own return from main also runs this.
  if (std::this_thread::get_id() != displayLoss.qtThread || !displayLoss.armed.exchange(false))
    return;
  sayLine(displayLostLine);
  // The window's half is gone with Qt: what the core posts to it from now
  // on is dropped, and nothing waits for it.
  if (displayLoss.qt)
    displayLoss.qt->close();
  beginStop(StopCause::displayLost);
  endOnceCoreReturned();
}

// The display as $DISPLAY names it, at most 64 of its characters, each
// printable.
std::string printableDisplayName(std::string_view display) {
  std::string name;
  for (char c : display.substr(0, 64))
    name += static_cast<unsigned char>(c) >= 0x20 && c != 0x7f ? c : '?';
  return name;
}

// Tries the display in a probe of its own (X11DisplayProbe.h) while the
// stop signals are watched: a stop asked meanwhile ends the probe, and the
// start with it. Nothing when the display let the probe in; otherwise the
// status the start ends with, its line said.
std::optional<int> startOnlyOnAReachableDisplay() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return cannotStart("no pipe for the display check's stop (" + core::systemErrorText(errno) + ")");
  platform::UniqueFd stopRead(ends[0]);
  platform::UniqueFd stopWrite(ends[1]);
  // Asked at once where the stop began before.
  setStopTargets({.stopCore = [fd = stopWrite.get()](StopCause) { (void)!::write(fd, "s", 1); }, .quitQt = {}});
  auto reached = platform::probeDisplay({.program = "/proc/self/exe", .stopReadable = stopRead.get()});
  setStopTargets({});
  if (reached)
    return std::nullopt;
  using Kind = platform::DisplayProbeRefusal::Kind;
  switch (reached.error().kind) {
  case Kind::stopped:
    // Nothing had started, and nothing is left: the probe has ended.
    sayLine(stoppedLine, ConsoleLine::kept);
    return 0;
  case Kind::authorityNotAFile:
    return cannotStart(authorityNotAFileReason(std::getenv("DISPLAY"), reached.error().reason));
  case Kind::untold:
    return cannotStart(untoldDisplayReason(std::getenv("DISPLAY"), reached.error().reason));
  case Kind::unreachable:
    break;
  }
  return cannotStart(unreachableDisplayReason(std::getenv("DISPLAY"), reached.error().reason));
}

} // namespace

int cannotStart(std::string_view reason) {
  sayError("Cannot start: " + std::string(reason), ConsoleLine::kept);
  return cannotStartStatus;
}

std::string unreachableDisplayReason(std::string_view display, std::string_view reason) {
  return "the display " + printableDisplayName(display) + " cannot be reached (" + std::string(reason) +
         "); unset DISPLAY to run without a window (on GNOME Wayland, input still works without it)";
}

std::string untoldDisplayReason(std::string_view display, std::string_view reason) {
  return "whether the display " + printableDisplayName(display) + " lets the host in cannot be told (" +
         std::string(reason) + "); unset DISPLAY to run without a window (on GNOME Wayland, input still works without it)";
}

std::string authorityNotAFileReason(std::string_view display, std::string_view authority) {
  return "the authority file " + std::string(authority) + " is not a regular file: reading it for the display " +
         printableDisplayName(display) + " did not end within " +
         std::to_string(platform::displayProbeBound.count()) +
         " s; point XAUTHORITY at the display's authority file";
}

int runHostLoops(const char *programName, const std::function<int(HostCoreHooks &)> &runCore,
                 std::optional<platform::ReopenSocket> reopenSocket) {
  const bool display = hasDisplay();
  if (!display) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    sayLine(noDisplayLine);
  }
  // Without a session bus, nothing the host uses starts one for it (Qt's
  // accessibility bridge and tray would, through X11's autolaunch, and the
  // daemon would outlive the host); before Qt and every other thread.
  platform::preventSessionBusAutolaunch();

  // SIGINT, SIGTERM and SIGHUP, caught since the program's first step,
  // begin the stop on the watchdog's thread from now on (one that came
  // meanwhile first): during the display's check and the start too.
  if (auto why = watchStopSignals(); !why)
    return cannotStart(why.error());
  // Qt's X11 platform aborts the process when it cannot connect: asked
  // first, a display that lets no one in is said, and nothing has started.
  if (display && qtOnXDisplay())
    if (auto ended = startOnlyOnAReachableDisplay())
      return *ended;

  // The Qt thread's half: made once the application object exists.
  std::unique_ptr<window::QtExecutor> qt;
  QApplication *application = nullptr;
  // The host's login item, on Qt's thread: an autostart entry named by the
  // bundle.
  std::unique_ptr<platform::XdgAutostartLoginItems> loginItems;
  // The window controller, made once the core runs.
  std::shared_ptr<window::HostWindowController> controller;
  std::shared_ptr<const window::HostWindowSnapshot> pending;
  // The tray icon and its panel, made beside the window controller.
  std::unique_ptr<window::HostTray> tray;
  auto snapshotArrived = [&controller, &pending, &tray](std::shared_ptr<const window::HostWindowSnapshot> snapshot) {
    if (tray)
      tray->snapshotArrived(snapshot);
    if (controller)
      controller->snapshotArrived(std::move(snapshot));
    else
      pending = std::move(snapshot);
  };

  CoreLoopHandle handle;
  StartMeeting meeting;
  std::shared_ptr<window::HostWindowBridge> bridge;
  // A later start's request for the window: taken on the core loop, shown
  // on Qt's thread.
  std::unique_ptr<platform::ReopenRequests> reopenRequests;
  // On the core loop's thread, once both the core runs and Qt is there.
  auto joinWindow = [&](HostCoreParts &parts) {
    bridge = window::HostWindowBridge::make(parts.loop, *qt,
                                            window::HostServices{parts.server, parts.desktop.accessibility(), parts.desktop.workspace(),
                                                                 parts.opener, parts.codex, parts.adapters,
                                                                 &parts.desktop.audioInput(),
                                                                 parts.desktop.inputRouteWords()});
    bridge->setSnapshotHandler(snapshotArrived);
    window::HostWindowEnvironment environment;
    environment.post = bridge->poster();
    environment.bundle = parts.bundle;
    if (reopenSocket) {
      reopenRequests = std::make_unique<platform::UnixSocketReopenRequests>(parts.loop.context(),
                                                                            std::move(*reopenSocket));
      reopenRequests->listen([&qt, &controller, display, &server = parts.server]() -> std::string {
        if (!display) {
          // Nothing would show the window: the request is for what only
          // the window gives, a new code, which the core prints.
          sayLine("A later start asked for a new pairing code");
          vesk::window::regeneratePairingCode(server);
          if (server.pairingAvailability().kind == PairingAvailabilityKind::atCapacity)
            return std::string(reopenAtCapacity);
          if (server.pairingAvailability().kind == PairingAvailabilityKind::noKeyStore)
            return std::string(reopenNoKeyStore);
          return std::string(reopenMadeNewCode);
        }
        sayLine("Reopen requested");
        qt->post([&controller] {
          if (controller)
            controller->reopen();
        });
        return {};
      });
    }
    // Without a display nothing takes a snapshot: none is made.
    if (!display)
      return;
    bridge->attach();
    qt->post([&controller, &pending, &qt, &loginItems, environment = std::move(environment)]() mutable {
      loginItems = std::make_unique<platform::XdgAutostartLoginItems>(
          environment.bundle.identifier().value_or("com.tarnel.vesknimbo.helper"), environment.hostDisplayName());
      environment.loginItems = loginItems.get();
      environment.windowExecutor = qt.get();
      controller = std::make_shared<window::HostWindowController>(std::move(environment), qt->poster());
      if (pending)
        controller->snapshotArrived(std::move(pending));
      controller->show();
    });

    // The tray: its icon and panel, the Settings command, Quit by SIGTERM's
    // road, and the application turning active announced to the core.
    qt->post([&tray, &controller, &application, &desktop = parts.desktop] {
      tray = std::make_unique<window::HostTray>(
          controller->environment().hostDisplayName(),
          window::HostTray::Actions{
              .openHostWindow = [&controller] { window::openHostWindow(controller->environment()); },
              .quit = [] { beginStop(StopCause::quit); }});
      tray->snapshotArrived(controller->environment().snapshot);
      if (!tray->showIcon())
        sayLine(noTrayLine);
      // The workspace observers refresh the clients' versions when the host
      // comes forward, as a desktop announces it.
      auto announce = [&controller, &desktop](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
          controller->environment().request(
              [&desktop](window::HostServices &) { desktop.hostWindowDidBecomeActive(); });
      };
      QObject::connect(application, &QGuiApplication::applicationStateChanged, tray.get(), announce);
      if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        announce(Qt::ApplicationActive);
    });
  };
  HostCoreHooks hooks;
  hooks.withoutWindow = !display;
  hooks.running = [&](HostCoreParts &parts) {
    handle.running(parts.loop);
    std::lock_guard lock(meeting.mutex);
    meeting.parts = &parts;
    if (meeting.qtReady)
      joinWindow(parts);
  };
  hooks.stopped = [](bool graceComplete) {
    if (graceComplete)
      endAfterCoreStopped();
    noteCoreStopped();
  };
  hooks.graceEnds = [] { return stopBegan().value_or(std::chrono::steady_clock::now()) + stopBudget.graceEnds; };
  hooks.stopping = [&] {
    {
      std::lock_guard lock(meeting.mutex);
      meeting.parts = nullptr;
    }
    handle.stopping();
    reopenRequests.reset();
    if (bridge)
      bridge->detach();
    bridge.reset();
  };

  // What a stop asks of the loops, from whichever thread began it.
  setStopTargets({.stopCore = [&handle](StopCause cause) { handle.requestStop(cause); },
                  .quitQt =
                      [&meeting, &qt] {
                        std::lock_guard lock(meeting.mutex);
                        meeting.quitAsked = true;
                        if (meeting.qtReady)
                          qt->post([] { QCoreApplication::quit(); });
                      }});
  // The core first: its listener, pairing code and advertisement need
  // nothing of Qt, whose start (the platform plugin, fonts) takes a few
  // hundred milliseconds of its own.
  int status = 0;
  auto madeCore = core::makeThread([&] {
    status = runCore(hooks);
    {
      std::lock_guard lock(meeting.mutex);
      meeting.coreEnded = true;
      // A core that could not start ends Qt too.
      if (meeting.qtReady)
        qt->post([] { QCoreApplication::quit(); });
    }
    noteCoreReturned(status);
    // A start the core could not make is stopped from here, not only once
    // Qt's thread gets to it: that thread may be held on its way (Qt's
    // start waits, without a bound, for threads of its own that a system
    // short of threads never starts), and the watchdog then ends the
    // process at the stop's deadline with the core's status. A stop that
    // began before is not begun again.
    beginStop(StopCause::startFailed);
  });
  if (!madeCore) {
    setStopTargets({});
    return cannotStart(madeCore.error().message());
  }
  std::thread core = std::move(*madeCore);

  // Qt reads none of the program's own arguments.
  int qtArgc = 1;
  std::string name = programName ? programName : "vesk-nimbo-host";
  char *qtArgv[] = {name.data(), nullptr};
  // For the rest of the run: Qt's messages as its window and tray go, and
  // later, go through the console as well, never to standard error
  // directly.
  qInstallMessageHandler(watchForDisplayLoss);
  QApplication qtApplication(qtArgc, qtArgv);
  application = &qtApplication;
  // The pointer's moves over the program's windows, once each.
  window::X11WindowPointerMotion pointerMotion;
  qt = std::make_unique<window::QtExecutor>();
  if (display) {
    displayLoss.qtThread = std::this_thread::get_id();
    displayLoss.qt = qt.get();
    static const bool registered = std::atexit(stopOnDisplayLoss) == 0;
    displayLoss.armed = registered;
  }
  QApplication::setQuitOnLastWindowClosed(false);

  bool coreEnded = false;
  {
    std::lock_guard lock(meeting.mutex);
    meeting.qtReady = true;
    // A stop that began before Qt was there: its quit is posted to Qt's
    // loop, which runs it as it starts.
    if (meeting.quitAsked)
      qt->post([] { QCoreApplication::quit(); });
    coreEnded = meeting.coreEnded;
    if (meeting.parts)
      meeting.parts->loop.post([&] {
        std::lock_guard joining(meeting.mutex);
        if (meeting.parts && !bridge)
          joinWindow(*meeting.parts);
      });
  }
  if (!coreEnded) {
    QApplication::exec();
    // Qt's loop ended by itself, which it does as the desktop session ends
    // (a session manager's end of session): the host stops for that, or,
    // when the core returned from a start it could not make, for that
    // (nothing, when a stop ended it: the tray's Quit and the signals begin
    // the stop before they ask Qt to quit).
    bool returned = false;
    {
      std::lock_guard lock(meeting.mutex);
      returned = meeting.coreEnded;
    }
    beginStop(returned ? StopCause::startFailed : StopCause::sessionEnded);
  } else {
    beginStop(StopCause::startFailed);
  }
  displayLoss.armed = false;
  // Qt's half goes while the core stops. Taking the window down talks to
  // the X server, which another client's grab can hold: the core's stop
  // and the process's end do not wait for it.
  setStopStage(StopThread::qt, "its window and tray going (requests to the X server)");
  tray.reset();
  controller.reset();
  setStopStage(StopThread::qt, "waiting for the core's return");
  core.join();
  setStopTargets({});
  qt->close();
  followProcessExit();
  return status;
}

} // namespace vesk::host
