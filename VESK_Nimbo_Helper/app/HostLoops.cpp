#include "VESK_Nimbo_Helper/app/HostLoops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <QtGlobal>
#include <QSocketNotifier>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "clients/HostWindowOpener.h"
#include "core/EventLoop.h"
#include "platform/desktop/Desktop.h"
#include "platform/loginitems/XdgAutostartLoginItems.h"

namespace vesk::host {

namespace {

// The write end of the pipe the signal handler writes to.
int signalPipe = -1;

// When the first SIGINT or SIGTERM came, on the monotonic clock
// (nanoseconds; 0 for none): the stop's bound counts from it.
std::atomic<std::int64_t> signalledAt{0};

extern "C" void quitOnSignal(int) {
  const int saved = errno;
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
    std::int64_t none = 0;
    signalledAt.compare_exchange_strong(none, std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
  }
  const char byte = 1;
  (void)!write(signalPipe, &byte, 1);
  errno = saved;
}

bool hasDisplay() {
  for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char *value = std::getenv(name); value && *value)
      return true;
  return false;
}

// The core loop as Qt's thread reaches it: set while it runs.
struct CoreLoopHandle {
  std::mutex mutex;
  core::EventLoop *loop = nullptr;
  bool stopRequested = false;

  void running(core::EventLoop &loop_) {
    std::lock_guard lock(mutex);
    loop = &loop_;
    if (stopRequested)
      loop->post([loop = loop] { loop->stop(); });
  }
  void stopping() {
    std::lock_guard lock(mutex);
    loop = nullptr;
  }
  void requestStop() {
    std::lock_guard lock(mutex);
    stopRequested = true;
    if (loop)
      loop->post([loop = loop] { loop->stop(); });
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
};

// How the program ends when Qt ends it on its own. Qt's X11 plugin calls
// exit(1) on its thread as soon as its connection to the display breaks
// (the X server ended or was restarted), and nothing in Qt lets a program
// go on without it. The handler registered right after the application
// object runs inside that exit, before the statics made before it are
// destroyed: it stops the core as SIGTERM does (the journal flushed, the
// adapters and keep-awake ended) and ends the process with status 0, since
// losing the display is no failure of the host. It waits only for the
// core's thread, never for Qt's, which is the one running it.
struct DisplayLossExit {
  std::atomic<bool> armed{false};
  std::thread::id qtThread;
  CoreLoopHandle *handle = nullptr;
  window::QtExecutor *qt = nullptr;
  std::mutex mutex;
  std::condition_variable coreEnded;
  bool ended = false;

