// The "claude" client adapter against a recording service entry, with the
// published snapshots set by the test: what every agent client's adapter
// does (AgentClientAdapterContract.h), and what is Claude's own.

#include "clients/claude/ClaudeClientAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "clients/testing/AgentClientAdapterContract.h"
#include "domain/BuiltInClientManifests.h"

namespace vesk::clients {
namespace {

using domain::ClientActionFailure;

// The service's entry, recording what reaches it.
class RecordingClaudeEntry final : public testing::RecordingAgentServiceEntry<ClaudeServiceEntry> {
public:
  // The adapter's refresh() forwards straight to its entry, so a test sees it as the string
  // "refresh" in the inherited `calls`, in order with whatever else is recorded there.
  void refresh() override { calls.push_back("refresh"); }
};

// Builds every text field from the id, so two sessions never share one: "local_a" gives the CLI id
// "cli-local_a", the title "Task local_a" and the folder "/work/local_a". The snapshot test below
// spells these strings out, so a new pattern here must be carried over there.
domain::ClaudeSessionDescriptor claudeSession(std::string id,
                                              domain::ClaudeSessionPhase phase = domain::ClaudeSessionPhase::idle) {
  domain::ClaudeSessionDescriptor session;
  session.id = id;
  session.cliSessionID = "cli-" + id;
  session.title = "Task " + id;
  session.cwd = "/work/" + id;
  // A fixed time, not the clock, because the snapshot test compares the whole resource and repeats
  // the same 2000 seconds.
  session.updatedAt = core::dateFromSecondsSince1970(2000);
  session.phase = phase;
  session.model = "claude-model-4-5";
  session.completedTurns = 3;
  return session;
}

// The baseline the tests start from and then change. Its values reappear as literals in the
// expectations: revision 5 in each slot action, "local_a" as the selected session, fast mode on
// for the toggle.
domain::ClaudeStateSnapshot claudePublished() {
  domain::ClaudeStateSnapshot snapshot;
  // The two version strings differ on purpose: the snapshot test expects "1.2.3" as the runtime
  // version, so a mapping that picked the other one would fail.
  snapshot.service = {domain::ClaudeServicePhase::ready, "1.2.3", "2.0.10", "2 Claude Desktop tasks"};
  // The order counts, since a session's index is the position an activation carries: "local_a" is
  // 0 and "local_b" is 1.
  snapshot.sessions = {claudeSession("local_a"), claudeSession("local_b")};
  snapshot.selectedSessionID = "local_a";
  snapshot.mappingRevision = 5;
  snapshot.sequence = 40;
  domain::AgentModelDescriptor model;
  model.id = "claude-model-4-5";
  model.displayName = "Model 4.5";
  model.defaultReasoningEffort = "high";
  // The model offers only "low" and "high", yet the table below expects "extra high" and "MAX" to
  // become actions too: a reasoning option is not checked against this list.
  model.supportedReasoningEfforts = {{"low", std::nullopt}, {"high", std::nullopt}};
  snapshot.modelCatalog = {model};
  snapshot.selectedModelID = "claude-model-4-5";
  snapshot.selectedReasoningEffort = "high";
  // Only "plan" is in the catalog, while the table expects "acceptEdits" to pass through
  // unchanged. Permissions therefore differ from models, where an id outside the catalog gives no
  // action.
  snapshot.permissionCatalog = {{"plan", "Plan", "Plans first"}};
  snapshot.selectedPermissionID = "plan";
  snapshot.isFastModeEnabled = true;
  return snapshot;
}

// Whatever a caller leaves out stays empty, which is how the cases express a slot without a target
// or a setting without an option. Passing {} for the option reaches the target argument without
// setting an option.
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

// The value that asks a slot to open its task without bringing the window forward. Without it the
// expected activation has focusWindow true, so the table needs both forms.
domain::ClientValue noFocus() { return testing::focusWindowValue(domain::ClientValue::boolean(false)); }

// What the shared contract suite needs to know about Claude: the types to use, a published
// snapshot, how to select a task, and the actions and results to expect. The tests of Claude's own
// behaviours run on the same fixture, through the ClaudeAdapter alias.
struct ClaudeAdapterClient {
  using Adapter = ClaudeClientAdapter;
  using Entry = RecordingClaudeEntry;
  using Snapshot = domain::ClaudeStateSnapshot;
  static domain::ClientID client() { return domain::ClientID::claude(); }
  static std::string name() { return "Claude"; }
  static Snapshot published() { return claudePublished(); }
  static void select(Snapshot &snapshot, const std::string &taskID) { snapshot.selectedSessionID = taskID; }
  // The executor is part of the contract's signature but has no name here, since the Claude
  // adapter's constructor takes none.
  static std::shared_ptr<Adapter> make(std::shared_ptr<Entry> entry, ClientJoystick &joystick, core::ManualExecutor &,
                                       Snapshot snapshot) {
    return std::make_shared<ClaudeClientAdapter>(domain::BuiltInClientManifests::claude(), std::move(entry), joystick,
                                                 std::move(snapshot));
  }
  // The action the contract expects when a slot opens a task. The fields are filled by position,
  // so their order must follow ClaudeActionActivateSession.
  static domain::ClaudeAction opening(std::int64_t position, std::string taskID, std::uint64_t mappingRevision,
                                      bool focusWindow) {
    return domain::ClaudeActionActivateSession{position, std::move(taskID), mappingRevision, focusWindow};
  }
  static domain::ClaudeAction newTask() { return domain::ClaudeActionOpenNewTask{}; }
  // A failed result that still carries a task preview: the service refused the activation because
  // the session mapping was stale. The preview is what the adapter's preview() hands on, and the
  // message is the caller's so that the contract can look for it.
  static domain::ClaudeActionResult movedTask(const core::Uuid &requestID, std::string message,
                                              std::optional<domain::AgentTaskPreview> preview) {
    domain::ClaudeActionResult result;
    result.requestID = requestID;
    result.success = false;
    result.failure = domain::ClaudeActionFailure::staleSessionMapping;
    result.message = std::move(message);
    result.resultingState = claudePublished();
    result.taskPreview = std::move(preview);
    return result;
  }
  // Must name the same failure that movedTask() sets; change the two together.
  static std::string movedTaskCode() { return "staleSessionMapping"; }
  // Two known behaviours that still yield no action: a slot that names no target, and a model id
  // that the published catalog lacks. The mapping table below expects nullopt for both.
  static std::vector<domain::ClientAction> unsupportedActions() {
    return {claudeClientAction("client.slot.9"), claudeClientAction("settings.model", "claude-model-9")};
  }
  static std::vector<std::string> notAdvertised() { return {"mac.keepAwake"}; }
  // A default weak_ptr never locks, so the host's real entry takes its path for a vanished service
  // without a service having to be built.
  static std::shared_ptr<ClaudeServiceEntry> goneServiceEntry() {
    return claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService>{});
  }
};

using ClaudeAdapter = testing::AgentClientAdapterContract<ClaudeAdapterClient>;

// Calls behaviorAction directly and compares whole actions, so each field counts: position,
// revision and focus as well as the kind. An expected nullopt means that the behaviour, as asked,
// has no Claude action.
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
  // The cases share one expectation, so the message names the behaviour, option and target to tell
  // which failed; "-" stands for a missing one.
  for (const auto &[clientAction, expected] : cases)
    EXPECT_EQ(adapter->behaviorAction(clientAction), expected)
        << clientAction.behaviorID << " " << clientAction.interaction.optionID.value_or("-") << " "
        << clientAction.targetID.value_or("-");

