// The window on the real server, whose core loop runs on a thread of its
// own while Qt runs on the test's main thread (offscreen): a controller
// pairing over TLS on loopback, and a controller's "resource.open" of the
// host itself, through the dispatcher and the real Mac client.

#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <thread>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "automation/SystemAudioService.h"
#include "clients/mac/MacClientAdapter.h"
#include "core/EventLoop.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerRealtimePolicy.h"
#include "test_support/TemporaryDirectory.h"
#include "link/ControllerClient.h"
#include "link/LoopbackTestNetwork.h"
#include "test_support/Recorder.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;

// The server as the program builds it, listening on 127.0.0.1 with TLS,
// on a core loop of its own thread; the bridge hands its snapshots to Qt.
class ServerOnCoreLoop {
public:
  // `fixedCode`: the pairing code every time; none: random codes.
  explicit ServerOnCoreLoop(window::QtExecutor &qt, std::optional<std::string> fixedCode = "123456") {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &qt, &ready, fixedCode] {
      core::EventLoop loop;
      core::SerialQueue largeFrames("vesk.test.frames");
      platform::SimulatedDesktop desktop(loop);
      clients::HostWindowOpener opener;
      testing::InProcessServer inProcess({.pairingCode = fixedCode,
                                          .makeListener = testing::LoopbackListener::factory(loop, largeFrames),
                                          .adjust = [&desktop](HelperServerEnvironment &environment) {
                                            environment.accessibilityTrusted = [&desktop] {
                                              return desktop.isProcessTrusted();
                                            };
                                          }});
      auto server = inProcess.make(loop);
      server->observers.listenerReady = [this](std::uint16_t port) { ports.add(port); };
      auto madeBridge =
          window::HostWindowBridge::make(loop, qt, window::HostServices{*server, desktop, desktop, opener});
      bridge = madeBridge;
      loop_ = &loop;
      ready.set_value();
      loop.run();
      madeBridge->detach();
      server->stop();
      largeFrames.sync();
    });
    started.wait();
  }
  ~ServerOnCoreLoop() {
    loop_->post([loop = loop_] { loop->stop(); });
    thread_.join();
  }
  void post(core::Work work) { loop_->post(std::move(work)); }

  vesk::testing::Recorder<std::uint16_t> ports;
  std::shared_ptr<window::HostWindowBridge> bridge;

private:
  core::EventLoop *loop_ = nullptr;
  std::thread thread_;
};

QString shownValue(window::HostWindow &window, const char *row) {
  auto *found = window.page().findChild<QWidget *>(QString("row:") + row);
  return found ? found->findChild<QLabel *>("value")->text() : QString();
}

// The window's controller on Qt's executor, its requests posted to the
// core's `bridge`; with `windowExecutor`, the window's own work runs there.
std::shared_ptr<window::HostWindowController> windowControllerOn(window::HostWindowBridge &bridge,
                                                                 window::QtExecutor &qt,
                                                                 core::Executor *windowExecutor = nullptr) {
  window::HostWindowEnvironment environment;
  environment.post = bridge.poster();
  environment.windowExecutor = windowExecutor;
  return std::make_shared<window::HostWindowController>(environment, qt.poster());
}

// A controller "Phone W" that pairs with `code` over TLS on loopback to
// `port`: started at once, its connection's states and the types of what
// it received recorded.
struct PairingPhone {
  PairingPhone(vesk::testing::LoopbackNetwork &net, std::uint16_t port, std::string_view code)
      : pairing(link::ControllerClient::preparePairing(code, "phone-W", "Phone W")),
        client(net.network.context(), net.timers, "127.0.0.1", port, pairing.credential) {
    client.connection().setOnStateChange([this](const link::ControllerWireState &state) { states.add(state.kind); });
    client.connection().setOnEnvelope([this](const wire::ControllerWireEnvelope &envelope) {
      received.add(std::string(envelope.payload.type()));
    });
    client.start();
  }

  link::ControllerPairingAttempt pairing;
  vesk::testing::Recorder<link::ControllerWireState::Kind> states;
  vesk::testing::Recorder<std::string> received;
  link::ControllerClient client;
};

