// The program's two loops with the window and the tray, offscreen, in a
// child process of their own (they make the process's one QApplication):
// closing the window keeps both loops running; the host coming forward
// reaches the core as the host's activation; the panel's Quit stops the
// core and Qt's loop, as SIGTERM does, and the journal says why.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "clients/HostWindowOpener.h"
#include "core/EventLoop.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/ChildTestRun.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

// Runs `then` on Qt's thread once `ready` holds, asking again every few
// milliseconds; after ten seconds it runs anyway, so that the checks
// report what never came.
void onceReady(std::function<bool()> ready, std::function<void()> then,
               std::chrono::steady_clock::time_point bound = std::chrono::steady_clock::now() + std::chrono::seconds(10)) {
  if (ready() || std::chrono::steady_clock::now() > bound) {
    then();
    return;
  }
  QTimer::singleShot(5, qApp, [ready = std::move(ready), then = std::move(then), bound]() mutable {
    onceReady(std::move(ready), std::move(then), bound);
  });
}

template <typename Widget> Widget *topLevelOf(bool visibleOnly) {
  for (auto *widget : QApplication::topLevelWidgets())
    if (auto *found = dynamic_cast<Widget *>(widget); found && (!visibleOnly || found->isVisible()))
      return found;
  return nullptr;
}

TEST(HostLoopsWithTheTray, ClosingTheWindowKeepsThemRunningAndQuitStopsTheCore) {
  if (!std::getenv("VESK_HOST_LOOPS_CHILD")) {
    vesk::testing::TemporaryDirectory home;
    vesk::testing::expectTestPassesInChild("VESK_HOST_LOOPS_CHILD=1 QT_QPA_PLATFORM=offscreen HOME='" +
                                               home.path().string() + "' XDG_CONFIG_HOME='" +
                                               (home / "config").string() + "'",
                                           "HostLoopsWithTheTray.ClosingTheWindowKeepsThemRunningAndQuitStopsTheCore");
    return;
  }
  std::atomic<bool> announced{false};
  std::atomic<bool> coreStopped{false};
  std::vector<std::string> journalled;
  bool closedTheWindow = false;
  bool keptRunning = false;
  vesk::testing::TemporaryDirectory journal;
  const int status = runHostLoops("vesk-host-loops-test", [&](HostCoreHooks &hooks) {
    core::EventLoop loop;
    core::SerialQueue journalQueue("vesk.test.journal");
    auto center = std::make_shared<observability::ObservabilityCenter>(
        loop, journalQueue, core::systemWallClock(), std::make_shared<platform::SimulatedSystemLog>(),
        platform::BundleInfo(), observability::ObservabilityRole::host, journal / "host.jsonl");
    observability::ObservabilityCenter::setShared(center);
    platform::SimulatedDesktop desktop(loop);
    clients::HostWindowOpener opener;
    testing::InProcessServer inProcess({.pairingCode = std::nullopt,
                                        .adjust = [&desktop](HelperServerEnvironment &environment) {
                                          environment.workspace = &desktop;
                                        }});
    auto server = inProcess.make(loop);
    auto activations = desktop.observe(
        platform::WorkspaceEvent::hostDidBecomeActive,
        [&](platform::WorkspaceEvent, const std::optional<platform::RunningApplication> &) { announced = true; });
    server->start();
    HostCoreParts parts{loop, *server, desktop, opener,
                        platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"}})};
    hooks.running(parts);

    // Qt's half, on Qt's thread: close the window once it and the tray are
    // up, wait for the activation, then press Quit in the panel.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          onceReady([] { return topLevelOf<window::HostWindow>(true) && topLevelOf<window::HostTrayPanel>(false); },
                    [&] {
                      if (auto *shown = topLevelOf<window::HostWindow>(true)) {
                        shown->close();
                        closedTheWindow = true;
                      }
                      onceReady([&] { return announced.load() && !topLevelOf<window::HostWindow>(true); },
                                [&] {
                                  keptRunning = !topLevelOf<window::HostWindow>(true);
                                  if (auto *panel = topLevelOf<window::HostTrayPanel>(false))
                                    panel->findChild<QPushButton *>("quit")->click();
                                  else
                                    QCoreApplication::quit();
                                });
                    });
        },
        Qt::QueuedConnection);
    loop.run();
    hooks.stopping();
    server->stop();
    // The journal's line the stop posted, as the program's grace runs it:
    // recorded, then published a turn later.
    loop.post([&loop] { loop.post([&loop] { loop.stop(); }); });
    loop.run();
    for (const auto &event : center->events())
      if (event.failureCode && event.failureCode->rawValue().starts_with("host.stop.")) {
        EXPECT_EQ(event.name, observability::ObservabilityEventName::clientStateChanged);
        EXPECT_EQ(event.outcome, observability::ObservabilityOutcome::succeeded);
        journalled.push_back(event.failureCode->rawValue());
      }
    observability::ObservabilityCenter::setShared(nullptr);
    coreStopped = true;
    return 7;
  });
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(closedTheWindow);
  EXPECT_TRUE(keptRunning) << "closing the window ended the loops";
  EXPECT_TRUE(announced);
  EXPECT_TRUE(coreStopped);
  // Why the host stopped is journalled, once, as a stop that succeeded.
  ASSERT_EQ(journalled.size(), 1u);
  EXPECT_EQ(journalled[0], "host.stop.quit");
}

} // namespace
} // namespace vesk::host
