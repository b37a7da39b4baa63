// The Codex service's thread settings, plan mode and approvals through the
// real IPC client, against the fake desktop socket: the service on virtual
// time, the client on its own queue with its waits on a virtual clock.

#include <gtest/gtest.h>

#include "automation/testing/AutomationTestSupport.h"
#include "clients/chatgpt/testing/FakeChatGPTIPCServer.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::CodexActionFailure;
using Json = nlohmann::json;

// Model, permission, fast mode and plan mode changes all travel under this method, so its frames
// show what was sent, or that nothing was.
constexpr const char *settingsMethod = "thread-follower-update-thread-settings";

// Records every key it is asked to press, and presses nothing.
class KeyRecordingShortcuts final : public ChatGPTKeyboardShortcutControlling {
public:
  // The log is shared with the thread opener, so key presses and opened threads appear in one list
  // in the order they happened.
  explicit KeyRecordingShortcuts(CallLog log) : log_(std::move(log)) {}
  ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() override {
    return ChatGPTKeybindingInstallation{};
  }
  core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int) override { co_return ChatGPTKeyboardShortcutResult<>(); }
  ChatGPTKeyboardShortcutResult<> postComposerKey(bool escape) override {
    log_->push_back(escape ? "key:escape" : "key:command-return");
    return {};
  }

private:
  CallLog log_;
};

class CodexServiceDesktopIPCTest : public ::testing::Test {
protected:
  CodexServiceDesktopIPCTest() {
    // The connection takes its waits from `deadlines` and not from `main`, so a test can let a
    // request expire without moving the service's own time.
    ipc = makeDesktopIPCConnection(fake.socketPath(), &deadlines).value();
    CodexServiceHarness harness(main, desktop, defaults, log);
    // The three channels are set on the harness before make(), which builds the service from its
    // dependencies.
    harness.dependencies.desktopIPC = ipc;
    harness.dependencies.threadOpener = opener;
    harness.dependencies.keyboardShortcuts = std::make_shared<KeyRecordingShortcuts>(log);
    service = harness.make();
    service->onSnapshot = [this](const domain::CodexStateSnapshot &snapshot) { published.push_back(snapshot); };
    // Results of all actions gather in one list; resultFor() picks them out by request identifier.
    service->onActionResult = [this](const domain::CodexActionResult &result) { results.push_back(result); };
  }
  // The order matters. Stopping and releasing the service comes first, then the wait for every
  // other reference to the connection to go, so that reset() here really ends the client. The fake
  // socket and both executors are still alive at that point.
  ~CodexServiceDesktopIPCTest() override {
    service->stop();
    service.reset();
    // The disconnect runs on the client's queue; the client goes with the
    // last reference.
    EXPECT_TRUE(main.pumpUntil([&] { return ipc.use_count() == 1; }));
    ipc.reset();
    // Runs what the client's end may have posted, while the objects such work could refer to still
    // exist.
    main.runUntilIdle();
  }

  // A selected thread "T" with two models and two permission profiles.
  void publishCatalog(std::optional<std::string> selectedModel = "model-a") {
    // Starts from the current snapshot, so fields not set below keep what earlier actions in the
    // same test left there. Selection, catalogues and slots are replaced on every call.
    auto candidate = service->snapshot();
    candidate.selectedThreadID = "T";
    candidate.selectedModelID = std::move(selectedModel);
    domain::AgentModelDescriptor a;
    a.id = "model-a";
    a.displayName = "Model A";
    // "very-high" belongs to model A alone, which lets a test ask model B for an effort that
    // exists but is not offered there.
    a.supportedReasoningEfforts = {{"low", std::nullopt}, {"very-high", std::nullopt}};
    // The second tier's id ends in a space. The tests expect it back unchanged in the request
    // body, the snapshot and the map, although the tier must still be recognised as the fast one.
    a.serviceTiers = {{"standard", "Standard", std::nullopt}, {"Priority ", "Priority", std::nullopt}};
    domain::AgentModelDescriptor b;
    b.id = "model-b";
    b.displayName = "Model B";
    b.supportedReasoningEfforts = {{"low", std::nullopt}};
    candidate.modelCatalog = {a, b};
    candidate.permissionCatalog = {{"ask", "Ask first", std::nullopt}, {"full", "Full access", std::nullopt}};
    domain::CodexThreadDescriptor slot;
    slot.id = "T";
    // The approval messages name the thread by this title, as in "Approved Fix the build".
    slot.title = "Fix the build";
    slot.phase = domain::CodexThreadPhase::idle;
    candidate.agentSlots = {slot};
    service->publishSnapshot(std::move(candidate));
  }