TEST(HostWindowOnLoopback, APairingControllerTurnsOverviewConnectedByTheChangeNotificationAlone) {
  window::testing::qtApplication();
  window::QtExecutor qt;
  std::shared_ptr<window::HostWindowController> controller;
  {
    ServerOnCoreLoop core(qt);
    controller = windowControllerOn(*core.bridge, qt);
    controller->show();
    auto &shown = *controller->window();
    window::HostTray tray("VESK Nimbo Host", {});
    core.bridge->setSnapshotHandler([&controller, &tray](std::shared_ptr<const window::HostWindowSnapshot> snapshot) {
      tray.snapshotArrived(snapshot);
      controller->snapshotArrived(std::move(snapshot));
    });
    core.post([&core] { core.bridge->attach(); });
    // The server starts after the window is up: nothing but its change
    // notifications tells the window and the tray.
    core.post([&core] { core.bridge->poster()([](window::HostServices &services) { services.server.start(); }, {}); });
    ASSERT_TRUE(core.ports.waitForCount(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownValue(shown, "status") == "Available"; }, 10000))
        << shownValue(shown, "status").toStdString();
    EXPECT_EQ(shownValue(shown, "controllers"), "Not paired");

    vesk::testing::LoopbackNetwork net;
    PairingPhone phone(net, core.ports.values().front(), "123456");
    ASSERT_TRUE(phone.states.waitForValue(link::ControllerWireState::Kind::ready));
    phone.client.send(Payload::PairingRequest{phone.pairing.request});
    ASSERT_TRUE(phone.received.waitForValue("pairingResult"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return shownValue(shown, "status") == "Connected" && shownValue(shown, "controllers") == "1 connected"; },
        10000))
        << shownValue(shown, "status").toStdString() << " / " << shownValue(shown, "controllers").toStdString();
    EXPECT_EQ(tray.iconSymbol(), "iphone.and.arrow.forward");
    EXPECT_EQ(tray.panel().content().statusSymbol, "checkmark.circle.fill");
    EXPECT_EQ(tray.panel().content().statusText, "Connected");
    phone.client.cancel();
    // The connection's end reaches the tray by the same notification.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray.iconSymbol() == "iphone.slash"; }, 10000));
  }
  controller.reset();
}

// The server with the real Mac client on the simulated desktop, the host
// being "com.tarnel.vesknimbo.helper", on a core loop of its own thread;
// one authorised controller connection kept in memory.
class MacServerOnCoreLoop {
public:
  static constexpr const char *hostBundleID = "com.tarnel.vesknimbo.helper";

  explicit MacServerOnCoreLoop(window::QtExecutor &qt) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &qt, &ready] {
      core::EventLoop loop;
      vesk::testing::TemporaryDirectory folder;
      platform::SimulatedDesktop desktop(loop);
      clients::HostWindowOpener opener;
      testing::InProcessServer inProcess;
      inProcess.build(loop);
      auto madeServer = inProcess.server;
      auto &defaults = inProcess.defaults;
      automation::SystemAudioService audio(desktop);
      clients::MacTrustCheck trust = [&desktop] { return desktop.isProcessTrusted(); };
      // The opener is the program's: the Mac client calls it on this loop.
      auto sharedOpener = std::shared_ptr<clients::HostWindowOpener>(std::shared_ptr<void>(), &opener);
      clients::MacApplicationController applications(
          desktop, defaults, loop, sharedOpener,
          clients::MacHostApplication{platform::BundleInfo::withStrings({{"CFBundleIdentifier", hostBundleID}}),
                                      folder.path(), 4242},
          folder / "com.apple.dock.plist", std::vector<std::filesystem::path>{folder / "Applications"});
      clients::SystemVolumeController volume(audio, trust);
      clients::MacReturnKeyController returnKey(trust, clients::MacReturnKeyController::frontmostTargetProvider(desktop),
                                                clients::MacReturnKeyController::returnPoster(desktop));
      clients::MacSiriController siri(loop, trust, clients::MacSiriController::globalKeyPoster(desktop));
      clients::MacRemoteCommandController remoteCommands(
          trust, clients::MacRemoteCommandController::desktopCommands(desktop),
          clients::desktopMediaKeyPresser(desktop.mediaKeys()),
          clients::MacRemoteCommandController::globalShortcutPoster(desktop),
          [](std::function<void(bool)> done) { done(true); });
      clients::MacKeepAwakeController keepAwake(loop, clients::MacKeepAwakeController::assertionCreator(desktop),
                                                clients::MacKeepAwakeController::assertionReleaser(desktop));
      clients::MacJoystickController joystick(loop, clients::macJoystickEffects(desktop, desktop), desktop, desktop,
                                              desktop, link::ControllerRealtimePolicy::watchdogInterval);
      auto mac = std::make_shared<clients::MacClientAdapter>(
          domain::BuiltInClientManifests::mac(),
          clients::MacClientControls{applications, volume, returnKey, siri, remoteCommands, keepAwake, joystick,
                                     desktop, trust, clients::desktopMediaKeyPresser(desktop.mediaKeys())},
          loop);
      madeServer->registerAdapter(clients::ClientRegistration{mac, observability::ObservabilityDomain::mac});
      auto madeBridge =
          window::HostWindowBridge::make(loop, qt, window::HostServices{*madeServer, desktop, desktop, opener});
      inProcess_ = &inProcess;
      bridge = madeBridge;
      loop_ = &loop;
      ready.set_value();
      loop.run();
      madeBridge->detach();
      madeServer->stop();
      loop.post([&loop] { loop.stop(); });
      loop.run();
    });
    started.wait();
  }
  ~MacServerOnCoreLoop() {
    loop_->post([loop = loop_] { loop->stop(); });
    thread_.join();
  }

  // Pairs and authorises controller "A" on a connection kept in memory.
  void authorise() {
    runAndWait([this] { wire_ = inProcess_->authorisedController("A", true); });
  }
  // The controller asks the Mac client to open the host; the result's
  // detail once the server has answered.
  void openTheHost() {
    runAndWait([this] {
      domain::ClientAction action;
      action.clientID = domain::ClientID::mac();
      action.behaviorID = "resource.open";
      action.targetID = hostBundleID;
      action.interaction = domain::ClientInteraction::activate();
      inProcess_->send(wire_, Payload::ClientAction{action});
    });
  }
  // The actions answered with success so far.
  int opened() {
    int count = 0;
    runAndWait([&] {
      for (const auto &sent : wire_->sent)
        if (const auto *result = sent.payload.get<Payload::ClientActionResult>(); result && result->body.success)
          ++count;
    });
    return count;
  }

  std::shared_ptr<window::HostWindowBridge> bridge;

