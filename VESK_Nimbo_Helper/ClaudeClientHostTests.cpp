// The Claude client in the server: the real Claude service on the fake
// Claude Desktop, with its session records and Claude Code's hooks as real
// files in a temporary home, its adapter registered as the host program
// registers it, and a controller on a fake connection going through the
// dispatcher. Everything runs on one manual executor.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "clients/claude/ClaudeClient.h"
#include "clients/claude/testing/ClaudeServiceOnFake.h"
#include "clients/testing/RecordingJoystick.h"
#include "domain/BuiltInClientManifests.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;
using clients::claude::testing::FakeClaudeKey;

struct ClaudeClientInServer : ::testing::Test, testing::InProcessServer {
  ClaudeClientInServer() : InProcessServer({.recordEvents = true}) {}

  // The fake's parts that take Claude Desktop's keys: the sidebar's slots,
  // or the composer's controls.
  enum class Parts { sidebar, controls };

  void build(Parts parts) {
    if (parts == Parts::sidebar)
      set.useSidebar();
    else
      set.useControls();
    client = clients::makeClaudeClient(set.defaults, set.environment(), set.dependencies(),
                                       domain::BuiltInClientManifests::claude(), joystick);
    options.defaults = &set.defaults;
    InProcessServer::build(set.main).registerAdapter(client.registration());
  }

  void TearDown() override {
    if (server)
      server->stop();
    set.main.runUntilIdle();
    server.reset();
    client = {};
    set.main.runUntilIdle();
  }

  // Starts the server, which starts the service: its first look at Claude
  // Desktop publishes both tasks.
  void startServer() {
    server->start();
    set.main.runUntilIdle();
    ASSERT_EQ(client.adapter->claudeSnapshot().sessions.size(), 2u);
  }

  domain::ClientAction claudeAction(std::string behaviorID, std::optional<std::string> target = std::nullopt) const {
    domain::ClientAction action;
    action.clientID = domain::ClientID::claude();
    action.behaviorID = std::move(behaviorID);
    action.targetID = std::move(target);
    action.interaction.type = domain::ClientInteractionType::press;
    action.expectedMappingRevision = client.adapter->mappingRevision();
    return action;
  }

  // Sends the action and runs virtual time until its answer came.
  domain::ClientActionResult act(const std::shared_ptr<testing::FakeConnection> &wire, domain::ClientAction action) {
    const auto requestID = send(wire, Payload::ClientAction{std::move(action)});
    if (!set.runUntil([&] { return resultFor(*wire, requestID) != nullptr; })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *resultFor(*wire, requestID);
  }

  // The last Claude client state sent on the wire.
  static std::optional<domain::ClientStateSnapshot> lastClaudeState(const testing::FakeConnection &wire) {
    std::optional<domain::ClientStateSnapshot> found;
    for (const auto &message : wire.sent)
      if (auto *state = message.payload.get<Payload::ClientState>();
          state && state->body.clientID == domain::ClientID::claude())
        found = state->body;
    return found;
  }

  clients::claude::testing::ClaudeServiceOnFake set;
  clients::testing::RecordingJoystick joystick;
  clients::ClaudeClient client;
};

TEST_F(ClaudeClientInServer, OpeningAListedTaskPressesItsSlotAndAnswersWithTheCurrentClaudeState) {
  build(Parts::sidebar);
  startServer();
  auto wire = authorisedController("A");

  const auto result = act(wire, claudeAction("resource.open", "local_b"));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.clientID, domain::ClientID::claude());
  EXPECT_EQ(result.detail, "Opened Write docs in Claude");
  ASSERT_TRUE(result.resultingState);
  EXPECT_EQ(*result.resultingState, client.adapter->claudeClientSnapshot());
  EXPECT_EQ(result.resultingState->selectedResourceID, "local_b");
  // Command-2: the second row of the sidebar.
  EXPECT_EQ(set.claude.receivedKeys(), (std::vector<FakeClaudeKey>{{19, platform::eventFlags::command}}));
  EXPECT_EQ(client.adapter->waitingCompletionCount(), 0u);
}

TEST_F(ClaudeClientInServer, ClaudeCodesApprovalRequestIsShownWaitingAndApprovedWithCommandReturn) {
  build(Parts::controls);
  startServer();
  auto wire = authorisedController("A");
  std::string failure;
  ASSERT_TRUE(set.requestApproval("cli-a", failure)) << failure;
  client.adapter->refresh();
  set.main.runUntilIdle();
  const auto shown = lastClaudeState(*wire);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->resources.size(), 2u);
  EXPECT_EQ(shown->resources[0].id, "local_a");
  EXPECT_EQ(shown->resources[0].phase, domain::ClientResourcePhase::waitingForApproval);
  EXPECT_EQ(shown->behaviorStates.count("approval.approve"), 1u);

  set.controls->showRequest();
  const auto result = act(wire, claudeAction("approval.approve"));
  EXPECT_TRUE(result.success) << result.detail.value_or("");
  EXPECT_EQ(result.detail, "Approved Claude's request");
  EXPECT_EQ(set.controls->answers(), std::vector<std::string>{"approve"});
  EXPECT_TRUE(set.commandReturnReached());
}

