// The "claude" client adapter against a recording service entry, with the
// published snapshots set by the test.

#include "clients/claude/ClaudeClientAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "clients/testing/RecordingJoystick.h"
#include "domain/BuiltInClientManifests.h"

namespace vesk::clients {
namespace {

using domain::ClientActionFailure;

// The service's entry, recording what reaches it.
class RecordingClaudeEntry final : public ClaudeServiceEntry {
public:
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  bool perform(domain::ClaudeAction action, const core::Uuid &requestID) override {
    if (!present)
      return false;
    performed.emplace_back(std::move(action), requestID);
    return true;
  }
  void refresh() override { calls.push_back("refresh"); }

  bool present = true;
  std::vector<std::pair<domain::ClaudeAction, core::Uuid>> performed;
  std::vector<std::string> calls;
};

domain::ClaudeSessionDescriptor claudeSession(std::string id,
                                              domain::ClaudeSessionPhase phase = domain::ClaudeSessionPhase::idle) {
  domain::ClaudeSessionDescriptor session;
  session.id = id;
  session.cliSessionID = "cli-" + id;
  session.title = "Task " + id;
  session.cwd = "/work/" + id;
  session.updatedAt = core::dateFromSecondsSince1970(2000);
  session.phase = phase;
  session.model = "claude-model-4-5";
  session.completedTurns = 3;
  return session;
}

domain::ClaudeStateSnapshot claudePublished() {
  domain::ClaudeStateSnapshot snapshot;
  snapshot.service = {domain::ClaudeServicePhase::ready, "1.2.3", "2.0.10", "2 Claude Desktop tasks"};
  snapshot.sessions = {claudeSession("local_a"), claudeSession("local_b")};
  snapshot.selectedSessionID = "local_a";
  snapshot.mappingRevision = 5;
  snapshot.sequence = 40;
  domain::AgentModelDescriptor model;
  model.id = "claude-model-4-5";
  model.displayName = "Model 4.5";
  model.defaultReasoningEffort = "high";
  model.supportedReasoningEfforts = {{"low", std::nullopt}, {"high", std::nullopt}};
  snapshot.modelCatalog = {model};
  snapshot.selectedModelID = "claude-model-4-5";
  snapshot.selectedReasoningEffort = "high";
  snapshot.permissionCatalog = {{"plan", "Plan", "Plans first"}};
  snapshot.selectedPermissionID = "plan";
  snapshot.isFastModeEnabled = true;
  return snapshot;
}

domain::ClientAction claudeClientAction(std::string behaviorID, std::optional<std::string> option = std::nullopt,
                                        std::optional<std::string> target = std::nullopt,
                                        std::optional<domain::ClientValue> value = std::nullopt) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::claude();
  action.behaviorID = std::move(behaviorID);
  action.interaction.optionID = std::move(option);
  action.targetID = std::move(target);
  action.value = std::move(value);
  return action;
}

domain::ClientValue noFocus() {
  return domain::ClientValue::object({{"focusWindow", domain::ClientValue::boolean(false)}});
}

struct ClaudeAdapter : ::testing::Test {
  std::shared_ptr<ClaudeClientAdapter> make(domain::ClaudeStateSnapshot snapshot = claudePublished()) {
    auto made = std::make_shared<ClaudeClientAdapter>(domain::BuiltInClientManifests::claude(), service, joystick,
                                                      std::move(snapshot));
    made->setOnState([this](const domain::ClientStateSnapshot &state) { states.push_back(state); });
    made->setOnActionResult([this](const domain::ClientActionResult &result) { results.push_back(result); });
    return made;
  }

  // What `performClaudeAction` does with one action: the result it
  // answered at once, or the Claude action it handed on.
  struct Outcome {
    std::optional<domain::ClientActionResult> immediate;
    std::optional<domain::ClaudeAction> handed;
  };
  Outcome run(ClaudeClientAdapter &adapter, const domain::ClientAction &clientAction) {
    Outcome outcome;
    const auto before = service->performed.size();
    adapter.performClaudeAction(clientAction, core::Uuid::random(),
                                [&](const domain::ClientActionResult &result) { outcome.immediate = result; });
    if (service->performed.size() > before)
      outcome.handed = service->performed.back().first;
    return outcome;
  }