  // With no session selected, the composer and the approvals name none:
  // the service decides on what Claude shows.
  auto unselected = claudePublished();
  unselected.selectedSessionID.reset();
  // Fast mode starts off here, so the toggle has to ask for true, the opposite of the case in the
  // table.
  unselected.isFastModeEnabled = false;
  auto bare = make(unselected);
  EXPECT_EQ(bare->behaviorAction(claudeClientAction("approval.approve")),
            ClaudeAction(ClaudeActionRespondToApproval{std::nullopt, ClaudeApprovalDecision::approve}));
  EXPECT_EQ(bare->behaviorAction(claudeClientAction("composer.submit")),
            ClaudeAction(ClaudeActionSubmitComposer{std::nullopt}));
  EXPECT_EQ(bare->behaviorAction(claudeClientAction("composer.toggleFastMode")),
            ClaudeAction(ClaudeActionUpdateFastMode{true}));
}

// Covers the adapter's unsupported() override: the answer to a slot comes at once and speaks of
// the missing app, not of an unsupported slot.
TEST_F(ClaudeAdapter, WithoutClaudeDesktopASlotSaysItIsNotInstalled) {
  domain::ClaudeStateSnapshot missing;
  missing.service = {domain::ClaudeServicePhase::unavailable, std::nullopt, std::nullopt,
                     "Claude Desktop is not installed"};
  auto adapter = make(missing);
  for (const char *slot : {"client.slot.0", "client.slot.5"}) {
    const auto outcome = run(*adapter, claudeClientAction(slot));
    // An assertion rather than an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(outcome.immediate) << slot;
    EXPECT_EQ(outcome.immediate->detail, "Claude Desktop is not installed") << slot;
    EXPECT_EQ(outcome.immediate->failure, ClientActionFailure::internalFailure) << slot;
  }
  // A behaviour Claude lacks is still named as such.
  EXPECT_EQ(run(*adapter, claudeClientAction("unknown.behaviour")).immediate->detail,
            "Claude does not support unknown.behaviour");
  // Counts for all three runs above: neither the slots nor the unknown behaviour may reach the
  // service.
  EXPECT_TRUE(service->performed.empty());
}

