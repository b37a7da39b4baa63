#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clients/codex/CodexClientAdapter.h"
#include "clients/codex/CodexIntegrationService.h"
#include "clients/testing/RecordingJoystick.h"
#include "core/EnumNames.h"
#include "core/Executor.h"
#include "domain/BuiltInClientManifests.h"

namespace vesk::clients {
namespace {

using domain::ClientActionFailure;

// The service's action entry, recording what reaches it.
class RecordingServiceEntry final : public CodexServiceEntry {
public:
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  bool handle(domain::CodexAction action, const core::Uuid &requestID) override {
    if (!present)
      return false;
    handled.push_back({std::move(action), requestID});
    return true;
  }
  core::Task<void> refresh() override {
    calls.push_back("refresh");
    co_return;
  }
  void cancelDictation(bool wasRecording) override {
    calls.push_back(wasRecording ? "cancelDictation:recording" : "cancelDictation");
  }

  bool present = true;
  std::vector<std::pair<domain::CodexAction, core::Uuid>> handled;
  std::vector<std::string> calls;
};

domain::CodexThreadDescriptor thread(std::string id, domain::CodexThreadPhase phase = domain::CodexThreadPhase::idle) {
  domain::CodexThreadDescriptor descriptor;
  descriptor.id = id;
  descriptor.title = "Title " + id;
  descriptor.cwd = "/work/" + id;
  descriptor.updatedAt = core::dateFromSecondsSince1970(1000);
  descriptor.phase = phase;
  descriptor.latestTurnID = "turn";
  descriptor.isPinned = true;
  return descriptor;
}

domain::AgentModelDescriptor model(std::string id, std::optional<std::string> defaultEffort,
                                   std::vector<std::string> efforts) {
  domain::AgentModelDescriptor descriptor;
  descriptor.id = id;
  descriptor.displayName = id;
  descriptor.defaultReasoningEffort = std::move(defaultEffort);
  for (auto &effort : efforts)
    descriptor.supportedReasoningEfforts.push_back({effort, std::nullopt});
  return descriptor;
}

domain::CodexStateSnapshot publishedSnapshot() {
  domain::CodexStateSnapshot snapshot;
  snapshot.service.phase = domain::CodexServicePhase::ready;
  snapshot.service.detail = "Codex ready";
  snapshot.service.runtimeVersion = "codex-cli 1.0";
  snapshot.agentSlots = {thread("t1"), thread("t2"), thread("t3")};
  snapshot.selectedThreadID = "t2";
  snapshot.mappingRevision = 7;
  snapshot.sequence = 12;
  snapshot.modelCatalog = {model("keeps", "low", {"low", "medium"}), model("defaults", "high", {"high", "low"}),
                           model("first", std::nullopt, {"minimal", "xhigh"}), model("bare", std::nullopt, {})};
  snapshot.selectedModelID = "keeps";
  snapshot.selectedReasoningEffort = "medium";
  return snapshot;
}

domain::ClientAction action(std::string behaviorID) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::codex();
  action.behaviorID = std::move(behaviorID);
  return action;
}

domain::ClientValue focusValue(domain::ClientValue member) {
  return domain::ClientValue::object({{"focusWindow", std::move(member)}});
}

struct CodexAdapter : ::testing::Test {
  std::shared_ptr<CodexClientAdapter> make(domain::CodexStateSnapshot snapshot = publishedSnapshot()) {
    auto made = std::make_shared<CodexClientAdapter>(domain::BuiltInClientManifests::codex(), service, joystick, main,
                                                     std::move(snapshot));
    made->setOnState([this](const domain::ClientStateSnapshot &state) {
      reports.push_back("state " + std::to_string(state.sequence));
    });
    made->onTranscriptionChanged = [this](const domain::TranscriptionStateSnapshot &transcription) {
      reports.push_back(std::string("dictation ") + std::string(core::enumName(transcription.phase)));
    };
    made->setOnActionResult([this](const domain::ClientActionResult &result) { results.push_back(result); });
    return made;
  }