  // Starts an action without waiting, for tests that must act while the request is pending. The
  // fresh identifier is what finish() later looks for.
  core::Uuid begin(domain::CodexAction action) {
    auto requestID = core::Uuid::random();
    service->handle(std::move(action), requestID);
    return requestID;
  }
  std::optional<domain::CodexActionResult> resultFor(const core::Uuid &requestID) const {
    for (const auto &result : results)
      if (result.requestID == requestID)
        return result;
    return std::nullopt;
  }
  // Pumps until the result with this identifier arrives, so results of other actions do not end
  // the wait. If none comes in time, the test fails and a default result is returned.
  domain::CodexActionResult finish(const core::Uuid &requestID) {
    EXPECT_TRUE(main.pumpUntil([&] { return resultFor(requestID).has_value(); }));
    return resultFor(requestID).value_or(domain::CodexActionResult{});
  }
  domain::CodexActionResult run(domain::CodexAction action) { return finish(begin(std::move(action))); }

  // Collects the bodies in the order in which the fake lists the frames, without the surrounding
  // parameters.
  std::vector<Json> settingsBodies() {
    std::vector<Json> bodies;
    for (auto &frame : fake.framesOf(settingsMethod))
      bodies.push_back(frame["params"]["threadSettings"]);
    return bodies;
  }

  // Members are destroyed in reverse order, so the fake server, declared first, goes last, and the
  // executors outlive the desktop and the service.
  FakeChatGPTIPCServer fake;
  vesk::automation::testing::PumpedExecutor deadlines;
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>(log);
  std::shared_ptr<CodexDesktopIPCConnection> ipc;
  std::shared_ptr<CodexIntegrationService> service;
  std::vector<domain::CodexStateSnapshot> published;
  std::vector<domain::CodexActionResult> results;
};

TEST_F(CodexServiceDesktopIPCTest, SettingsActionsSendTheirBodiesAndShowTheNewSelectionAtOnce) {
  // The thread starts with model B and "low", neither of which is requested. A resulting state
  // with model A and "very-high" therefore comes from the request and not from these values.
  fake.loadThread("T", Json{{"latestModel", "model-b"}, {"latestReasoningEffort", "low"}}, 1);
  publishCatalog();

  auto effort = run(domain::CodexActionUpdateThreadSettings{"model-a", "very-high"});
  EXPECT_TRUE(effort.success);
  // The message shows the catalogue's model name and turns the effort id "very-high" into words.
  EXPECT_EQ(effort.message, "Model A: Very High");
  EXPECT_EQ(effort.resultingState->selectedModelID, "model-a");
  EXPECT_EQ(effort.resultingState->selectedReasoningEffort, "very-high");

  auto on = run(domain::CodexActionUpdateFastMode{true});
  EXPECT_EQ(on.message, "Fast mode on");
  // Switching on picks the tier from the selected model A and records it for the thread. Switching
  // off clears the selection and removes the thread's entry instead of storing an empty one.
  EXPECT_EQ(on.resultingState->selectedServiceTierID, "Priority ");
  EXPECT_EQ(service->serviceTierByThreadID().at("T"), "Priority ");
  auto off = run(domain::CodexActionUpdateFastMode{false});
  EXPECT_EQ(off.message, "Fast mode off");
  EXPECT_EQ(off.resultingState->selectedServiceTierID, std::nullopt);
  EXPECT_FALSE(service->serviceTierByThreadID().contains("T"));

  auto bodies = settingsBodies();
  // The count is a lower bound, so the checks hold on to the first body and the last two and leave
  // any between them open.
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies.front(), Json::parse(R"({"model":"model-a","effort":"very-high"})"));
  EXPECT_EQ(bodies[bodies.size() - 2], Json::parse(R"({"serviceTier":"Priority "})"));
  // Off is sent as an explicit null; an absent key would not compare equal.
  EXPECT_EQ(bodies.back(), Json::parse(R"({"serviceTier":null})"));
}

