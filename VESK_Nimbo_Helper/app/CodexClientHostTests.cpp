// The Codex client in the server: the real Codex service over the real
// app-server client and the fake runtime as a child process, its adapter
// registered as the host program registers it, and a controller on a fake
// connection going through the dispatcher.

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "clients/codex/CodexClientAdapter.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "clients/testing/RecordingJoystick.h"
#include "core/EventLoop.h"
#include "domain/BuiltInClientManifests.h"
#include "test_support/ProcessEnded.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;
namespace codex = clients::codex::testing;
using vesk::testing::processHasEnded;

// Runs the path from a controller down to the Codex runtime inside one test process. SetUp wires
// the app-server client, service, adapter and server together; a test then sends messages on a
// fake connection and reads the answers from what that connection was sent. Work posted to `main`
// moves when the test pumps it, and the app-server client also uses `queue`, so results are waited
// for. Tests that need the runtime child start the server and wait for the ready phase; the others
// publish snapshots or set the dictation state without starting it. TearDown stops and releases
// the parts in a fixed order.
struct CodexClientInServer : ::testing::Test, testing::InProcessServer {
  // The test of a result that no controller waits for reads `events`, so recording is switched on
  // for the fixture.
  CodexClientInServer() : InProcessServer({.recordEvents = true}) {}

  void SetUp() override {
    bundle.copyFake(bundle.runtime());
    // Just account/read has a scripted answer, and it asks for no authentication. That is enough
    // for the service to get to the ready phase that two tests wait for.
    bundle.writeScript(R"({"methods":{"account/read":[{"result":{"requiresOpenaiAuth":false}}]}})");
    bundle.install();

    clients::CodexAppServerClientDependencies clientDependencies(bundle.workspace(), queue, main);
    client = clients::CodexAppServerClient::make(std::move(clientDependencies));
    codex::CodexServiceHarness harness(main, desktop, defaults, log);
    // The real connection and the fake transcription go into the harness before makeClient, which
    // builds the service from the dependencies as they stand at that call.
    harness.dependencies.appServer = std::make_shared<clients::CodexAppServerClientConnection>(client, queue);
    harness.dependencies.transcription = transcription;
    auto codexClient = harness.makeClient(domain::BuiltInClientManifests::codex(), joystick);
    service = codexClient.service;
    adapter = codexClient.adapter;

    // build makes the server, so it comes before the registration. The local codexClient ends with
    // SetUp; the fixture keeps service and adapter in separate pointers so that a test can drop
    // one and keep the other.
    build(main);
    registerCodexClient(codexClient, server);
  }

  // Whether the service was started is read before the server's stop, because that stop makes
  // isStarted false. Service and server are checked for null since one test has already released
  // both.
  void TearDown() override {
    // Only a started service has channels to close.
    bool started = service && service->isStarted();
    if (server)
      server->stop();
    if (started) {
      EXPECT_TRUE(main.pumpUntil([&] { return channelsStopped(); }));
    }
    // Work on `queue` may still post to `main`, so the queue is drained first and `main` after it,
    // both while server, adapter and service are alive.
    queue.sync();
    main.runUntilIdle();
    server.reset();
    adapter.reset();
    service.reset();
    main.runUntilIdle();
    // The client's operations still in flight hold it, and they end with
    // its child: wait for them, so that nothing of it calls on `queue` once
    // the fixture has taken the queue down.
    EXPECT_TRUE(main.pumpUntil([&] {
      queue.sync();
      // A count of one means that the fixture's own pointer is the last. The queue is synced
      // before each look, so that an operation just ending there has let go of its reference.
      return client.use_count() == 1;
    }));
  }

  // The entry appears some time after the stop, not during it, so callers poll this while pumping
  // `main`.
  bool channelsStopped() const {
    return std::count(log->begin(), log->end(), "desktopAttentionIPC.disconnect:connectionClosed") > 0;
  }

  // Threads "t0".."t2" titled "Task 0".., published through the service.
  void publishThreads(std::uint64_t revision) {
    // Starts from the current snapshot, so the service phase and the rest stay as they are and
    // just the slots and the revision change.
    auto candidate = service->snapshot();
    candidate.agentSlots.clear();
    for (int index = 0; index < 3; ++index) {
      domain::CodexThreadDescriptor slot;
      slot.id = "t" + std::to_string(index);
      slot.title = "Task " + std::to_string(index);
      slot.cwd = "/work";
      // The times rise with the index: "t0" gets 1600000000 seconds and "t2" two seconds more, so
      // no two threads share a time.
      slot.updatedAt = core::dateFromSecondsSince1970(1'600'000'000.0 + index);
      candidate.agentSlots.push_back(slot);
    }
    candidate.mappingRevision = revision;
    service->publishSnapshot(std::move(candidate));
  }

  static domain::ClientAction openThread(std::string threadID, std::uint64_t revision) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::codex();
    action.behaviorID = "resource.open";
    action.targetID = std::move(threadID);
    // The revision has to be the one last given to publishThreads. A request made against an older
    // mapping is refused, as the test with revision 3 against 4 shows.
    action.expectedMappingRevision = revision;
    return action;
  }