  // What `performCodexAction` does with one action: the result it answered
  // at once, or the Codex action it handed on.
  struct Outcome {
    std::optional<domain::ClientActionResult> immediate;
    std::optional<domain::CodexAction> handed;
  };
  Outcome run(CodexClientAdapter &adapter, const domain::ClientAction &clientAction) {
    Outcome outcome;
    auto before = service->handled.size();
    adapter.performCodexAction(clientAction, core::Uuid::random(),
                               [&](const domain::ClientActionResult &result) { outcome.immediate = result; });
    if (service->handled.size() > before)
      outcome.handed = service->handled.back().first;
    return outcome;
  }

  core::ManualExecutor main;
  std::shared_ptr<RecordingServiceEntry> service = std::make_shared<RecordingServiceEntry>();
  testing::RecordingJoystick joystick;
  std::vector<std::string> reports;
  std::vector<domain::ClientActionResult> results;
};

TEST_F(CodexAdapter, BehavioursMapToCodexActionsFromThePublishedSnapshot) {
  auto adapter = make();
  using namespace domain;
  auto with = [](std::string id, std::optional<std::string> option = std::nullopt,
                 std::optional<std::string> target = std::nullopt, std::optional<ClientValue> value = std::nullopt) {
    auto made = action(std::move(id));
    made.interaction.optionID = std::move(option);
    made.targetID = std::move(target);
    made.value = std::move(value);
    return made;
  };
  struct Case {
    ClientAction action;
    std::optional<CodexAction> expected;
  };
  const Case cases[] = {
      {with("client.slot.5"), CodexActionActivateVisibleSlot{5, true}},
      {with("client.slot.0", {}, {}, focusValue(ClientValue::boolean(false))), CodexActionActivateVisibleSlot{0, false}},
      {with("client.slot.6"), std::nullopt},
      {with("client.slot.-1"), std::nullopt},
      {with("client.slot.x"), std::nullopt},
      {with("client.slot.+3"), std::nullopt},
      {with("client.slot.3 "), std::nullopt},
      {with("client.slot."), std::nullopt},
      {with("client.slot.99999999999999999999"), std::nullopt},
      {with("client.focus"), CodexActionInvokeDesktopCommand{"client.focus"}},
      {with("resource.preview", {}, "t3"), CodexActionRequestThreadPreview{"t3"}},
      {with("resource.preview"), std::nullopt},
      {with("newTask"), CodexActionOpenNewTask{}},
      {with("composer.submit"), CodexActionSubmitComposer{}},
      {with("approval.approve"), CodexActionRespondToApproval{CodexApprovalDecision::approve}},
      {with("approval.decline"), CodexActionRespondToApproval{CodexApprovalDecision::decline}},
      // No fast tier is chosen, so the toggle turns fast mode on.
      {with("composer.toggleFastMode"), CodexActionUpdateFastMode{true}},
      // The selected effort stays where the model offers it, else the
      // model's default, else its first effort.
      {with("settings.model", "keeps"), CodexActionUpdateThreadSettings{"keeps", "medium"}},
      {with("settings.model", "defaults"), CodexActionUpdateThreadSettings{"defaults", "high"}},
      {with("settings.model", "first"), CodexActionUpdateThreadSettings{"first", "minimal"}},
      {with("settings.model", "bare"), std::nullopt},
      {with("settings.model", "unknown"), std::nullopt},
      {with("settings.model"), std::nullopt},
      {with("settings.reasoning", "low"), CodexActionUpdateThreadSettings{"keeps", "low"}},
      {with("settings.reasoning"), std::nullopt},
      {with("settings.permissions", "full"), CodexActionUpdatePermissions{"full"}},
      {with("settings.permissions"), std::nullopt},
      {with("realtimeVoice"), CodexActionInvokeDesktopCommand{"realtimeVoice"}},
      {with("client.navigationJoystick", "composer.up"), CodexActionInvokeDesktopCommand{"composer.up"}},
      {with("client.navigationJoystick"), std::nullopt},
      {with("composer.togglePlanMode"), std::nullopt},
  };
  for (const auto &[clientAction, expected] : cases)
    EXPECT_EQ(adapter->performCodexBehavior(clientAction), expected)
        << clientAction.behaviorID << " " << clientAction.interaction.optionID.value_or("-");

  // Without a selected model the reasoning level has nothing to apply to.
  auto unselected = publishedSnapshot();
  unselected.selectedModelID.reset();
  EXPECT_FALSE(make(unselected)->performCodexBehavior(with("settings.reasoning", "low")));
  // Without a selected effort a model switch takes the model's default.
  auto noEffort = publishedSnapshot();
  noEffort.selectedReasoningEffort.reset();
  EXPECT_EQ(make(noEffort)->performCodexBehavior(with("settings.model", "keeps")),
            CodexAction(CodexActionUpdateThreadSettings{"keeps", "low"}));
}

TEST_F(CodexAdapter, ImmediateFailuresAreCheckedInOrderAndNeverReachTheService) {
  auto adapter = make();
  struct Case {
    domain::ClientAction action;
    domain::ClientID client;
    const char *detail;
    ClientActionFailure failure;
  };
  auto wrongClient = action("client.slot.1");
  wrongClient.clientID = domain::ClientID::mac();
  wrongClient.expectedMappingRevision = 1;
  auto staleUnsupported = action("client.slot.6");
  staleUnsupported.expectedMappingRevision = 6;
  auto staleOpen = action("resource.open");
  staleOpen.targetID = "missing";
  staleOpen.expectedMappingRevision = 8;
  auto missingTarget = action("resource.open");
  missingTarget.targetID = "t9";
  missingTarget.expectedMappingRevision = 7;
  auto noTarget = action("resource.open");
  const Case cases[] = {
      {wrongClient, domain::ClientID::mac(), "Wrong adapter", ClientActionFailure::unknownClient},
      {staleUnsupported, domain::ClientID::codex(), "Task mapping changed; refresh and try again",
       ClientActionFailure::verificationFailed},
      {staleOpen, domain::ClientID::codex(), "Task mapping changed; refresh and try again",
       ClientActionFailure::verificationFailed},
      {missingTarget, domain::ClientID::codex(), "Codex task not found", ClientActionFailure::targetNotFound},
      {noTarget, domain::ClientID::codex(), "Codex task not found", ClientActionFailure::targetNotFound},
      {action("client.slot.6"), domain::ClientID::codex(), "Codex does not support client.slot.6",
       ClientActionFailure::unsupportedAction},
  };
  for (const auto &c : cases) {
    auto outcome = run(*adapter, c.action);
    ASSERT_TRUE(outcome.immediate) << c.detail;
    EXPECT_EQ(outcome.immediate->clientID, c.client);
    EXPECT_FALSE(outcome.immediate->success);
    EXPECT_EQ(outcome.immediate->detail, c.detail);
    EXPECT_EQ(outcome.immediate->failure, c.failure);
    EXPECT_FALSE(outcome.immediate->resultingState);
    EXPECT_FALSE(outcome.immediate->taskPreview);
  }
  EXPECT_TRUE(service->handled.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
}

TEST_F(CodexAdapter, OpeningAListedTaskActivatesItsSlotAndTheResultCarriesTheStateAtDelivery) {
  auto adapter = make();
  auto open = action("resource.open");
  open.targetID = "t3";
  open.expectedMappingRevision = 7;
  open.value = focusValue(domain::ClientValue::boolean(false));
  auto requestID = core::Uuid::random();
  adapter->perform(open, requestID);
  ASSERT_EQ(service->handled.size(), 1u);
  EXPECT_EQ(service->handled[0].first, domain::CodexAction(domain::CodexActionActivateAgentSlot{2, "t3", 7, false}));
  EXPECT_EQ(service->handled[0].second, requestID);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(adapter->waitingCompletionCount(), 1u);

  // A newer snapshot arrives before the result; the result shows it, not
  // the state the service attached.
  auto newer = publishedSnapshot();
  newer.sequence = 13;
  newer.selectedThreadID = "t3";
  adapter->codexSnapshotChanged(newer);
  domain::CodexActionResult serviceResult;
  serviceResult.requestID = requestID;
  serviceResult.success = false;
  serviceResult.failure = domain::CodexActionFailure::staleAgentMapping;
  serviceResult.message = "The task moved";
  serviceResult.resultingState = publishedSnapshot();
  serviceResult.threadPreview = domain::AgentTaskPreview{"t3", "Title t3", "Done", std::nullopt, std::nullopt};
  adapter->deliverCodexResult(serviceResult);

  ASSERT_EQ(results.size(), 1u);
  const auto &result = results[0];
  EXPECT_EQ(result.requestID, requestID);
  EXPECT_EQ(result.clientID, domain::ClientID::codex());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.detail, "The task moved");
  EXPECT_EQ(result.failure, ClientActionFailure::targetNotFound);
  ASSERT_TRUE(result.resultingState);
  EXPECT_EQ(result.resultingState->sequence, 13u);
  EXPECT_EQ(result.resultingState->selectedResourceID, "t3");
  EXPECT_EQ(result.taskPreview, serviceResult.threadPreview);
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);

