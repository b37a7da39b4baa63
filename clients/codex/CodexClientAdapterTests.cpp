// The "codex" client adapter against a recording service entry, with the
// published snapshots set by the test: what every agent client's adapter
// does (AgentClientAdapterContract.h), and what is Codex's own.

#include "clients/codex/CodexClientAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/codex/CodexIntegrationService.h"
#include "clients/testing/AgentClientAdapterContract.h"
#include "core/EnumNames.h"
#include "core/Executor.h"
#include "domain/BuiltInClientManifests.h"

namespace vesk::clients {
namespace {

using domain::ClientActionFailure;

// The service's entry, recording what reaches it.
class RecordingCodexEntry final : public testing::RecordingAgentServiceEntry<CodexServiceEntry> {
public:
  // As a coroutine it lists the call when the task runs, so the entry also shows that the task was
  // really started.
  core::Task<void> refresh() override {
    calls.push_back("refresh");
    co_return;
  }
  void cancelDictation(bool wasRecording) override {
    // The flag becomes part of the text, so a test comparing the list also checks the argument.
    calls.push_back(wasRecording ? "cancelDictation:recording" : "cancelDictation");
  }
};

// Title and folder are derived from the id, "t1" giving "Title t1" and "/work/t1", so a test can
// foretell the resource made from a thread.
domain::CodexThreadDescriptor thread(std::string id, domain::CodexThreadPhase phase = domain::CodexThreadPhase::idle) {
  domain::CodexThreadDescriptor descriptor;
  descriptor.id = id;
  descriptor.title = "Title " + id;
  descriptor.cwd = "/work/" + id;
  // A fixed time keeps descriptors built from the same id equal.
  descriptor.updatedAt = core::dateFromSecondsSince1970(1000);
  descriptor.phase = phase;
  descriptor.latestTurnID = "turn";
  descriptor.isPinned = true;
  return descriptor;
}

// The default is stored apart from the list of efforts, so a model can be built with a list and no
// default, or with neither.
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
  // The revision and the sequence differ on purpose in value, 7 and 12, so a test that expects one
  // would notice the other in its place.
  snapshot.mappingRevision = 7;
  snapshot.sequence = 12;
  // Each model reaches another outcome of the effort choice while "medium" is selected: "keeps"
  // offers it, "defaults" falls to its default, "first" has no default and falls to the head of
  // its list, and "bare" has nothing to give.
  snapshot.modelCatalog = {model("keeps", "low", {"low", "medium"}), model("defaults", "high", {"high", "low"}),
                           model("first", std::nullopt, {"minimal", "xhigh"}), model("bare", std::nullopt, {})};
  snapshot.selectedModelID = "keeps";
  // "medium" is offered by "keeps" but is not its default, so keeping the selection and falling to
  // the default give different answers.
  snapshot.selectedReasoningEffort = "medium";
  return snapshot;
}

// Option, target and value stay unset, which is the form the cases for incomplete actions rely on.
domain::ClientAction action(std::string behaviorID) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::codex();
  action.behaviorID = std::move(behaviorID);
  return action;
}

// What the shared contract needs to know of Codex: the types to test, how to build an adapter and
// its snapshot, and the Codex form of the actions and results it expects.
struct CodexAdapterClient {
  using Adapter = CodexClientAdapter;
  using Entry = RecordingCodexEntry;
  using Snapshot = domain::CodexStateSnapshot;
  static domain::ClientID client() { return domain::ClientID::codex(); }
  static std::string name() { return "Codex"; }
  static Snapshot published() { return publishedSnapshot(); }
  static void select(Snapshot &snapshot, const std::string &taskID) { snapshot.selectedThreadID = taskID; }
  // The executor is a manual one, so work posted to it waits until the test drains it.
  static std::shared_ptr<Adapter> make(std::shared_ptr<Entry> entry, ClientJoystick &joystick,
                                       core::ManualExecutor &main, Snapshot snapshot) {
    return std::make_shared<CodexClientAdapter>(domain::BuiltInClientManifests::codex(), std::move(entry), joystick,
                                                main, std::move(snapshot));
  }
  static domain::CodexAction opening(std::int64_t position, std::string taskID, std::uint64_t mappingRevision,
                                     bool focusWindow) {
    return domain::CodexActionActivateAgentSlot{position, std::move(taskID), mappingRevision, focusWindow};
  }
  static domain::CodexAction newTask() { return domain::CodexActionOpenNewTask{}; }
  // The answer to a slot whose mapping has moved on: a failure that still carries the resulting
  // state and, if given, a preview. The code below must stay the name of this failure.
  static domain::CodexActionResult movedTask(const core::Uuid &requestID, std::string message,
                                             std::optional<domain::AgentTaskPreview> preview) {
    domain::CodexActionResult result;
    result.requestID = requestID;
    result.success = false;
    result.failure = domain::CodexActionFailure::staleAgentMapping;
    result.message = std::move(message);
    result.resultingState = publishedSnapshot();
    result.threadPreview = std::move(preview);
    return result;
  }
  static std::string movedTaskCode() { return "staleAgentMapping"; }
  // Slots run from 0 to 5, so 6 is the first number past the end.
  static std::vector<domain::ClientAction> unsupportedActions() { return {action("client.slot.6")}; }
  static std::vector<std::string> notAdvertised() { return {"client.slot.6", "mac.keepAwake"}; }
  // An empty weak pointer locks to null just as an expired one does, so no service has to be built
  // and destroyed first.
  static std::shared_ptr<CodexServiceEntry> goneServiceEntry() {
    return codexServiceEntry(std::weak_ptr<CodexIntegrationService>{});
  }
};