  clients::codex::testing::FakeCodexBundle bundle;
  // These fields are destroyed in reverse order, so `client` goes before `queue`, and `queue` and
  // `desktop` before `main`. The server belongs to the base class and would outlive them all,
  // which is why TearDown resets it itself.
  vesk::automation::testing::PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  core::SerialQueue queue{"codex client host test"};
  clients::codex::testing::CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  clients::testing::RecordingJoystick joystick;
  std::shared_ptr<clients::CodexAppServerClient> client;
  std::shared_ptr<clients::CodexIntegrationService> service;
  std::shared_ptr<clients::CodexClientAdapter> adapter;
};

TEST_F(CodexClientInServer, OpeningAListedThreadReachesTheServiceAndAnswersWithTheCurrentClientState) {
  server->start();
  ASSERT_TRUE(main.pumpUntil([&] { return service->snapshot().service.phase == domain::CodexServicePhase::ready; }));
  ASSERT_EQ(bundle.serverLaunches().size(), 1u);
  publishThreads(4);
  // Nothing is pumped between publishing and this check: the adapter has the new revision as soon
  // as publishSnapshot returns.
  EXPECT_EQ(adapter->codexSnapshot().mappingRevision, 4u);

  auto wire = authorisedController("A");
  auto requestID = send(wire, Payload::ClientAction{openThread("t2", 4)});
  ASSERT_TRUE(main.pumpUntil([&] { return resultFor(*wire, requestID) != nullptr; }));
  const auto &result = *resultFor(*wire, requestID);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.clientID, domain::ClientID::codex());
  EXPECT_EQ(result.detail, "Opened Task 2");
  EXPECT_FALSE(result.failure);
  ASSERT_TRUE(result.resultingState);
  // The state in the answer must equal the adapter's present one, so an answer built before the
  // selection moved to "t2" would fail here.
  EXPECT_EQ(*result.resultingState, adapter->codexClientSnapshot());
  EXPECT_EQ(result.resultingState->selectedResourceID, "t2");
  EXPECT_EQ(std::count(log->begin(), log->end(), "opener.openThread:t2"), 1);
  // The selection reached the controller as a Codex client state too.
  bool stateSent = false;
  for (const auto &message : wire->sent)
    if (auto *state = message.payload.get<Payload::ClientState>();
        state && state->body.clientID == domain::ClientID::codex() && state->body.selectedResourceID == "t2")
      stateSent = true;
  EXPECT_TRUE(stateSent);
  // The completion kept for the request is gone once its answer is sent; one left behind would
  // show as a count of 1.
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
}

TEST_F(CodexClientInServer, TheServersStopStopsTheServiceAndItsRuntimeChild) {
  server->start();
  EXPECT_TRUE(service->isStarted());
  ASSERT_TRUE(main.pumpUntil([&] { return service->snapshot().service.phase == domain::CodexServicePhase::ready; }));
  auto launches = bundle.serverLaunches();
  ASSERT_EQ(launches.size(), 1u);
  // The fake runtime logs its own process id as a JSON number. It is read before the stop, while
  // the launch is known to have succeeded.
  auto pid = static_cast<pid_t>(*launches[0].asObject()->at("pid").asNumber());
  server->stop();
  EXPECT_FALSE(service->isStarted());
  // isStarted turns false at once, but the channels close and the child exits later, so both are
  // waited for together.
  EXPECT_TRUE(main.pumpUntil([&] { return channelsStopped() && processHasEnded(pid); }));
}

TEST_F(CodexClientInServer, ADictationChangeGoesToEveryControllerBeforeTheClientState) {
  auto a = authorisedController("A");
  auto b = authorisedController("B");
  auto moved = service->snapshot();
  moved.selectedThreadID = "t9";
  service->publishSnapshot(moved);
  main.runUntilIdle();
  EXPECT_EQ(a->sentTypes(), std::vector<std::string>{"clientState"});

  // Only A's messages are cleared. B still holds the first clientState, so its list is
  // clientState, dictationState, clientState: the loop drops the first type and finds the
  // dictation at index 1, where A has it at index 0.
  a->sent.clear();
  transcription->setState(domain::TranscriptionPhase::recording, std::nullopt, "Listening");
  main.runUntilIdle();
  for (const auto &wire : {a, b}) {
    auto types = wire->sentTypes();
    if (wire == b)
      types.erase(types.begin()); // the first move
    EXPECT_EQ(types, (std::vector<std::string>{"dictationState", "clientState"}));
    ASSERT_FALSE(wire->sent.empty());
    auto *dictation = wire->sent[wire == b ? 1 : 0].payload.get<Payload::DictationState>();
    ASSERT_TRUE(dictation);
    EXPECT_EQ(dictation->body.phase, domain::TranscriptionPhase::recording);
  }
}

