#include "VESK_Nimbo_Helper/app/HostLoops.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <QApplication>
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

extern "C" void quitOnSignal(int) {
  const int saved = errno;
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

// The core loop as the main thread reaches it: set while it runs.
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

  // Qt reads none of the program's own arguments.
  int qtArgc = 1;
  std::string name = programName ? programName : "vesk-nimbo-host";
  char *qtArgv[] = {name.data(), nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  QSocketNotifier signalNotifier(pipeEnds[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [fd = pipeEnds[0]] {
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });

  window::QtExecutor qt;
  // The host's login item, on Qt's thread: an autostart entry named by the
  // bundle.
  std::unique_ptr<platform::XdgAutostartLoginItems> loginItems;
  // The Qt thread's half: the window controller, made once the core runs.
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
  std::shared_ptr<window::HostWindowBridge> bridge;
  // A later start's request for the window: taken on the core loop, shown
  // on Qt's thread.
  std::unique_ptr<platform::ReopenRequests> reopenRequests;
  HostCoreHooks hooks;
  hooks.running = [&](HostCoreParts &parts) {
    handle.running(parts.loop);
    bridge = window::HostWindowBridge::make(parts.loop, qt,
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
        qt.post([&controller] {
          if (controller)
            controller->reopen();
        });
      });
    }
    // Without a display nothing takes a snapshot: none is made.
    if (!display)
      return;
    bridge->attach();
    qt.post([&controller, &pending, &qt, &loginItems, environment = std::move(environment)]() mutable {
      loginItems = std::make_unique<platform::XdgAutostartLoginItems>(
          environment.bundle.identifier().value_or("com.tarnel.vesknimbo.helper"), environment.hostDisplayName());
      environment.loginItems = loginItems.get();
      environment.windowExecutor = &qt;
      controller = std::make_shared<window::HostWindowController>(std::move(environment), qt.poster());
      if (pending)
        controller->snapshotArrived(std::move(pending));
      controller->show();
    });

    // The tray: its icon and panel, the Settings command, Quit by SIGTERM's
    // road, and the application turning active announced to the core.
    qt.post([&tray, &controller, &application, &desktop = parts.desktop] {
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
      QObject::connect(&application, &QGuiApplication::applicationStateChanged, tray.get(), announce);
      if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        announce(Qt::ApplicationActive);
    });
  };
  hooks.stopping = [&] {
    handle.stopping();
    reopenRequests.reset();
    if (bridge)
      bridge->detach();
    bridge.reset();
  };

  int status = 0;
  std::thread core([&] {
    status = runCore(hooks);
    // A core that could not start ends Qt too.
    qt.post([] { QCoreApplication::quit(); });
  });
  QApplication::exec();
  // The window goes first, then the core stops with its grace and flush.
  tray.reset();
  controller.reset();
  handle.requestStop();
  core.join();
  qt.close();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signalPipe = -1;
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  return status;
}

} // namespace vesk::host
