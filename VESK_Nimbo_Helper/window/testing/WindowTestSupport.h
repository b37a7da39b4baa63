#pragma once

#include <cstdlib>
#include <memory>
#include <ostream>

#include <QApplication>
#include <QStyleFactory>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "clients/HostWindowOpener.h"
#include "core/Executor.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/simulated/SimulatedDesktop.h"

// GoogleTest prints Qt's strings as text.
inline void PrintTo(const QString &text, std::ostream *stream) { *stream << '"' << text.toStdString() << '"'; }

namespace vesk::host::window::testing {

// The process's one QApplication, made on first use on the calling (the
// test's main) thread: offscreen unless QT_QPA_PLATFORM names another
// platform. Fusion, so that every run draws alike.
inline QApplication &qtApplication() {
  static QApplication *application = [] {
    if (!std::getenv("QT_QPA_PLATFORM"))
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "vesk_window_tests";
    static char *argv[] = {name, nullptr};
    auto *made = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setQuitOnLastWindowClosed(false);
    return made;
  }();
  return *application;
}

// The server as the window sees it on the simulated desktop: its
// workspace, its Accessibility trust and its microphone.
inline void lookAtDesktop(HelperServerEnvironment &environment, platform::SimulatedDesktop &desktop) {
  environment.workspace = &desktop;
  environment.accessibilityTrusted = [&desktop] { return desktop.isProcessTrusted(); };
  environment.audioInput = &desktop;
}

// The real server on the simulated desktop, its listener failing with
// `listenerFailure`, and the window's bridge and environment, everything
// on one manual executor.
struct ServerOnSimulatedDesktop : host::testing::InProcessServer {
  // `adjust` sets up more of the server's environment, before it is made.
  explicit ServerOnSimulatedDesktop(std::string listenerFailure = "no network here",
                                    std::function<void(HelperServerEnvironment &)> adjust = {})
      : InProcessServer({.makeListener = host::testing::listenerThatFails(std::move(listenerFailure)),
                         .adjust = [this, adjust = std::move(adjust)](HelperServerEnvironment &environment) {
                           lookAtDesktop(environment, desktop);
                           if (adjust)
                             adjust(environment);
                         }}) {
    // The server and the window on the executor's virtual time.
    options.clock = main.clock().wallClock();
    window.clock = main.clock().wallClock();
    build(main);
    bridge = HostWindowBridge::make(main, main, HostServices{*server, desktop, desktop, opener, {}, nullptr, &desktop});
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      window.snapshot = std::move(snapshot);
      ++snapshots;
    });
    window.post = bridge->poster();
    window.bundle = platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"}});
  }
  ~ServerOnSimulatedDesktop() {
    bridge->detach();
    server->stop();
    main.runUntilIdle();
    // Before the executor and the desktop go.
    bridge.reset();
    server.reset();
  }

  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  clients::HostWindowOpener opener;
  std::shared_ptr<HostWindowBridge> bridge;
  HostWindowEnvironment window;
  int snapshots = 0;
};

} // namespace vesk::host::window::testing