  std::shared_ptr<RecordingClaudeEntry> service = std::make_shared<RecordingClaudeEntry>();
  testing::RecordingJoystick joystick;
  std::vector<domain::ClientStateSnapshot> states;
  std::vector<domain::ClientActionResult> results;
};

TEST_F(ClaudeAdapter, BehavioursMapToClaudeActionsFromThePublishedSnapshot) {
  using namespace domain;
  auto adapter = make();
  struct Case {
    ClientAction action;
    std::optional<ClaudeAction> expected;
  };
  const Case cases[] = {
      // A slot opens the task its target names, where the sidebar shows it,
      // whatever its number says.
      {claudeClientAction("client.slot.9", {}, "local_b"), ClaudeActionActivateSession{1, "local_b", 5, true}},
      {claudeClientAction("client.slot.0", {}, "local_b", noFocus()), ClaudeActionActivateSession{1, "local_b", 5, false}},
      {claudeClientAction("client.slot.1", {}, "local_a"), ClaudeActionActivateSession{0, "local_a", 5, true}},
      {claudeClientAction("client.slot.9"), std::nullopt},
      {claudeClientAction("client.slot.1", {}, "local_z"), std::nullopt},
      {claudeClientAction("client.focus"), ClaudeActionInvokeDesktopCommand{"client.focus"}},
      {claudeClientAction("resource.preview", {}, "local_b"), ClaudeActionRequestTaskPreview{"local_b"}},
      {claudeClientAction("resource.preview"), std::nullopt},
      {claudeClientAction("newTask"), ClaudeActionOpenNewTask{}},
      {claudeClientAction("composer.submit"), ClaudeActionSubmitComposer{"local_a"}},
      {claudeClientAction("approval.approve"), ClaudeActionRespondToApproval{"local_a", ClaudeApprovalDecision::approve}},
      {claudeClientAction("approval.decline"), ClaudeActionRespondToApproval{"local_a", ClaudeApprovalDecision::decline}},
      // Fast mode is on, so the toggle asks for it off.
      {claudeClientAction("composer.toggleFastMode"), ClaudeActionUpdateFastMode{false}},
      {claudeClientAction("settings.model", "claude-model-4-5"),
       ClaudeActionActivateComposerControl{"model", "Model 4.5"}},
      {claudeClientAction("settings.model", "claude-model-9"), std::nullopt},
      {claudeClientAction("settings.model"), std::nullopt},
      {claudeClientAction("settings.reasoning", "extra high"),
       ClaudeActionActivateComposerControl{"reasoning", "Extra High"}},
      {claudeClientAction("settings.reasoning", "MAX"), ClaudeActionActivateComposerControl{"reasoning", "Max"}},
      {claudeClientAction("settings.reasoning"), std::nullopt},
      {claudeClientAction("settings.permissions", "acceptEdits"), ClaudeActionUpdatePermissions{"acceptEdits"}},
      {claudeClientAction("settings.permissions"), std::nullopt},
      {claudeClientAction("realtimeVoice"), ClaudeActionInvokeDesktopCommand{"realtimeVoice"}},
      {claudeClientAction("composer.togglePlanMode"), ClaudeActionInvokeDesktopCommand{"composer.togglePlanMode"}},
      {claudeClientAction("toggleSidebar"), ClaudeActionInvokeDesktopCommand{"toggleSidebar"}},
      {claudeClientAction("client.navigationJoystick", "navigateBack"),
       ClaudeActionInvokeDesktopCommand{"navigateBack"}},
      {claudeClientAction("client.navigationJoystick"), std::nullopt},
      {claudeClientAction("resource.open.extra"), std::nullopt},
      {claudeClientAction("mac.keepAwake"), std::nullopt},
  };
  for (const auto &[clientAction, expected] : cases)
    EXPECT_EQ(adapter->performClaudeBehavior(clientAction), expected)
        << clientAction.behaviorID << " " << clientAction.interaction.optionID.value_or("-") << " "
        << clientAction.targetID.value_or("-");

  // With no session selected, the composer and the approvals name none:
  // the service decides on what Claude shows.
  auto unselected = claudePublished();
  unselected.selectedSessionID.reset();
  unselected.isFastModeEnabled = false;
  auto bare = make(unselected);
  EXPECT_EQ(bare->performClaudeBehavior(claudeClientAction("approval.approve")),
            ClaudeAction(ClaudeActionRespondToApproval{std::nullopt, ClaudeApprovalDecision::approve}));
  EXPECT_EQ(bare->performClaudeBehavior(claudeClientAction("composer.submit")),
            ClaudeAction(ClaudeActionSubmitComposer{std::nullopt}));
  EXPECT_EQ(bare->performClaudeBehavior(claudeClientAction("composer.toggleFastMode")),
            ClaudeAction(ClaudeActionUpdateFastMode{true}));
}

TEST_F(ClaudeAdapter, ImmediateFailuresAreCheckedInOrderAndNeverReachTheService) {
  auto adapter = make();
  struct Case {
    domain::ClientAction action;
    domain::ClientID client;
    std::string detail;
    ClientActionFailure failure;
  };
  auto wrongClient = claudeClientAction("resource.open", {}, "local_a");
  wrongClient.clientID = domain::ClientID::codex();
  wrongClient.expectedMappingRevision = 1;
  // The dispatcher refuses a behaviour the manifest lacks before this; the
  // adapter still puts a stale mapping first.
  auto staleUnsupported = claudeClientAction("unknown.behaviour");
  staleUnsupported.expectedMappingRevision = 4;
  auto staleOpen = claudeClientAction("resource.open", {}, "local_a");
  staleOpen.expectedMappingRevision = 6;
  auto missingTarget = claudeClientAction("resource.open", {}, "local_z");
  missingTarget.expectedMappingRevision = 5;
  const domain::ClientID claude = domain::ClientID::claude();
  const Case cases[] = {
      {wrongClient, domain::ClientID::codex(), "Wrong adapter", ClientActionFailure::unknownClient},
      {staleUnsupported, claude, "Task mapping changed; refresh and try again",
       ClientActionFailure::verificationFailed},
      {staleOpen, claude, "Task mapping changed; refresh and try again", ClientActionFailure::verificationFailed},
      {missingTarget, claude, "Claude task not found", ClientActionFailure::targetNotFound},
      {claudeClientAction("resource.open"), claude, "Claude task not found", ClientActionFailure::targetNotFound},
      {claudeClientAction("client.slot.9"), claude, "Claude does not support client.slot.9",
       ClientActionFailure::unsupportedAction},
      {claudeClientAction("settings.model", "claude-model-9"), claude, "Claude does not support settings.model",
       ClientActionFailure::unsupportedAction},
  };
  for (const auto &c : cases) {
    const auto outcome = run(*adapter, c.action);
    ASSERT_TRUE(outcome.immediate) << c.detail;
    EXPECT_EQ(outcome.immediate->clientID, c.client);
    EXPECT_FALSE(outcome.immediate->success);
    EXPECT_EQ(outcome.immediate->detail, c.detail);
    EXPECT_EQ(outcome.immediate->failure, c.failure);
    EXPECT_FALSE(outcome.immediate->resultingState);
    EXPECT_FALSE(outcome.immediate->taskPreview);
  }
  EXPECT_TRUE(service->performed.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
}

TEST_F(ClaudeAdapter, WithoutClaudeDesktopASlotSaysItIsNotInstalled) {
  domain::ClaudeStateSnapshot missing;
  missing.service = {domain::ClaudeServicePhase::unavailable, std::nullopt, std::nullopt,
                     "Claude Desktop is not installed"};
  auto adapter = make(missing);
  for (const char *slot : {"client.slot.0", "client.slot.5"}) {
    const auto outcome = run(*adapter, claudeClientAction(slot));
    ASSERT_TRUE(outcome.immediate) << slot;
    EXPECT_EQ(outcome.immediate->detail, "Claude Desktop is not installed") << slot;
    EXPECT_EQ(outcome.immediate->failure, ClientActionFailure::internalFailure) << slot;
  }
  // A behaviour Claude lacks is still named as such.
  EXPECT_EQ(run(*adapter, claudeClientAction("unknown.behaviour")).immediate->detail,
            "Claude does not support unknown.behaviour");
  EXPECT_TRUE(service->performed.empty());
}

TEST_F(ClaudeAdapter, OpeningAListedTaskActivatesItsSessionAndTheResultCarriesTheStateAtDelivery) {
  auto adapter = make();
  auto open = claudeClientAction("resource.open", {}, "local_b", noFocus());
  open.expectedMappingRevision = 5;
  const auto requestID = core::Uuid::random();
  adapter->perform(open, requestID);
  ASSERT_EQ(service->performed.size(), 1u);
  EXPECT_EQ(service->performed[0].first,
            domain::ClaudeAction(domain::ClaudeActionActivateSession{1, "local_b", 5, false}));
  EXPECT_EQ(service->performed[0].second, requestID);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 1u);

  // A newer snapshot arrives before the result; the result shows it, not
  // the state the service attached.
  auto newer = claudePublished();
  newer.sequence = 41;
  newer.selectedSessionID = "local_b";
  adapter->claudeSnapshotChanged(newer);
  domain::ClaudeActionResult serviceResult;
  serviceResult.requestID = requestID;
  serviceResult.success = false;
  serviceResult.failure = domain::ClaudeActionFailure::staleSessionMapping;
  serviceResult.message = "Claude's task order changed; refresh and try again";
  serviceResult.resultingState = claudePublished();
  serviceResult.taskPreview = domain::AgentTaskPreview{"local_b", "Task local_b", "Done", std::nullopt, std::nullopt};
  adapter->deliverClaudeResult(serviceResult);

  ASSERT_EQ(results.size(), 1u);
  const auto &result = results[0];
  EXPECT_EQ(result.requestID, requestID);
  EXPECT_EQ(result.clientID, domain::ClientID::claude());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.detail, serviceResult.message);
  EXPECT_EQ(result.failure, ClientActionFailure::targetNotFound);
  EXPECT_EQ(result.resultingState, claudeClientSnapshot(newer));
  EXPECT_EQ(result.taskPreview, serviceResult.taskPreview);
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);

  // A second result for the same request has nobody waiting.
  std::vector<std::tuple<core::Uuid, bool, std::optional<std::string>>> unclaimed;
  adapter->setOnUnclaimedResult([&](const core::Uuid &id, bool success, const std::optional<std::string> &code) {
    unclaimed.emplace_back(id, success, code);
  });
  adapter->deliverClaudeResult(serviceResult);
  EXPECT_EQ(results.size(), 1u);
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0], std::make_tuple(requestID, false, std::optional<std::string>("staleSessionMapping")));
}

