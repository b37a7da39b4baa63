// The window on the real server with its TLS listener on loopback: the
// server's core loop on a thread of its own, Qt on the test's main thread
// (offscreen), and a controller pairing over TLS.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QLabel>
#include <QTest>

#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "core/EventLoop.h"
#include "link/ControllerClient.h"
#include "link/ControllerTLSParameters.h"
#include "link/ControllerWireConnection.h"
#include "link/LoopbackTestNetwork.h"
#include "platform/network/TlsListener.h"
#include "test_support/Recorder.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;

class LoopbackListener final : public HostNetworkListener {
public:
  explicit LoopbackListener(std::unique_ptr<platform::TlsListener> listener) : listener_(std::move(listener)) {}
  void cancel() override { listener_->cancel(); }
  std::uint16_t port() const override { return listener_->port(); }

private:
  std::unique_ptr<platform::TlsListener> listener_;
};

// The server as the program builds it, listening on 127.0.0.1 with TLS,
// on a core loop of its own thread; the bridge hands its snapshots to Qt.
class ServerOnCoreLoop {
public:
  explicit ServerOnCoreLoop(window::QtExecutor &qt) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &qt, &ready] {
      core::EventLoop loop;
      core::SerialQueue largeFrames("vesk.test.frames");
      platform::SimulatedDesktop desktop(loop);
      platform::MemoryUserDefaults defaults;
      testing::MemoryControllerKeys keys;
      clients::HostWindowOpener opener;
      HelperServerEnvironment environment{.mainExecutor = loop, .defaults = defaults, .keys = keys.keys};
      environment.fixedPairingCode = "123456";
      environment.accessibilityTrusted = [&desktop] { return desktop.isProcessTrusted(); };
      environment.makeListener = [&loop, &largeFrames](const ListenerRequest &request, ListenerCallbacks callbacks)
          -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
        auto listener = platform::TlsListener::make(
            loop.context(), link::ControllerTLSParameters::parameters(request.credentials), "127.0.0.1", loop);
        if (!listener)
          return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, listener.error().message()));
        (*listener)->setStateHandler(std::move(callbacks.onState));
        (*listener)->setNewConnectionHandler([onConnection = std::move(callbacks.onConnection), &loop,
                                              &largeFrames](std::shared_ptr<platform::NetworkConnection> connection) {
          onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), loop, largeFrames));
        });
        (*listener)->start();
        return std::unique_ptr<HostNetworkListener>(std::make_unique<LoopbackListener>(std::move(*listener)));
      };
      auto server = HelperServer::make(std::move(environment));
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

TEST(HostWindowOnLoopback, APairingControllerTurnsOverviewConnectedByTheChangeNotificationAlone) {
  window::testing::qtApplication();
  window::QtExecutor qt;
  std::shared_ptr<window::HostWindowController> controller;
  {
    ServerOnCoreLoop core(qt);
    window::HostWindowEnvironment environment;
    environment.post = core.bridge->poster();
    controller = std::make_shared<window::HostWindowController>(environment, qt.poster());
    controller->show();
    auto &shown = *controller->window();
    core.bridge->setSnapshotHandler([&controller](std::shared_ptr<const window::HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
    core.post([&core] { core.bridge->attach(); });
    // The server starts after the window is up: nothing but its change
    // notifications tells the window.
    core.post([&core] { core.bridge->poster()([](window::HostServices &services) { services.server.start(); }, {}); });
    ASSERT_TRUE(core.ports.waitForCount(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownValue(shown, "status") == "Available"; }, 10000))
        << shownValue(shown, "status").toStdString();
    EXPECT_EQ(shownValue(shown, "controllers"), "Not paired");

    vesk::testing::LoopbackNetwork net;
    auto pairing = link::ControllerClient::preparePairing("123456", "phone-W", "Phone W");
    vesk::testing::Recorder<link::ControllerWireState::Kind> states;
    vesk::testing::Recorder<std::string> received;
    link::ControllerClient client(net.network.context(), net.timers, "127.0.0.1", core.ports.values().front(),
                                  pairing.credential);
    client.connection().setOnStateChange([&states](const link::ControllerWireState &state) { states.add(state.kind); });
    client.connection().setOnEnvelope([&received](const wire::ControllerWireEnvelope &envelope) {
      received.add(std::string(envelope.payload.type()));
    });
    client.start();
    ASSERT_TRUE(states.waitForValue(link::ControllerWireState::Kind::ready));
    client.send(Payload::PairingRequest{pairing.request});
    ASSERT_TRUE(received.waitForValue("pairingResult"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return shownValue(shown, "status") == "Connected" && shownValue(shown, "controllers") == "1 connected"; },
        10000))
        << shownValue(shown, "status").toStdString() << " / " << shownValue(shown, "controllers").toStdString();
    client.cancel();
  }
  controller.reset();
}

} // namespace
} // namespace vesk::host