TEST_F(CodexServiceDesktopIPCTest, APermissionTheApplicationAppliesIsShown) {
  // The fake's thread already reports the permission that is about to be requested, so the
  // application's state and the request agree.
  fake.loadThread("T", Json{{"latestThreadSettings", {{"permissions", "full"}}}}, 1);
  publishCatalog();
  auto result = run(domain::CodexActionUpdatePermissions{"full"});
  EXPECT_TRUE(result.success);
  // The text comes from the catalogue's name for the id "full", while the map and the body keep
  // the id itself.
  EXPECT_EQ(result.message, "Permissions: Full access");
  EXPECT_EQ(result.resultingState->selectedPermissionID, "full");
  EXPECT_EQ(service->permissionIDByThreadID().at("T"), "full");
  EXPECT_EQ(settingsBodies(), std::vector<Json>{Json::parse(R"({"permissions":"full"})")});
}

TEST_F(CodexServiceDesktopIPCTest, RequestsOutsideTheCataloguesOrWithoutASelectionSendNothing) {
  fake.loadThread("T", Json::object(), 1);
  struct Case {
    const char *name;
    domain::CodexAction action;
    // False clears the selection after the catalogue is published, so the row still has valid
    // models but no thread to apply them to.
    bool selected;
    CodexActionFailure failure;
  };
  // The first row pairs a known model with an effort that only the other model offers, so checking
  // the two separately would not catch it.
  const Case cases[] = {
      {"unsupported effort", domain::CodexActionUpdateThreadSettings{"model-b", "very-high"}, true,
       CodexActionFailure::threadSettingsUnavailable},
      {"unknown model", domain::CodexActionUpdateThreadSettings{"model-z", "low"}, true,
       CodexActionFailure::threadSettingsUnavailable},
      {"unknown permission", domain::CodexActionUpdatePermissions{"root"}, true,
       CodexActionFailure::threadSettingsUnavailable},
      {"no selection", domain::CodexActionUpdateThreadSettings{"model-a", "low"}, false,
       CodexActionFailure::threadUnavailable},
      {"no selection, plan mode", domain::CodexActionInvokeDesktopCommand{"composer.togglePlanMode"}, false,
       CodexActionFailure::threadUnavailable},
  };
  for (const auto &c : cases) {
    publishCatalog();
    if (!c.selected) {
      auto candidate = service->snapshot();
      candidate.selectedThreadID.reset();
      service->publishSnapshot(std::move(candidate));
    }
    // Taken after the row's own setup, so equality shows that the refused action changed nothing.
    auto before = service->snapshot();
    auto result = run(c.action);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_EQ(service->snapshot(), before) << c.name;
  }
  // Not even a connection was opened: these requests are refused before the service turns to the
  // socket.
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(CodexServiceDesktopIPCTest, FastModeTakesTheFirstModelsTiersAndNeedsAFastTierEvenToSwitchOff) {
  fake.loadThread("T", Json::object(), 1);
  // No selected model matches and none is default: the first model's tiers.
  publishCatalog("model-gone");
  // The selected id matches no model, so the tiers of model A, first in the catalogue, supply
  // "Priority ".
  auto on = run(domain::CodexActionUpdateFastMode{true});
  EXPECT_EQ(on.message, "Fast mode on");
  EXPECT_EQ(settingsBodies(), std::vector<Json>{Json::parse(R"({"serviceTier":"Priority "})")});

  // Model B has no fast tier.
  publishCatalog("model-b");
  // Switching off also needs a fast tier, and model B has none. The request fails, the tier
  // recorded by the first step stays, and the number of bodies stays at one.
  auto off = run(domain::CodexActionUpdateFastMode{false});
  EXPECT_EQ(off.failure, CodexActionFailure::threadSettingsUnavailable);
  EXPECT_EQ(service->serviceTierByThreadID().at("T"), "Priority ");
  EXPECT_EQ(settingsBodies().size(), 1u);
}

TEST_F(CodexServiceDesktopIPCTest, AnUnloadedThreadIsUnavailableAndASilentApplicationLeavesTheSettings) {
  publishCatalog();
  // The fake has no thread loaded yet, so the request can end only by its time-out.
  auto unloaded = begin(domain::CodexActionUpdateThreadSettings{"model-a", "low"});
  // The wait must exist before the clock moves. Advancing earlier would pass nothing, and a wait
  // armed afterwards would still have its full length to run.
  ASSERT_TRUE(main.pumpUntil([&] { return deadlines.armedCount(CodexIntegrationService::desktopRequestTimeout) >= 1; }));
  deadlines.advance(CodexIntegrationService::desktopRequestTimeout);
  auto missing = finish(unloaded);
  EXPECT_EQ(missing.failure, CodexActionFailure::threadUnavailable);
  // The requested "low" must not show after a failure.
  EXPECT_EQ(missing.resultingState->selectedReasoningEffort, std::nullopt);

  fake.loadThread("T", Json::object(), 1);
  // With no reply set, the fake receives the request and stays silent. The thread is now loaded,
  // so this failure differs from the one above.
  fake.setReply(settingsMethod, std::nullopt);
  auto silent = begin(domain::CodexActionInvokeDesktopCommand{"composer.togglePlanMode"});
  // Waits until the frame has arrived, so that the time-out below strikes the request itself and
  // not a step before it.
  ASSERT_TRUE(main.pumpUntil([&] { return !fake.framesOf(settingsMethod).empty(); }));
  // The request waits on the client's own time-out.
  ASSERT_TRUE(deadlines.waitForArmed(ChatGPTIPCClient::requestTimeout));
  deadlines.advance(ChatGPTIPCClient::requestTimeout);
  auto timedOut = finish(silent);
  EXPECT_EQ(timedOut.failure, CodexActionFailure::threadSettingsUnavailable);
  // The plan mode is not recorded for a request that went unanswered, so the next toggle would
  // again start from no known mode.
  EXPECT_TRUE(service->collaborationModeByThreadID().empty());
}

// With no mode recorded, the first toggle turns plan mode on; the second finds "plan" and sends
// "default".
TEST_F(CodexServiceDesktopIPCTest, PlanModeTogglesFromTheHostsOwnMap) {
  fake.loadThread("T", Json::object(), 1);
  publishCatalog();
  const domain::CodexAction toggle = domain::CodexActionInvokeDesktopCommand{"composer.togglePlanMode"};
  EXPECT_EQ(run(toggle).message, "Plan mode on");
  EXPECT_EQ(run(toggle).message, "Plan mode off");
  auto modes = settingsBodies();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0]["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(modes[1]["collaborationMode"]["mode"], "default");

  // A mode the application reported first is flipped the same way.
  service->handleCollaborationMode("U", "default");
  auto candidate = service->snapshot();
  candidate.selectedThreadID = "U";
  service->publishSnapshot(std::move(candidate));
  fake.loadThread("U", Json::object(), 1);
  // Thread U has the mode "default" from the report above, not from a toggle. It leads to "plan",
  // so a recorded "default" and a missing entry behave alike.
  EXPECT_EQ(run(toggle).message, "Plan mode on");
  EXPECT_EQ(service->collaborationModeByThreadID().at("U"), "plan");
}

// ---- Approvals: answered only over IPC, and only once the user has seen
// the request.

Json commandApproval(const char *id) {
  // Builds a thread state with one pending command approval. The inner pairs become an object and
  // Json::array keeps the list around it.
  return Json{{"requests", Json::array({{{"method", "item/commandExecution/requestApproval"}, {"id", id}}})}};
}

class CodexServiceApprovalTest : public CodexServiceDesktopIPCTest {
protected:
  // Publishes the usual catalogue, then changes the phase of its one slot. The catalogue sets that
  // phase to idle, so the order cannot be swapped.
  void waitingThread() {
    publishCatalog();
    auto candidate = service->snapshot();
    candidate.agentSlots.front().phase = domain::CodexThreadPhase::waitingForApproval;
    service->publishSnapshot(std::move(candidate));
  }
  const domain::CodexAction approve = domain::CodexActionRespondToApproval{domain::CodexApprovalDecision::approve};
  const domain::CodexAction decline = domain::CodexActionRespondToApproval{domain::CodexApprovalDecision::decline};
};

TEST_F(CodexServiceApprovalTest, TheFirstPressOpensTheThreadAndTheSecondAnswers) {
  fake.loadThread("T", commandApproval("r1"), 1);
  waitingThread();
  // The first press succeeds but only opens the thread and asks for a review; the checks below
  // show that no decision went out.
  auto first = run(approve);
  EXPECT_EQ(first.message, "Review the request in Fix the build, then approve or decline");
  EXPECT_EQ(*log, std::vector<std::string>{"opener.openThread:T"});
  EXPECT_TRUE(fake.framesOf("thread-follower-command-approval-decision").empty());

  auto second = run(approve);
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.message, "Approved Fix the build");
  auto answers = fake.framesOf("thread-follower-command-approval-decision");
  ASSERT_EQ(answers.size(), 1u);
  // The answer carries the id "r1" of the pending request, and approving is sent as "accept".
  EXPECT_EQ(answers[0]["params"], Json::parse(R"({"conversationId":"T","requestId":"r1","decision":"accept"})"));
}