TEST_F(ClaudeAdapter, AnActionForAGoneServiceIsDroppedWithoutAResult) {
  auto adapter = make();
  service->present = false;
  adapter->perform(claudeClientAction("newTask"), core::Uuid::random());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
  EXPECT_TRUE(results.empty());

  // The host's entry over a service that has gone does nothing.
  auto entry = claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService>{});
  EXPECT_FALSE(entry->perform(domain::ClaudeActionOpenNewTask{}, core::Uuid::random()));
  entry->refresh();
  entry->start();
  entry->stop();
}

TEST_F(ClaudeAdapter, JoystickInputReachesTheJoystickForPointerAndScrollOnly) {
  auto adapter = make();
  auto input = [](std::string behavior, domain::ClientInteractionType type, std::optional<double> x,
                  std::optional<double> y) {
    return clients::testing::joystickInput(domain::ClientID::claude(), std::move(behavior), type, x, y);
  };
  using T = domain::ClientInteractionType;
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickMove, 3, 4));
  adapter->handleRealtime(input("client.joystick.scroll", T::joystickMove, std::nullopt, -0.5));
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickRelease, std::nullopt, std::nullopt));
  adapter->handleRealtime(input("client.navigationJoystick", T::joystickMove, 1, 0));
  EXPECT_EQ(joystick.calls, (std::vector<std::string>{"pointer 0.600000,0.800000", "scroll 0.000000,-0.500000",
                                                      "cancelWatchdog", "stop"}));
}