private:
  void runAndWait(const std::function<void()> &work) {
    std::promise<void> done;
    loop_->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  testing::InProcessServer *inProcess_ = nullptr;
  std::shared_ptr<testing::FakeConnection> wire_;
  core::EventLoop *loop_ = nullptr;
  std::thread thread_;
};

// The open host windows (closed ones deleted first).
std::vector<window::HostWindow *> openHostWindows() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<window::HostWindow *> windows;
  for (auto *widget : QApplication::topLevelWidgets())
    if (auto *found = dynamic_cast<window::HostWindow *>(widget); found && found->isVisible())
      windows.push_back(found);
  return windows;
}

TEST(HostWindowOnCoreLoop, OpeningTheHostFromAControllerMakesAFreshWindowOrRaisesTheOpenOne) {
  window::testing::qtApplication();
  window::QtExecutor qt;
  std::shared_ptr<window::HostWindowController> controller;
  {
    MacServerOnCoreLoop core(qt);
    controller = windowControllerOn(*core.bridge, qt);
    core.authorise();

    // Shown once (which registers the opener), then closed.
    controller->show();
    controller->window()->navigate(window::HostSection::controller());
    controller->window()->close();
    ASSERT_TRUE(openHostWindows().empty());

    core.openTheHost();
    ASSERT_TRUE(QTest::qWaitFor([] { return openHostWindows().size() == 1; }, 10000));
    auto *fresh = openHostWindows().front();
    EXPECT_EQ(fresh->navigation().history().size(), 1u) << "a fresh window, on Overview";
    EXPECT_EQ(fresh->navigation().currentSection(), window::HostSection::overview());
    fresh->navigate(window::HostSection::permissions());

    // The opener posts to Qt before the action is answered.
    core.openTheHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return core.opened() == 2; }, 10000));
    QCoreApplication::processEvents();
    auto windows = openHostWindows();
    ASSERT_EQ(windows.size(), 1u) << "one top-level window";
    EXPECT_EQ(windows.front(), fresh);
    EXPECT_EQ(fresh->navigation().currentSection(), window::HostSection::permissions()) << "raised as it was";
  }
  controller.reset();
}