TEST_F(CodexServiceApprovalTest, DecliningAPermissionsRequestGrantsNothing) {
  // The request asks for one permission and has a number as its id, where the command approvals
  // here use text.
  fake.loadThread("T",
                  Json{{"requests", Json::array({{{"method", "item/permissions/requestApproval"},
                                                  {"id", 2},
                                                  {"params", {{"permissions", {{"net", true}}}}}}})}},
                  1);
  waitingThread();
  // The first press is spent on the review, so the second one carries the decision.
  ASSERT_EQ(run(decline).message, "Review the request in Fix the build, then approve or decline");
  auto declined = run(decline);
  EXPECT_EQ(declined.message, "Declined Fix the build");
  auto answers = fake.framesOf("thread-follower-permissions-request-approval-response");
  ASSERT_EQ(answers.size(), 1u);
  // Declining is sent as an empty set of permissions, although "net" was asked for; there is no
  // separate word for refusal in this response.
  EXPECT_EQ(answers[0]["params"]["response"], Json::parse(R"({"permissions":{},"scope":"turn"})"));
}

TEST_F(CodexServiceApprovalTest, WithoutAConfirmedRequestNothingIsAnsweredAndNoKeyIsPressed) {
  // A selected thread that does not wait.
  fake.loadThread("T", commandApproval("r1"), 1);
  publishCatalog();
  // The application does hold a request, but the slot's phase is idle, so the service finds
  // nothing to approve.
  EXPECT_EQ(run(approve).failure, CodexActionFailure::noApprovalRequest);

  // Only an input request waits.
  waitingThread();
  // This state replaces the command approval. The thread waits, yet a request for user input
  // cannot be approved or declined, and the failure says so instead of reporting that there is no
  // request.
  fake.loadThread("T", Json{{"requests", Json::array({{{"method", "item/tool/requestUserInput"}, {"id", 1}}})}}, 2);
  EXPECT_EQ(run(approve).failure, CodexActionFailure::unsupportedApprovalRequest);

  // No selection at all.
  auto candidate = service->snapshot();
  // The slot still waits for approval, so the missing selection alone explains the failure.
  candidate.selectedThreadID.reset();
  service->publishSnapshot(std::move(candidate));
  EXPECT_EQ(run(decline).failure, CodexActionFailure::noApprovalRequest);
  EXPECT_TRUE(log->empty()) << "neither a thread opened nor a key pressed";
  EXPECT_TRUE(fake.framesOf("thread-follower-command-approval-decision").empty());
}

