// The Cursor client in the server: the live Cursor client on the simulated
// desktop with Cursor installed, Cursor's files in a temporary home, and a
// controller on a fake connection going through the dispatcher.

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/testing/CursorClientInServer.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "automation/PasteSequence.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/cursor/CursorClient.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "clients/testing/RecordingJoystick.h"
#include "core/EventLoop.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;
using namespace std::chrono_literals;

struct CursorClientInServer : ::testing::Test, testing::InProcessServer {
  void SetUp() override {
    // Written before the client is made, so that the three tasks are there from its first look at
    // the files.
    home.writeRegistry(clients::cursor::testing::namedTasks(3));
    // The one simulated desktop fills two of the environment's places, and the client shares the
    // fixture's executors and paste sequence, which must therefore outlive it.
    client = clients::makeCursorClient(
        clients::CursorLiveEnvironment{main, worker, desktop, desktop, pastes, [] { return true; }, defaults,
                                       cursor.bundleFolder(), home.home()},
        domain::BuiltInClientManifests::cursor(), joystick)
        .value();

    build(main).registerAdapter(clients::ClientRegistration{client.service, observability::ObservabilityDomain::cursor});
  }

  void TearDown() override {
    // Stops server and client while the executors, the desktop and the temporary folder still
    // exist. The run after it lets work left on the main executor finish before the members are
    // destroyed.
    testing::stopServerAndCursorClient(server, client, main, worker);
    main.runUntilIdle();
  }

  // The order of these members matters: the desktop and the paste sequence are built on this
  // executor, the home lies in the temporary folder, and the fake Cursor needs both desktop and
  // folder. Destruction runs the other way, so the client goes first and the executor last.
  vesk::automation::testing::PumpedExecutor main;
  core::SerialQueue worker{"cursor client host test"};
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory folder;
  clients::cursor::testing::CursorHome home{folder / "home"};
  clients::cursor::testing::FakeCursor cursor{desktop, folder / "Cursor.app"};
  automation::PasteSequence pastes{main, desktop, desktop};
  clients::testing::RecordingJoystick joystick;
  clients::CursorClient client;
};

TEST_F(CursorClientInServer, OpeningTheSecondTaskPostsCommandTwoToCursorsProcess) {
  server->start();
  // The tasks need not be listed when start returns, so the test pumps until the three are there.
  ASSERT_TRUE(main.pumpUntil([&] { return client.service->state().resources.size() == 3; }));
  auto wire = authorisedController("A");

  domain::ClientAction open;
  open.clientID = domain::ClientID::cursor();
  open.behaviorID = "resource.open";
  // Ids and titles count from zero: "t1" is Task 1, the second row, and so takes the shortcut with
  // the two.
  open.targetID = "t1";
  // Read after the tasks are listed, so that the revision belongs to a mapping that contains "t1".
  open.expectedMappingRevision = client.service->mappingRevision();
  auto requestID = send(wire, Payload::ClientAction{open});
  // Each round moves virtual time on by 10 ms; delays on this executor would not run out by
  // pumping alone.
  ASSERT_TRUE(main.pumpUntil([&] {
    main.advance(10ms);
    return resultFor(*wire, requestID) != nullptr;
  }));
  const auto &result = *resultFor(*wire, requestID);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.detail, "Opened Task 1");
  // Checked before the id is dereferenced below, where the key must be addressed to exactly this
  // process.
  ASSERT_TRUE(cursor.processIdentifier());
  EXPECT_EQ(cursor.keys(), (std::vector<clients::cursor::testing::PostedKey>{
                               {19, clients::CursorAgentsShortcutController::commandFlag, *cursor.processIdentifier()}}));
}

// Cursor advertises its joystick as "client.navigationJoystick"; the moves
// come under the shared joystick routing's behaviours, and the server lets
// them through to the client's routing.
TEST_F(CursorClientInServer, RealtimeJoystickInputReachesTheJoystick) {
  server->start();
  auto wire = authorisedController("A");
  // The coordinates are optional because a release carries no position.
  auto input = [](std::string behavior, domain::ClientInteractionType type, std::optional<double> x,
                  std::optional<double> y) {
    return clients::testing::joystickInput(domain::ClientID::cursor(), std::move(behavior), type, x, y);
  };
  using T = domain::ClientInteractionType;
  send(wire, Payload::ClientRealtime{input("client.joystick.pointer", T::joystickMove, 0.5, -0.25)});
  send(wire, Payload::ClientRealtime{input("client.joystick.scroll", T::joystickMove, 0, 0.75)});
  send(wire, Payload::ClientRealtime{input("client.joystick.pointer", T::joystickRelease, std::nullopt, std::nullopt)});
  // Not a joystick behaviour, and not advertised: dropped by the server.
  send(wire, Payload::ClientRealtime{input("client.joystick.arrow", T::joystickMove, 1, 0)});
  // Each move gives one call with its coordinates and the release gives two, the watchdog's cancel
  // before the stop. The arrow input adds none, so four messages make four calls.
  EXPECT_EQ(joystick.calls, (std::vector<std::string>{"pointer 0.500000,-0.250000", "scroll 0.000000,0.750000",
                                                      "cancelWatchdog", "stop"}));
  // This includes the dropped arrow input: the controller is not told of it.
  EXPECT_TRUE(wire->sent.empty()) << "realtime input is never answered";
}

} // namespace
} // namespace vesk::host