  void coreReturned() {
    std::lock_guard lock(mutex);
    ended = true;
    coreEnded.notify_all();
  }
};

DisplayLossExit displayLoss;

extern "C" void stopOnDisplayLoss();

// The handler of Qt's messages before this program's. Qt's X11 plugin says
// why just before it calls exit(1); stopping there, before exit has begun,
// keeps every static the core's threads use alive while the core stops
// (exit destroys the statics made after the exit handler was registered
// before it runs that handler). The exit handler stays for any other road
// Qt takes to exit.
QtMessageHandler qtMessages = nullptr;

void watchForDisplayLoss(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (qtMessages)
    qtMessages(type, context, message);
  else
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (type == QtWarningMsg && message.startsWith(QStringLiteral("The X11 connection broke")))
    stopOnDisplayLoss();
}

extern "C" void stopOnDisplayLoss() {
  // Only an exit that Qt makes on its thread while the loops run: the
  // program's own return from main also runs this.
  if (std::this_thread::get_id() != displayLoss.qtThread || !displayLoss.armed.exchange(false))
    return;
  std::cout << displayLostLine << std::endl;
  // The window's half is gone with Qt: what the core posts to it from now
  // on is dropped, and nothing waits for it.
  if (displayLoss.qt)
    displayLoss.qt->close();
  displayLoss.handle->requestStop();
  {
    std::unique_lock lock(displayLoss.mutex);
    displayLoss.coreEnded.wait_for(lock, displayLossStopBound, [] { return displayLoss.ended; });
  }
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

// The end of a stop: once the core has stopped (all of the user's saved,
// its status 0), the process ends by `deadline` even if taking the
// services down is not done. Shared with a detached thread that may still
// wait while the process exits, so it is never destroyed under it.
struct StopEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool coreStopped = false;

  void stopped() {
    std::lock_guard lock(mutex);
    coreStopped = true;
    changed.notify_all();
  }

  static void watch(std::shared_ptr<StopEnd> end, std::chrono::steady_clock::time_point deadline) {
    std::thread([end, deadline] {
      {
        std::unique_lock lock(end->mutex);
        end->changed.wait(lock, [&] { return end->coreStopped; });
      }
      // The normal end comes first: only a teardown still under way at the
      // deadline is cut short, with the status of a core that stopped.
      std::this_thread::sleep_until(deadline);
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(0);
    }).detach();
  }
};

} // namespace

int runHostLoops(const char *programName, const std::function<int(HostCoreHooks &)> &runCore,
                 std::optional<platform::ReopenSocket> reopenSocket) {
  const bool display = hasDisplay();
  if (!display) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::cout << noDisplayLine << std::endl;
  }

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "No signal pipe\n";
    return 1;
  }
  signalPipe = pipeEnds[1];
  struct sigaction action {};
  action.sa_handler = quitOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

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
  auto stopEnd = std::make_shared<StopEnd>();
  std::shared_ptr<window::HostWindowBridge> bridge;
  // A later start's request for the window: taken on the core loop, shown
  // on Qt's thread.
  std::unique_ptr<platform::ReopenRequests> reopenRequests;
  // On the core loop's thread, once both the core runs and Qt is there.
  auto joinWindow = [&](HostCoreParts &parts) {
    bridge = window::HostWindowBridge::make(parts.loop, *qt,
                                            window::HostServices{parts.server, parts.desktop.accessibility(), parts.desktop.workspace(),
                                                                 parts.opener, parts.codex, parts.adapters,
                                                                 &parts.desktop.audioInput()});
    bridge->setSnapshotHandler(snapshotArrived);
    window::HostWindowEnvironment environment;
    environment.post = bridge->poster();
    environment.bundle = parts.bundle;
    if (reopenSocket) {
      reopenRequests = std::make_unique<platform::UnixSocketReopenRequests>(parts.loop.context(),
                                                                            std::move(*reopenSocket));
      reopenRequests->listen([&qt, &controller] {
        std::cout << "Reopen requested" << std::endl;
        qt->post([&controller] {
          if (controller)
            controller->reopen();
        });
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
              .quit = [] { QCoreApplication::quit(); }});
      tray->snapshotArrived(controller->environment().snapshot);
      if (!tray->showIcon())
        std::cout << noTrayLine << std::endl;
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
  hooks.running = [&](HostCoreParts &parts) {
    handle.running(parts.loop);
    std::lock_guard lock(meeting.mutex);
    meeting.parts = &parts;
    if (meeting.qtReady)
      joinWindow(parts);
  };
  hooks.stopped = [stopEnd] { stopEnd->stopped(); };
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

  // The core first: its listener, pairing code and advertisement need
  // nothing of Qt, whose start (the platform plugin, fonts) takes a few
  // hundred milliseconds of its own.
  int status = 0;
  std::thread core([&] {
    status = runCore(hooks);
    std::lock_guard lock(meeting.mutex);
    meeting.coreEnded = true;
    // A core that could not start ends Qt too.
    if (meeting.qtReady)
      qt->post([] { QCoreApplication::quit(); });
    displayLoss.coreReturned();
  });

  // Qt reads none of the program's own arguments.
  int qtArgc = 1;
  std::string name = programName ? programName : "vesk-nimbo-host";
  char *qtArgv[] = {name.data(), nullptr};
  QApplication qtApplication(qtArgc, qtArgv);
  application = &qtApplication;
  qt = std::make_unique<window::QtExecutor>();
  if (display) {
    displayLoss.qtThread = std::this_thread::get_id();
    displayLoss.handle = &handle;
    displayLoss.qt = qt.get();
    static const bool registered = std::atexit(stopOnDisplayLoss) == 0;
    displayLoss.armed = registered;
    qtMessages = qInstallMessageHandler(watchForDisplayLoss);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  QSocketNotifier signalNotifier(pipeEnds[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &qtApplication, [fd = pipeEnds[0]] {
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });

  bool coreEnded = false;
  {
    std::lock_guard lock(meeting.mutex);
    meeting.qtReady = true;
    coreEnded = meeting.coreEnded;
    if (meeting.parts)
      meeting.parts->loop.post([&] {
        std::lock_guard joining(meeting.mutex);
        if (meeting.parts && !bridge)
          joinWindow(*meeting.parts);
      });
  }
  if (!coreEnded)
    QApplication::exec();
  // The stop begins (at the signal, when one asked for it): the process
  // ends within its bound once the core has stopped.
  auto stopBegan = std::chrono::steady_clock::now();
  if (const auto signalled = signalledAt.load(); signalled != 0)
    stopBegan = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(signalled));
  StopEnd::watch(stopEnd, stopBegan + stopEndBound);
  displayLoss.armed = false;
  if (display)
    qInstallMessageHandler(qtMessages);
  // The window goes first, then the core stops with its grace and flush.
  tray.reset();
  controller.reset();
  handle.requestStop();
  core.join();
  qt->close();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signalPipe = -1;
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  return status;
}

} // namespace vesk::host