// The host's entry over a service that has gone asks no refresh of it.
TEST(ClaudeServiceEntries, AnEntryOverAGoneServiceRefreshesNothing) {
  // There is nothing to expect afterwards; the test passes when the three calls return without
  // touching the expired service.
  auto entry = ClaudeAdapterClient::goneServiceEntry();
  entry->refresh();
  entry->start();
  entry->stop();
}

// Checks the free function alone, without an adapter: first the phase mapping, then one snapshot
// field by field.
TEST(ClaudeClientSnapshot, SessionsBecomeResourcesAndTheServicePhaseCarriesOver) {
  using P = domain::ClientServicePhase;
  // Three phases keep their name; accessibilityRequired becomes the general permissionRequired,
  // since controllers see one set of phases for every client.
  const std::pair<domain::ClaudeServicePhase, P> phases[] = {{domain::ClaudeServicePhase::unavailable, P::unavailable},
                                                             {domain::ClaudeServicePhase::ready, P::ready},
                                                             {domain::ClaudeServicePhase::accessibilityRequired,
                                                              P::permissionRequired},
                                                             {domain::ClaudeServicePhase::failed, P::failed}};
  for (const auto &[claudePhase, clientPhase] : phases) {
    // A fresh baseline each round, so that the phase is all that differs between rounds.
    auto snapshot = claudePublished();
    snapshot.service.phase = claudePhase;
    EXPECT_EQ(claudeClientSnapshot(snapshot).servicePhase, clientPhase);
  }

  auto snapshot = claudePublished();
  // Replaces the idle sessions with two in different phases, so that a mapping which gave every
  // resource the same phase would fail.
  snapshot.sessions = {claudeSession("local_a", domain::ClaudeSessionPhase::waitingForInput),
                       claudeSession("local_b", domain::ClaudeSessionPhase::completedUnread)};
  const auto state = claudeClientSnapshot(snapshot);
  EXPECT_EQ(state.clientID, domain::ClientID::claude());
  EXPECT_EQ(state.detail, "2 Claude Desktop tasks");
  EXPECT_EQ(state.runtimeVersion, "1.2.3") << "Claude Desktop's version, not Claude Code's";
  EXPECT_EQ(state.selectedResourceID, "local_a");
  EXPECT_EQ(state.mappingRevision, 5u);
  EXPECT_EQ(state.sequence, 40u);
  // An exact count: a behaviour state added to or dropped from the mapping must be reflected here,
  // even though only two are looked at below.
  EXPECT_EQ(state.behaviorStates.size(), 6u);
  EXPECT_EQ(state.behaviorStates.at("settings.model").selectedOptionID, "claude-model-4-5");
  EXPECT_TRUE(state.behaviorStates.at("composer.toggleFastMode").isActive);
  // Stops the test before the indexing below if a session was lost.
  ASSERT_EQ(state.resources.size(), 2u);
  // Compared as a whole, so the fields not set here must keep their defaults in the mapping as
  // well. A mapping that began to fill another one fails here until the expectation names it.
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

namespace testing {
// Stands in the testing namespace because the macro refers to names that googletest generated
// where the suite was declared. The prefix "Claude" sets these runs apart from those of other
// clients.
INSTANTIATE_TYPED_TEST_SUITE_P(Claude, AgentClientAdapterContract, ClaudeAdapterClient);
} // namespace testing

} // namespace vesk::clients