TEST_F(ClaudeClientInServer, AnApprovalWhileAnotherTaskIsShownFailsAndPostsNothing) {
  build(Parts::controls);
  startServer();
  auto wire = authorisedController("A");
  std::string failure;
  ASSERT_TRUE(set.requestApproval("cli-a", failure)) << failure;
  set.controls->showRequest();
  set.composer->showTask("local_b");
  client.adapter->refresh();
  set.main.runUntilIdle();
  ASSERT_EQ(client.adapter->claudeSnapshot().selectedSessionID, "local_b");

  const auto result = act(wire, claudeAction("approval.approve"));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.failure, domain::ClientActionFailure::internalFailure);
  EXPECT_EQ(result.detail, "Claude is not showing an approval request");
  EXPECT_TRUE(set.controls->answers().empty());
  EXPECT_FALSE(set.commandReturnReached());
}

TEST_F(ClaudeClientInServer, AModelPickLeavesTheModelPopupReadingTheModelsName) {
  // The other task ran on the model the composer does not show.
  set.writeRecord("local_b", "Write docs", 1'000'000, "cli-b", "claude-model-4-1");
  build(Parts::controls);
  startServer();
  auto wire = authorisedController("A");
  const auto &catalog = client.adapter->claudeSnapshot().modelCatalog;
  ASSERT_FALSE(catalog.empty());
  const auto &selected = client.adapter->claudeSnapshot().selectedModelID;
  const domain::AgentModelDescriptor *other = nullptr;
  for (const auto &model : catalog)
    if (model.id != selected)
      other = &model;
  ASSERT_TRUE(other) << "one model in the catalogue";
  const std::string displayName = other->displayName;
  const std::string modelID = other->id;
  EXPECT_EQ(displayName, "Model 4.1");

  auto pick = claudeAction("settings.model");
  pick.interaction.type = domain::ClientInteractionType::select;
  pick.interaction.optionID = modelID;
  const auto result = act(wire, pick);
  EXPECT_TRUE(result.success) << result.detail.value_or("");
  const auto title = set.composer->modelPopup()->attributeValue("AXTitle");
  ASSERT_TRUE(title && title->text());
  EXPECT_EQ(*title->text(), displayName);
  EXPECT_EQ(client.adapter->claudeSnapshot().selectedModelID, modelID);
}

TEST_F(ClaudeClientInServer, TheServersStopStopsTheService) {
  build(Parts::sidebar);
  startServer();
  // The fixture's observer runs its file work inline and arms no watches,
  // so only its start is seen here; the watches themselves are the
  // service's end-to-end tests' concern.
  EXPECT_TRUE(client.service->isPolling());
  EXPECT_TRUE(set.observerLink->started());

  server->stop();
  EXPECT_FALSE(client.service->isPolling());
  EXPECT_FALSE(set.observerLink->started());
  EXPECT_FALSE(set.observerLink->isWatchingHookEvents());
  EXPECT_FALSE(set.observerLink->isWatchingMainLog());
  // A task Claude Desktop records later is never looked at.
  set.writeRecord("local_c", "Later", 3'000'000, "cli-c");
  set.main.advance(std::chrono::seconds(5));
  set.main.runUntilIdle();
  EXPECT_EQ(client.adapter->claudeSnapshot().sessions.size(), 2u);
}

TEST_F(ClaudeClientInServer, WithTheServiceGoneARefreshDoesNothingAndAnActionGetsNoAnswer) {
  build(Parts::sidebar);
  startServer();
  auto wire = authorisedController("A");
  const auto open = claudeAction("resource.open", "local_b");
  client.service.reset();
  set.main.runUntilIdle();

  send(wire, Payload::ClientRefresh{domain::ClientID::claude()});
  const auto requestID = send(wire, Payload::ClientAction{open});
  set.main.advance(std::chrono::seconds(2));
  set.main.runUntilIdle();
  EXPECT_EQ(resultFor(*wire, requestID), nullptr);
  EXPECT_EQ(client.adapter->waitingCompletionCount(), 0u);
  EXPECT_TRUE(set.claude.receivedKeys().empty());

  // With the server gone too, the adapter's reports reach nobody.
  std::weak_ptr<clients::ClaudeClientAdapter> weak = client.adapter;
  server.reset();
  client.adapter.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ClaudeClientInServer, AResultNoControllerWaitsForIsRecordedInTheClaudeDomainAndNotSent) {
  build(Parts::controls);
  startServer();
  auto wire = authorisedController("A");
  events.clear();
  const auto requestID = core::Uuid::random();
  // No request is shown: the service answers with its failure.
  client.service->perform(domain::ClaudeActionRespondToApproval{std::nullopt, domain::ClaudeApprovalDecision::approve},
                          requestID);
  ASSERT_TRUE(set.runUntil([&] { return events.size() >= 2; }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, observability::ObservabilityEventName::techniqueCompleted);
  EXPECT_EQ(events[1].name, observability::ObservabilityEventName::resultSent);
  for (const auto &event : events) {
    EXPECT_EQ(event.domain, observability::ObservabilityDomain::claude);
    EXPECT_EQ(event.failureCode, "noApprovalRequest");
    EXPECT_EQ(event.outcome, observability::ObservabilityOutcome::failed);
  }
  EXPECT_EQ(resultFor(*wire, requestID), nullptr);
}

} // namespace
} // namespace vesk::host