TEST_F(ClaudeAdapter, ANewSnapshotIsPublishedAndTheLifecycleGoesToTheService) {
  auto adapter = make();
  auto next = claudePublished();
  next.sequence = 41;
  next.mappingRevision = 6;
  adapter->claudeSnapshotChanged(next);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], claudeClientSnapshot(next));
  EXPECT_EQ(adapter->state(), states[0]);
  EXPECT_EQ(adapter->mappingRevision(), 6u);

  adapter->start();
  adapter->refresh();
  adapter->stop();
  EXPECT_EQ(service->calls, (std::vector<std::string>{"start", "refresh", "stop"}));
  EXPECT_TRUE(adapter->supports("toggleSidebar"));
  EXPECT_FALSE(adapter->supports("mac.keepAwake"));
  bool answered = false;
  adapter->asset({}, [&](AdapterResult<std::optional<domain::ClientAsset>> asset) {
    answered = asset.has_value() && !asset->has_value();
  });
  EXPECT_TRUE(answered);
}

TEST(ClaudeClientSnapshot, SessionsBecomeResourcesAndTheServicePhaseCarriesOver) {
  using P = domain::ClientServicePhase;
  const std::pair<domain::ClaudeServicePhase, P> phases[] = {{domain::ClaudeServicePhase::unavailable, P::unavailable},
                                                             {domain::ClaudeServicePhase::ready, P::ready},
                                                             {domain::ClaudeServicePhase::accessibilityRequired,
                                                              P::permissionRequired},
                                                             {domain::ClaudeServicePhase::failed, P::failed}};
  for (const auto &[claudePhase, clientPhase] : phases) {
    auto snapshot = claudePublished();
    snapshot.service.phase = claudePhase;
    EXPECT_EQ(claudeClientSnapshot(snapshot).servicePhase, clientPhase);
  }

  auto snapshot = claudePublished();
  snapshot.sessions = {claudeSession("local_a", domain::ClaudeSessionPhase::waitingForInput),
                       claudeSession("local_b", domain::ClaudeSessionPhase::completedUnread)};
  const auto state = claudeClientSnapshot(snapshot);
  EXPECT_EQ(state.clientID, domain::ClientID::claude());
  EXPECT_EQ(state.detail, "2 Claude Desktop tasks");
  EXPECT_EQ(state.runtimeVersion, "1.2.3") << "Claude Desktop's version, not Claude Code's";
  EXPECT_EQ(state.selectedResourceID, "local_a");
  EXPECT_EQ(state.mappingRevision, 5u);
  EXPECT_EQ(state.sequence, 40u);
  EXPECT_EQ(state.behaviorStates.size(), 6u);
  EXPECT_EQ(state.behaviorStates.at("settings.model").selectedOptionID, "claude-model-4-5");
  EXPECT_TRUE(state.behaviorStates.at("composer.toggleFastMode").isActive);
  ASSERT_EQ(state.resources.size(), 2u);
  domain::ClientResource expected;
  expected.id = "local_a";
  expected.title = "Task local_a";
  expected.subtitle = "/work/local_a";
  expected.updatedAt = core::dateFromSecondsSince1970(2000);
  expected.phase = domain::ClientResourcePhase::waitingForInput;
  EXPECT_EQ(state.resources[0], expected);
  EXPECT_EQ(state.resources[1].phase, domain::ClientResourcePhase::completedUnread);
}

} // namespace
} // namespace vesk::clients