// The Controller page on the same server: the code it shows pairs a
// controller over TLS, "Forget" drops that controller's connection and row,
// and "Generate new code" changes the key the listener accepts, starting
// none while no listener runs.
TEST(HostWindowOnLoopback, TheControllerPagesCodePairsAndItsButtonsReachTheListener) {
  window::testing::qtApplication();
  window::QtExecutor qt;
  std::shared_ptr<window::HostWindowController> controller;
  {
    ServerOnCoreLoop core(qt, std::nullopt);
    controller = windowControllerOn(*core.bridge, qt, &qt);
    controller->show();
    auto &shown = *controller->window();
    shown.navigate(window::HostSection::controller());
    core.bridge->setSnapshotHandler([&controller](std::shared_ptr<const window::HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
    core.post([&core] { core.bridge->attach(); });
    auto code = [&shown] { return shownValue(shown, "code").remove(' ').toStdString(); };
    auto press = [&shown](const QString &row) {
      auto *found = shown.page().findChild<QWidget *>("row:" + row);
      ASSERT_NE(found, nullptr) << row.toStdString();
      auto *button = qobject_cast<QAbstractButton *>(found);
      if (!button)
        button = found->findChild<QAbstractButton *>("action");
      ASSERT_NE(button, nullptr) << row.toStdString();
      button->click();
    };

    // Before the server starts there is no code and no listener: a new
    // code shows, and nothing is started.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shown.page().findChild<QWidget *>("row:generate") && code().empty(); }, 10000));
    press("generate");
    ASSERT_TRUE(QTest::qWaitFor([&] { return code().size() == 6; }, 10000));
    const auto first = code();
    std::promise<bool> listening;
    core.post([&] { core.bridge->poster()([&](window::HostServices &services) {
      listening.set_value(services.server.hasListener());
    }, {}); });
    EXPECT_FALSE(listening.get_future().get());
    EXPECT_EQ(core.ports.count(), 0u);

    core.post([&core] { core.bridge->poster()([](window::HostServices &services) { services.server.start(); }, {}); });
    ASSERT_TRUE(core.ports.waitForCount(1));
    // Starting makes a code of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return code().size() == 6 && code() != first; }, 10000));
    EXPECT_EQ(shownValue(shown, "noControllers"), "No controllers paired");

    vesk::testing::LoopbackNetwork net;
    PairingPhone phone(net, core.ports.values().back(), code());
    ASSERT_TRUE(phone.states.waitForValue(link::ControllerWireState::Kind::ready));
    phone.client.send(Payload::PairingRequest{phone.pairing.request});
    ASSERT_TRUE(phone.received.waitForValue("pairingResult"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownValue(shown, "controller:phone-W") == "Connected"; }, 10000))
        << shownValue(shown, "controller:phone-W").toStdString();
    EXPECT_TRUE(shownValue(shown, "code").isEmpty()) << "pairing closed once a controller paired";
    // The listener's restart with the new controller's key.
    ASSERT_TRUE(core.ports.waitForCount(2));
    ASSERT_EQ(phone.states.values().back(), link::ControllerWireState::Kind::ready);

    press("controller:phone-W");
    EXPECT_TRUE(
        phone.states.waitFor([](const auto &seen) { return seen.back() != link::ControllerWireState::Kind::ready; }))
        << "Forget closed its connection";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shownValue(shown, "controller:phone-W").isEmpty() && code().size() == 6; }, 10000));
    EXPECT_EQ(shownValue(shown, "noControllers"), "No controllers paired");
    ASSERT_TRUE(core.ports.waitForCount(3));
    phone.client.cancel();

    // A new code: the old one's key no longer opens the listener.
    const auto old = code();
    press("generate");
    ASSERT_TRUE(QTest::qWaitFor([&] { return code().size() == 6 && code() != old; }, 10000));
    ASSERT_TRUE(core.ports.waitForCount(4));
    auto handshake = [&](const std::string &candidate) {
      vesk::testing::Recorder<link::ControllerWireState::Kind> seen;
      link::ControllerClient attempt(net.network.context(), net.timers, "127.0.0.1", core.ports.values().back(),
                                     link::ControllerClient::preparePairing(candidate, "phone-X", "Phone X").credential);
      attempt.connection().setOnStateChange([&seen](const link::ControllerWireState &state) { seen.add(state.kind); });
      attempt.start();
      EXPECT_TRUE(seen.waitFor([](const auto &kinds) {
        return !kinds.empty() && (kinds.back() == link::ControllerWireState::Kind::ready ||
                                  kinds.back() == link::ControllerWireState::Kind::failed);
      }));
      auto kinds = seen.values();
      attempt.cancel();
      return !kinds.empty() && kinds.back() == link::ControllerWireState::Kind::ready;
    };
    EXPECT_FALSE(handshake(old)) << "the old code's key";
    EXPECT_TRUE(handshake(code())) << "the new code's key";
  }
  controller.reset();
}

} // namespace
} // namespace vesk::host