struct CodexAdapter : testing::AgentClientAdapterContract<CodexAdapterClient> {
  // An adapter whose client states and dictation reports land in one list,
  // in order.
  std::shared_ptr<CodexClientAdapter> reporting(domain::CodexStateSnapshot snapshot = publishedSnapshot()) {
    auto made = make(std::move(snapshot));
    // Both callbacks capture the fixture, which outlives the adapters because those are local to
    // the test body.
    made->setOnState([this](const domain::ClientStateSnapshot &state) {
      reports.push_back("state " + std::to_string(state.sequence));
    });
    made->onTranscriptionChanged = [this](const domain::TranscriptionStateSnapshot &transcription) {
      reports.push_back(std::string("dictation ") + std::string(core::enumName(transcription.phase)));
    };
    return made;
  }

  std::vector<std::string> reports;
};

// Calls the mapping directly, so nothing reaches the recording entry; each row pairs an action
// with the Codex action it must become, or with none.
TEST_F(CodexAdapter, BehavioursMapToCodexActionsFromThePublishedSnapshot) {
  auto adapter = make();
  using namespace domain;
  // Arguments left out stay unset, so a row names just what its behaviour reads.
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
  // The slot rows cover the range and the number's form: 0 and 5 pass, while 6, a sign, a trailing
  // space, a missing number and a value too large for 64 bits are refused. The row for slot 5 has
  // no value and still expects true, so focusing the window is the default.
  const Case cases[] = {
      {with("client.slot.5"), CodexActionActivateVisibleSlot{5, true}},
      {with("client.slot.0", {}, {}, testing::focusWindowValue(ClientValue::boolean(false))),
       CodexActionActivateVisibleSlot{0, false}},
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
  // Several rows share a behaviour id, so the failure text adds the option to tell them apart.
  for (const auto &[clientAction, expected] : cases)
    EXPECT_EQ(adapter->behaviorAction(clientAction), expected)
        << clientAction.behaviorID << " " << clientAction.interaction.optionID.value_or("-");

  // Without a selected model the reasoning level has nothing to apply to.
  auto unselected = publishedSnapshot();
  // The option "low" is present, which leaves the missing model as the one reason for the refusal.
  unselected.selectedModelID.reset();
  EXPECT_FALSE(make(unselected)->behaviorAction(with("settings.reasoning", "low")));
  // Without a selected effort a model switch takes the model's default.
  auto noEffort = publishedSnapshot();
  // The same switch gave "medium" in the table; with no selection it must give "low", the default
  // of "keeps".
  noEffort.selectedReasoningEffort.reset();
  EXPECT_EQ(make(noEffort)->behaviorAction(with("settings.model", "keeps")),
            CodexAction(CodexActionUpdateThreadSettings{"keeps", "low"}));
}

TEST_F(CodexAdapter, ADictationChangeIsReportedBeforeTheClientStateAndOnlyWhenItChanged) {
  auto adapter = reporting();
  auto next = publishedSnapshot();
  // Only the sequence moves here, so the state is reported and the unchanged dictation is not.
  next.sequence = 13;
  adapter->snapshotChanged(next);
  EXPECT_EQ(reports, (std::vector<std::string>{"state 13"}));

  next.sequence = 14;
  // Now the phase differs from the published one, and the single list shows the dictation entry
  // ahead of state 14.
  next.transcription.phase = domain::TranscriptionPhase::recording;
  adapter->snapshotChanged(next);
  EXPECT_EQ(reports, (std::vector<std::string>{"state 13", "dictation recording", "state 14"}));
  // After both reports the new snapshot is the published one, while the mapping revision stays at
  // 7.
  EXPECT_EQ(adapter->codexSnapshot().sequence, 14u);
  EXPECT_EQ(adapter->mappingRevision(), 7u);
}

TEST_F(CodexAdapter, TheLastControllerLeavingCancelsOnlyARecordingDictation) {
  auto adapter = make();
  // The starting snapshot has no recording, so leaving must not reach the service at all.
  adapter->lastControllerLeft();
  EXPECT_TRUE(service->calls.empty());
  auto recording = publishedSnapshot();
  recording.transcription.phase = domain::TranscriptionPhase::recording;
  // lastControllerLeft reads the published snapshot, so the recording has to be published before
  // the controller leaves.
  adapter->snapshotChanged(recording);
  adapter->lastControllerLeft();
  // Comparing the whole list also proves that publishing the snapshot called nothing on the
  // service.
  EXPECT_EQ(service->calls, (std::vector<std::string>{"cancelDictation:recording"}));
}

// The host's entry over a service that has gone: a refresh ends at once,
// and a dictation has nothing to cancel.
TEST_F(CodexAdapter, AnEntryOverAGoneServiceEndsARefreshAtOnce) {
  auto entry = CodexAdapterClient::goneServiceEntry();
  // Set only if the task ends with a value, so a task that failed or never finished would leave it
  // false.
  bool ended = false;
  core::start(main, entry->refresh(), [&](core::TaskResult<void> result) { ended = result.has_value(); });
  main.runUntilIdle();
  EXPECT_TRUE(ended);
  // There is no result to compare; the check is that the call returns with no service behind it.
  entry->cancelDictation(true);
}

// Uses the free function, so the translation is checked without an adapter or a joystick.
TEST(CodexClientSnapshot, ThreadsBecomeResourcesAndTheServicePhaseCarriesOver) {
  auto snapshot = publishedSnapshot();
  // "notLoaded" is chosen because it has no client phase of its own and must come out as idle.
  snapshot.agentSlots = {thread("a", domain::CodexThreadPhase::notLoaded),
                         thread("b", domain::CodexThreadPhase::waitingForApproval)};
  snapshot.service.phase = domain::CodexServicePhase::authenticationRequired;
  auto state = codexClientSnapshot(snapshot);
  EXPECT_EQ(state.clientID, domain::ClientID::codex());
  EXPECT_EQ(state.servicePhase, domain::ClientServicePhase::authenticationRequired);
  EXPECT_EQ(state.detail, "Codex ready");
  EXPECT_EQ(state.runtimeVersion, "codex-cli 1.0");
  // The selected thread is not among the two slots set above; its id is carried over all the same.
  EXPECT_EQ(state.selectedResourceID, "t2");
  EXPECT_EQ(state.mappingRevision, 7u);
  EXPECT_EQ(state.sequence, 12u);
  EXPECT_EQ(state.behaviorStates.size(), 6u);
  EXPECT_EQ(state.behaviorStates.at("settings.model").selectedOptionID, "keeps");
  ASSERT_EQ(state.resources.size(), 2u);
  // Built in full and compared as a whole, so a field filled by mistake fails too. The subtitle is
  // the thread's working folder.
  domain::ClientResource expected;
  expected.id = "a";
  expected.title = "Title a";
  expected.subtitle = "/work/a";
  expected.updatedAt = core::dateFromSecondsSince1970(1000);
  expected.phase = domain::ClientResourcePhase::idle;
  EXPECT_EQ(state.resources[0], expected);
  EXPECT_EQ(state.resources[1].phase, domain::ClientResourcePhase::waitingForApproval);

  // The sixth phase, authenticationRequired, was checked above, so the table holds the other five.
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
  // No slots must give an empty list, not placeholders.
  snapshot.agentSlots.clear();
  EXPECT_TRUE(codexClientSnapshot(snapshot).resources.empty());
}

} // namespace

namespace testing {
// The macro finds the suite's registered tests by unqualified names, so it stands in the suite's
// own namespace. CodexAdapterClient is still visible here, as its unnamed namespace belongs to the
// enclosing one.
INSTANTIATE_TYPED_TEST_SUITE_P(Codex, AgentClientAdapterContract, CodexAdapterClient);
} // namespace testing

} // namespace vesk::clients