TEST_F(CodexServiceApprovalTest, ARefusedAnswerFails) {
  fake.loadThread("T", commandApproval("r1"), 1);
  waitingThread();
  ASSERT_TRUE(run(approve).success); // opens the thread
  // Set after the first press, so the thread counts as reviewed and the second press really sends
  // an answer, which the fake then refuses.
  fake.setReply("thread-follower-command-approval-decision", Json{{"resultType", "failure"}, {"error", "Gone"}});
  EXPECT_EQ(run(approve).failure, CodexActionFailure::approvalResponseFailed);
  EXPECT_EQ(*log, std::vector<std::string>{"opener.openThread:T"}) << "no key pressed in its place";
}

TEST_F(CodexServiceApprovalTest, AClosedApplicationIsMissingAndNothingElseHappens) {
  // The server stops and its socket file goes too, so a connection attempt finds nothing at the
  // path.
  fake.stopListening();
  std::filesystem::remove(fake.socketPath());
  waitingThread();
  EXPECT_EQ(run(approve).failure, CodexActionFailure::chatGPTMissing);
  // The thread is not opened for review either, since the application that holds the request
  // cannot be reached.
  EXPECT_TRUE(log->empty());
}

TEST_F(CodexServiceApprovalTest, ARefusedThreadLinkIsPassedOnAndLeavesTheThreadUnreviewed) {
  fake.loadThread("T", commandApproval("r1"), 1);
  waitingThread();
  // The opener now refuses, so the first press fails before the thread can count as reviewed.
  opener->refuseThreads = true;
  EXPECT_EQ(run(approve).failure, CodexActionFailure::threadUnavailable);
  // With no thread marked as reviewed, a later press cannot pass for the second one and answer a
  // request the user has not seen.
  EXPECT_EQ(service->reviewedApprovalThreadID(), std::nullopt);
}

} // namespace