  // A second result for the same request has nobody waiting.
  std::vector<std::tuple<core::Uuid, bool, std::optional<std::string>>> unclaimed;
  adapter->setOnUnclaimedResult([&](const core::Uuid &id, bool success, const std::optional<std::string> &code) {
    unclaimed.emplace_back(id, success, code);
  });
  adapter->deliverCodexResult(serviceResult);
  EXPECT_EQ(results.size(), 1u);
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0], std::make_tuple(requestID, false, std::optional<std::string>("staleAgentMapping")));
}

TEST_F(CodexAdapter, AnActionForAGoneServiceIsDroppedWithoutAResult) {
  auto adapter = make();
  service->present = false;
  adapter->perform(action("newTask"), core::Uuid::random());
  EXPECT_EQ(adapter->waitingCompletionCount(), 0u);
  EXPECT_TRUE(results.empty());

  // The host's entry over a service that has gone: nothing handled, and a
  // refresh ends at once.
  auto entry = codexServiceEntry(std::weak_ptr<CodexIntegrationService>{});
  EXPECT_FALSE(entry->handle(domain::CodexActionOpenNewTask{}, core::Uuid::random()));
  bool ended = false;
  core::start(main, entry->refresh(), [&](core::TaskResult<void> result) { ended = result.has_value(); });
  main.runUntilIdle();
  EXPECT_TRUE(ended);
  entry->start();
  entry->stop();
  entry->cancelDictation(true);
}