TEST_F(CodexClientInServer, TheLastControllerLeavingCancelsARecordingDictation) {
  auto a = authorisedController("A");
  auto b = authorisedController("B");
  transcription->setState(domain::TranscriptionPhase::recording, std::nullopt, "Listening");
  main.runUntilIdle();
  ASSERT_EQ(adapter->codexSnapshot().transcription.phase, domain::TranscriptionPhase::recording);
  auto cancels = [&] {
    const auto &calls = transcription->calls();
    return std::count(calls.begin(), calls.end(), "cancelRecording");
  };
  // B is still connected when A leaves, so the recording goes on. The count moves from 0 to 1 when
  // B leaves as well.
  server->handleConnectionState({link::ControllerWireState::Kind::cancelled, {}, {}}, a);
  main.runUntilIdle();
  EXPECT_EQ(cancels(), 0);
  server->handleConnectionState({link::ControllerWireState::Kind::cancelled, {}, {}}, b);
  main.runUntilIdle();
  EXPECT_EQ(cancels(), 1);
  EXPECT_EQ(adapter->codexSnapshot().transcription.phase, domain::TranscriptionPhase::idle);
}

TEST_F(CodexClientInServer, WithTheServiceGoneARefreshDoesNothingAndAnActionGetsNoAnswer) {
  publishThreads(4);
  auto wire = authorisedController("A");
  // The adapter stays registered after the service has gone, so both messages below still reach
  // it. It must drop them without keeping a completion that nobody could call.
  service.reset();
  main.runUntilIdle();
  send(wire, Payload::ClientRefresh{domain::ClientID::codex()});
  auto requestID = send(wire, Payload::ClientAction{openThread("t1", 4)});
  main.runUntilIdle();
  EXPECT_EQ(resultFor(*wire, requestID), nullptr);
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);

  // With the server gone too, the adapter's reports reach nobody.
  std::weak_ptr<clients::CodexClientAdapter> weak = adapter;
  // The server holds the registered adapter, so it is released first. The weak pointer then shows
  // that no callback keeps the adapter alive.
  server.reset();
  adapter.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CodexClientInServer, AResultNoControllerWaitsForIsRecordedInTheCodexDomainAndNotSent) {
  publishThreads(4);
  auto wire = authorisedController("A");
  // Connecting and publishing may have recorded events too; clearing them leaves just those of the
  // action below.
  events.clear();
  auto requestID = core::Uuid::random();
  // The request goes straight to the service under an id that no connection sent. Its revision 3
  // is behind the published 4, which gives the staleAgentMapping failure.
  service->handle(domain::CodexActionActivateAgentSlot{0, "t0", 3, true}, requestID);
  ASSERT_TRUE(main.pumpUntil([&] { return events.size() >= 2; }));
  // Pumping on after the second event lets a surplus third one show up in the count.
  main.runUntilIdle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, observability::ObservabilityEventName::techniqueCompleted);
  EXPECT_EQ(events[1].name, observability::ObservabilityEventName::resultSent);
  for (const auto &event : events) {
    EXPECT_EQ(event.domain, observability::ObservabilityDomain::codex);
    EXPECT_EQ(event.failureCode, "staleAgentMapping");
    EXPECT_EQ(event.outcome, observability::ObservabilityOutcome::failed);
    EXPECT_FALSE(event.trace);
    EXPECT_FALSE(event.durationMilliseconds);
  }
  EXPECT_EQ(resultFor(*wire, requestID), nullptr);
}

// Codex advertises its joystick under a behaviour of its own too; the
// shared routing's moves still reach its joystick.
TEST_F(CodexClientInServer, ARealtimeJoystickMoveReachesTheJoystick) {
  auto wire = authorisedController("A");
  domain::ClientRealtimeAction move;
  move.clientID = domain::ClientID::codex();
  move.behaviorID = "client.joystick.scroll";
  move.interaction.type = domain::ClientInteractionType::joystickMove;
  move.interaction.x = 0;
  move.interaction.y = -0.5;
  send(wire, Payload::ClientRealtime{move});
  // The move is recorded by the time send returns, without pumping. Both axes arrive with value
  // and sign unchanged, printed with six decimals.
  EXPECT_EQ(joystick.calls, std::vector<std::string>{"scroll 0.000000,-0.500000"});
}

} // namespace
} // namespace vesk::host