TEST_F(CodexAdapter, JoystickInputReachesTheJoystickForPointerAndScrollOnly) {
  auto adapter = make();
  auto input = [](std::string behavior, domain::ClientInteractionType type, std::optional<double> x,
                  std::optional<double> y) {
    return clients::testing::joystickInput(domain::ClientID::codex(), std::move(behavior), type, x, y);
  };
  using T = domain::ClientInteractionType;
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickMove, 3, 4));
  adapter->handleRealtime(input("client.joystick.scroll", T::joystickMove, std::nullopt, -0.5));
  adapter->handleRealtime(input("client.joystick.pointer", T::joystickMove, std::nan(""), 0.5));
  adapter->handleRealtime(input("client.joystick.scroll", T::joystickRelease, std::nullopt, std::nullopt));
  adapter->handleRealtime(input("client.joystick.pointer", T::press, 1, 1));
  adapter->handleRealtime(input("client.navigationJoystick", T::joystickMove, 1, 0));
  adapter->handleRealtime(input("client.joystick.arrow", T::joystickRelease, std::nullopt, std::nullopt));
  EXPECT_EQ(joystick.calls, (std::vector<std::string>{"pointer 0.600000,0.800000", "scroll 0.000000,-0.500000",
                                                      "pointer 0.000000,0.000000", "cancelWatchdog", "stop"}));
}

TEST_F(CodexAdapter, ADictationChangeIsReportedBeforeTheClientStateAndOnlyWhenItChanged) {
  auto adapter = make();
  auto next = publishedSnapshot();
  next.sequence = 13;
  adapter->codexSnapshotChanged(next);
  EXPECT_EQ(reports, (std::vector<std::string>{"state 13"}));

  next.sequence = 14;
  next.transcription.phase = domain::TranscriptionPhase::recording;
  adapter->codexSnapshotChanged(next);
  EXPECT_EQ(reports, (std::vector<std::string>{"state 13", "dictation recording", "state 14"}));
  EXPECT_EQ(adapter->codexSnapshot().sequence, 14u);
  EXPECT_EQ(adapter->mappingRevision(), 7u);
}

TEST_F(CodexAdapter, TheLastControllerLeavingCancelsOnlyARecordingDictation) {
  auto adapter = make();
  adapter->lastControllerLeft();
  EXPECT_TRUE(service->calls.empty());
  auto recording = publishedSnapshot();
  recording.transcription.phase = domain::TranscriptionPhase::recording;
  adapter->codexSnapshotChanged(recording);
  adapter->lastControllerLeft();
  EXPECT_EQ(service->calls, (std::vector<std::string>{"cancelDictation:recording"}));
}

TEST_F(CodexAdapter, StartStopAndRefreshGoToTheService) {
  auto adapter = make();
  adapter->start();
  adapter->refresh();
  main.runUntilIdle();
  adapter->stop();
  EXPECT_EQ(service->calls, (std::vector<std::string>{"start", "refresh", "stop"}));
  EXPECT_TRUE(adapter->supports("client.slot.5"));
  EXPECT_FALSE(adapter->supports("client.slot.6"));
  bool answered = false;
  adapter->asset({}, [&](AdapterResult<std::optional<domain::ClientAsset>> asset) {
    answered = asset.has_value() && !asset->has_value();
  });
  EXPECT_TRUE(answered);
}

TEST(CodexClientSnapshot, ThreadsBecomeResourcesAndTheServicePhaseCarriesOver) {
  auto snapshot = publishedSnapshot();
  snapshot.agentSlots = {thread("a", domain::CodexThreadPhase::notLoaded),
                         thread("b", domain::CodexThreadPhase::waitingForApproval)};
  snapshot.service.phase = domain::CodexServicePhase::authenticationRequired;
  auto state = codexClientSnapshot(snapshot);
  EXPECT_EQ(state.clientID, domain::ClientID::codex());
  EXPECT_EQ(state.servicePhase, domain::ClientServicePhase::authenticationRequired);
  EXPECT_EQ(state.detail, "Codex ready");
  EXPECT_EQ(state.runtimeVersion, "codex-cli 1.0");
  EXPECT_EQ(state.selectedResourceID, "t2");
  EXPECT_EQ(state.mappingRevision, 7u);
  EXPECT_EQ(state.sequence, 12u);
  EXPECT_EQ(state.behaviorStates.size(), 6u);
  EXPECT_EQ(state.behaviorStates.at("settings.model").selectedOptionID, "keeps");
  ASSERT_EQ(state.resources.size(), 2u);
  domain::ClientResource expected;
  expected.id = "a";
  expected.title = "Title a";
  expected.subtitle = "/work/a";
  expected.updatedAt = core::dateFromSecondsSince1970(1000);
  expected.phase = domain::ClientResourcePhase::idle;
  EXPECT_EQ(state.resources[0], expected);
  EXPECT_EQ(state.resources[1].phase, domain::ClientResourcePhase::waitingForApproval);

  const std::pair<domain::CodexServicePhase, domain::ClientServicePhase> phases[] = {
      {domain::CodexServicePhase::unavailable, domain::ClientServicePhase::unavailable},
      {domain::CodexServicePhase::starting, domain::ClientServicePhase::starting},
      {domain::CodexServicePhase::ready, domain::ClientServicePhase::ready},
      {domain::CodexServicePhase::incompatible, domain::ClientServicePhase::incompatible},
      {domain::CodexServicePhase::failed, domain::ClientServicePhase::failed}};
  for (const auto &[codex, client] : phases) {
    snapshot.service.phase = codex;
    EXPECT_EQ(codexClientSnapshot(snapshot).servicePhase, client);
  }
  snapshot.agentSlots.clear();
  EXPECT_TRUE(codexClientSnapshot(snapshot).resources.empty());
}

} // namespace
} // namespace vesk::clients
