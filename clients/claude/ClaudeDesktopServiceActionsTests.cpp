// The Claude service's actions over recording doubles of the bridge and the
// store and a real status observer: the lanes, the results and the
// dispatch's own rules.

#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/RecordingClaudeBridge.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopBridgeError;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudeDesktopIntegrationService;
using clients::ClaudeVisibleComposerInspection;
using clients::claude::testing::RecordingClaudeBridge;
using clients::claude::testing::RecordingClaudeStore;
using domain::ClaudeAction;
using domain::ClaudeActionFailure;
using domain::ClaudeActionResult;
using std::chrono::milliseconds;

// The number is padded to twelve digits, so 7 ends in 000000000007 and the text fills 36
// characters plus the terminator. The parsed value is dereferenced unchecked, which holds for the
// non-negative numbers the tests pass; a minus sign would land among the hex digits.
core::Uuid actionID(int number) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
  return *core::Uuid::parse(text);
}

ClaudeAction laneCommand(std::string id) { return domain::ClaudeActionInvokeDesktopCommand{std::move(id)}; }

// The session comes first here although the action itself takes the slot first. With focus false
// the action stays inside the service; with focus true it goes on to open the slot through the
// bridge.
ClaudeAction selection(std::string sessionID, std::int64_t slot, bool focus) {
  return domain::ClaudeActionActivateSession{slot, std::move(sessionID), 0, focus};
}

// Sets the permission title alone and leaves the rest of the state at its defaults, so a refresh
// that reads it learns the permission mode from that title.
clients::ClaudeDesktopComposerState composerShowing(std::string permissionTitle) {
  clients::ClaudeDesktopComposerState state;
  state.permissionTitle = std::move(permissionTitle);
  return state;
}

// Holds the service between two doubles and one real observer, with time under the test's control.
// Nothing moves until a test runs the executor, so a test can stop in the middle of an action,
// look at the recorded calls and then let the rest happen.
class ClaudeActionLanesTest : public ::testing::Test {
protected:
  ClaudeActionLanesTest() {
    // local_a has the later activity and sits at index 0, local_b at index 1. The tests rely on
    // this when they pass slots 0 and 1 or change records[0].
    auto first = clients::claude::testing::claudeSessionRecord("local_a", 2000, "cli-a");
    first.title = "Fix the build";
    auto second = clients::claude::testing::claudeSessionRecord("local_b", 1000, "cli-b");
    second.title = "Write docs";
    store->records = {first, second};
    ClaudeDesktopIntegrationService::Environment environment(main, desktop, home.path());
    // File work shares the manual executor, so a single run until idle also finishes the reads and
    // no other thread takes part.
    environment.fileQueue = &main;
    service = ClaudeDesktopIntegrationService::make(
        defaults, environment,
        {store, std::make_shared<clients::ClaudeStatusObserverLink>(statusObserver), bridge});
    service->onSnapshot = [this](const domain::ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
    // The load count and the ended commands are copied at the moment the result arrives, because
    // by the time a test looks, later actions have moved both on. A second result for the same
    // request would overwrite these entries, while the results vector would keep both.
    service->onActionResult = [this](const ClaudeActionResult &result) {
      results.push_back(result);
      loadsAtResult[result.requestID] = store->loads;
      endedAtResult[result.requestID] = bridge->ended;
    };
    // Loads the two records before the test body starts, so selections find their sessions. Tests
    // that count loads or compare sequences therefore take their own baseline first.
    service->refresh();
    main.runUntilIdle();
  }
  ~ClaudeActionLanesTest() override {
    // The callbacks hold a pointer to this fixture. Stopping, letting go of the service and then
    // draining the executor lets leftover work finish while the members it may touch still exist.
    service->stop();
    service.reset();
    main.runUntilIdle();
  }

  // Hands the action over without running the executor, so whatever has been answered right after
  // this call was answered synchronously.
  void perform(ClaudeAction action, int number) { service->perform(std::move(action), actionID(number)); }
  // Runs on virtual time until nothing waits or `limit` has passed.
  void settle(core::Nanoseconds limit = std::chrono::seconds(5)) {
    main.runUntilIdle();
    // Moves in steps of 10 ms and stops early once no timer is pending, so the default limit means
    // at most 500 steps. The limit matters when the service has been started, since its polling
    // can keep a timer waiting.
    for (core::Nanoseconds passed{0}; passed < limit && main.pendingTimers() > 0; passed += milliseconds(10))
      main.advance(milliseconds(10));
  }
  // Finds the first result with the action's ID. The reference points into the results vector, so
  // it must not be kept while further actions can add to it.
  const ClaudeActionResult &result(int number) {
    for (const auto &result : results)
      if (result.requestID == actionID(number))
        return result;
    // This failure does not end the test. The empty static result gives the caller something valid
    // to read, so the remaining expectations still run.
    ADD_FAILURE() << "no result for action " << number;
    static const ClaudeActionResult none;
    return none;
  }
  // Returns a copy, which stays good when later actions make the results vector grow.
  ClaudeActionResult performed(ClaudeAction action, int number) {
    perform(std::move(action), number);
    settle();
    return result(number);
  }

  // Declared first because the desktop is built on it and the observer takes its clock, and
  // destroyed last for the same reason. The home directory likewise has to precede the observer,
  // whose paths lie inside it.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory home;
  platform::MemoryUserDefaults defaults;
  std::shared_ptr<RecordingClaudeStore> store = std::make_shared<RecordingClaudeStore>();
  std::shared_ptr<RecordingClaudeBridge> bridge = std::make_shared<RecordingClaudeBridge>();
  std::shared_ptr<clients::ClaudeStatusEventObserver> statusObserver =
      std::make_shared<clients::ClaudeStatusEventObserver>(
          clients::ClaudeStatusEventObserver::Locations{home.path() / "support", home.path() / "settings.json",
                                                        home.path() / "main.log"},
          main.clock().wallClock());
  std::shared_ptr<ClaudeDesktopIntegrationService> service;
  std::vector<domain::ClaudeStateSnapshot> published;
  std::vector<ClaudeActionResult> results;
  // Both maps are keyed by request ID and filled by the result callback, so they show the doubles
  // as they stood when that action was answered.
  std::map<core::Uuid, int> loadsAtResult;
  std::map<core::Uuid, std::vector<std::string>> endedAtResult;
};

// The first selection is cut off while the bridge is still working on it. It is answered first, as
// a timeout, and the second alone decides the selected and the stored session.
TEST_F(ClaudeActionLanesTest, ANewerSelectionSupersedesTheOneStillRunning) {
  bridge->answers["selectSessionSlot"] = RecordingClaudeBridge::Answer::after(milliseconds(200));
  perform(selection("local_a", 0, true), 1);
  // 50 of the 200 ms have passed, so the first selection has reached the bridge but has not
  // returned from it.
  main.advance(milliseconds(50));
  perform(selection("local_b", 1, true), 2);
  settle();

  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].requestID, actionID(1));
  EXPECT_EQ(results[0].failure, ClaudeActionFailure::timeout);
  EXPECT_EQ(results[0].message, "Superseded by a newer Claude task selection");
  EXPECT_EQ(results[1].requestID, actionID(2));
  EXPECT_TRUE(results[1].success);
  EXPECT_EQ(results[1].message, "Opened Write docs in Claude");
  EXPECT_EQ(service->snapshot().selectedSessionID, "local_b");
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "local_b");
  // Two selections that asked for focus bring the generation to 2, the superseded one included.
  EXPECT_EQ(service->taskNavigationGeneration(), 2u);
  // Each slot is opened for its own session, which it must then show.
  using Slot = std::pair<std::int64_t, std::optional<std::string>>;
  EXPECT_EQ(bridge->slotsSelected, (std::vector<Slot>{{0, "local_a"}, {1, "local_b"}}));
}

// The delays are 300, 100 and 200 ms. Started together, the actions would end in the order 2, 3,
// 1; the expected order 1, 2, 3 comes about only if they wait for one another.
TEST_F(ClaudeActionLanesTest, QueuedActionsRunInOrderAndEachReportsAfterItsOwnRefresh) {
  bridge->answers["openNewTask"] = RecordingClaudeBridge::Answer::after(milliseconds(300));
  bridge->answers["submitComposer"] = RecordingClaudeBridge::Answer::after(milliseconds(100));
  bridge->answers["activateClaude"] = RecordingClaudeBridge::Answer::after(milliseconds(200));
  // Taken after the fixture's own refresh, so the difference counts just the loads these three
  // actions cause.
  const int loadsBefore = store->loads;
  perform(domain::ClaudeActionOpenNewTask{}, 1);
  perform(domain::ClaudeActionSubmitComposer{std::nullopt}, 2);
  perform(laneCommand("client.focus"), 3);
  settle();

  ASSERT_EQ(results.size(), 3u);
  const std::vector<std::string> messages{"Opened a new Claude task", "Sent Claude's visible composer",
                                          "Brought Claude to the front"};
  for (int number = 1; number <= 3; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(results[static_cast<std::size_t>(number - 1)].requestID, actionID(number));
    EXPECT_EQ(result(number).message, messages[static_cast<std::size_t>(number - 1)]);
    // For action 2 this means two loads beyond the baseline: the refresh after action 1 and its
    // own, with the third still to come.
    EXPECT_EQ(loadsAtResult[actionID(number)], loadsBefore + number) << "one refresh per action, before its result";
    // These actions complete one bridge command apiece, so the number ended at a result equals the
    // action's place in the queue. A larger number would mean that a later action had overtaken
    // the result.
    EXPECT_EQ(endedAtResult[actionID(number)].size(), static_cast<std::size_t>(number))
        << "the next action starts only after this one's result";
    // Compared after all three have ended, so it also requires that the later refreshes left a
    // snapshot equal to the one the first result carried.
    EXPECT_EQ(result(number).resultingState, service->snapshot());
  }
}

// Voice commands are refused rather than queued while one is running. The refusal must come from
// within perform itself, which is why the executor is not run between the second command and the
// check.
TEST_F(ClaudeActionLanesTest, ASecondVoiceCommandWhileOneRunsIsRefusedAtOnce) {
  bridge->answers["toggleVoiceChat"] = RecordingClaudeBridge::Answer::after(milliseconds(800));
  perform(laneCommand("realtimeVoice"), 1);
  // Starts the command without moving time, which leaves it waiting in the bridge for its 800 ms.
  main.runUntilIdle();
  EXPECT_TRUE(service->isVoiceCommandRunning());
  perform(laneCommand("realtimeVoice"), 2);
  ASSERT_EQ(results.size(), 1u) << "answered before any time passes";
  EXPECT_EQ(results[0].requestID, actionID(2));
  EXPECT_EQ(results[0].failure, ClaudeActionFailure::desktopControlFailed);
  EXPECT_EQ(results[0].message, "Claude voice chat is already starting");
  EXPECT_EQ(results[0].resultingState, service->snapshot());

  settle();
  EXPECT_TRUE(result(1).success);
  EXPECT_EQ(result(1).message, "Toggled Claude voice chat");
  EXPECT_FALSE(service->isVoiceCommandRunning());
  // The lane has to be free again once the first command has ended. Three commands were given but
  // two reach the bridge, because the refused one stopped before it.
  EXPECT_TRUE(performed(laneCommand("realtimeVoice"), 3).success);
  EXPECT_EQ(std::count(bridge->ended.begin(), bridge->ended.end(), "toggleVoiceChat"), 2);
}

// One action is inside the bridge and two are waiting when the service stops. Each gets the
// cancellation's answer, which uses the same words as a superseded selection although no newer
// selection was made here.
TEST_F(ClaudeActionLanesTest, StopAnswersEveryQueuedActionOnceWithTheCancellation) {
  bridge->answers["openNewTask"] = RecordingClaudeBridge::Answer::after(std::chrono::seconds(1));
  perform(domain::ClaudeActionOpenNewTask{}, 1);
  perform(domain::ClaudeActionOpenNewTask{}, 2);
  perform(domain::ClaudeActionOpenNewTask{}, 3);
  main.advance(milliseconds(100));
  service->stop();
  // Running on after the stop gives a late second answer the chance to appear, so the count of
  // three shows both that none is missing and that none is repeated.
  settle();

  ASSERT_EQ(results.size(), 3u);
  for (const auto &result : results) {
    EXPECT_EQ(result.failure, ClaudeActionFailure::timeout);
    EXPECT_EQ(result.message, "Superseded by a newer Claude task selection");
  }
  EXPECT_EQ(bridge->commands(), std::vector<std::string>{"openNewTask"}) << "the queued ones never ran";
}

// Mixes successes, refusals, a bridge failure, a supersession and a stop, then counts answers by
// request ID. Which outcome an action gets matters less here than that it gets exactly one.
TEST_F(ClaudeActionLanesTest, EveryAcceptedActionIsAnsweredExactlyOnce) {
  bridge->answers["selectSessionSlot"] = RecordingClaudeBridge::Answer::after(milliseconds(150));
  bridge->answers["toggleVoiceChat"] = RecordingClaudeBridge::Answer::after(milliseconds(400));
  bridge->answers["openNewTask"] = RecordingClaudeBridge::Answer::failing(
      ClaudeDesktopBridgeError(ClaudeDesktopControlFailure::actionFailed), milliseconds(100));
  bridge->answers["submitComposer"] = RecordingClaudeBridge::Answer::after(milliseconds(300));
  // With a turn in the store the preview can succeed, and with no delay set for it, it is done
  // before the stop.
  store->turn = clients::ClaudeAssistantTurnSnapshot{"Done", std::nullopt, std::nullopt};
  std::vector<ClaudeAction> actions{
      selection("local_a", 0, true),
      selection("local_b", 1, true),
      laneCommand("realtimeVoice"),
      laneCommand("realtimeVoice"),
      domain::ClaudeActionOpenNewTask{},
      domain::ClaudeActionUpdateSessionSettings{"opus", "high"},
      laneCommand("composer.unknown"),
      domain::ClaudeActionRequestTaskPreview{"local_a"},
      domain::ClaudeActionUpdatePermissions{"sometimes"},
      selection("local_gone", 2, false),
      domain::ClaudeActionSubmitComposer{std::nullopt},
      domain::ClaudeActionSubmitComposer{std::nullopt},
      domain::ClaudeActionCancelComposerControl{},
  };
  // The numbers start at 1 and follow the list, so result(5) is the failing new task, result(8)
  // the preview and result(12) the second send.
  for (std::size_t index = 0; index < actions.size(); ++index)
    perform(actions[index], static_cast<int>(index + 1));
  // The queue is halfway through the first send when the service stops.
  main.advance(milliseconds(250));
  // The new task fails after 100 ms and the first send needs 300, so at 250 ms the send has 150 ms
  // behind it and the second one is still queued.
  service->stop();
  settle();

  std::map<core::Uuid, int> answered;
  for (const auto &result : results)
    ++answered[result.requestID];
  // Equal sizes show that no action went unanswered, since the IDs are distinct; the loop after it
  // shows that none was answered twice.
  ASSERT_EQ(answered.size(), actions.size());
  for (const auto &[id, count] : answered)
    EXPECT_EQ(count, 1);
  EXPECT_EQ(result(5).failure, ClaudeActionFailure::desktopControlFailed);
  EXPECT_TRUE(result(8).success);
  EXPECT_EQ(result(12).message, "Superseded by a newer Claude task selection");
  EXPECT_EQ(service->pendingPreviewCount(), 0u);
}

// Runs the actions one at a time and attributes the calls made in between to the action just
// performed. Their traces must carry that action's request ID, so searches can be matched to the
// request that caused them.
TEST_F(ClaudeActionLanesTest, EachBridgeCallCarriesItsActionsTrace) {
  // The prepared target, the inspection and the waiting phase all name local_a. Together they meet
  // what the listed actions need, such as a waiting task for the approval, so that each can
  // succeed.
  bridge->preparedTarget = ClaudeComposerTarget::session("local_a");
  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::session("local_a"), std::nullopt};
  statusObserver->phases().setLocalPhase(clients::ClaudeObservedPhase::waitingForApproval, "local_a");
  service->refresh();
  main.runUntilIdle();
  const std::vector<ClaudeAction> actions{
      selection("local_a", 0, true),
      domain::ClaudeActionOpenNewTask{},
      domain::ClaudeActionUpdatePermissions{"plan"},
      domain::ClaudeActionRespondToApproval{std::nullopt, domain::ClaudeApprovalDecision::approve},
      domain::ClaudeActionActivateComposerControl{"model", std::nullopt},
      laneCommand("composer.togglePlanMode"),
      laneCommand("toggleSidebar"),
      laneCommand("navigateBack"),
      laneCommand("realtimeVoice"),
  };
  for (std::size_t index = 0; index < actions.size(); ++index) {
    SCOPED_TRACE(index);
    // Calls from this index on belong to the action about to run.
    const std::size_t before = bridge->calls.size();
    EXPECT_TRUE(performed(actions[index], static_cast<int>(index + 1)).success);
    // Without this the loop over the new calls could pass with nothing to look at.
    ASSERT_GT(bridge->calls.size(), before);
    for (std::size_t call = before; call < bridge->calls.size(); ++call) {
      const auto &trace = bridge->calls[call].trace;
      if (!trace)
        continue; // activateClaude and the approval keys search nothing
      EXPECT_EQ(trace->traceID, actionID(static_cast<int>(index + 1))) << bridge->calls[call].command;
      EXPECT_EQ(trace->clientID->rawValue(), "claude");
      EXPECT_FALSE(trace->interactionID);
    }
  }
}

// Brings Claude to the front with a different error in each row, because that command needs no
// session or composer of its own. A row fixes the failure code, the text and the single diagnostic
// the error must leave behind.
TEST_F(ClaudeActionLanesTest, EachBridgeErrorBecomesItsFailureCodeWithTheBridgesTextAndItsDiagnostic) {
  clients::testing::ScopedDiagnostics diagnostics(main, clients::testing::runDueFirst);
  struct Case {
    const char *story;
    RecordingClaudeBridge::Answer answer;
    ClaudeActionFailure failure;
    std::string message;
    std::string diagnostic;
  };
  using F = ClaudeDesktopControlFailure;
  // The parameter is the bridge's error type, so both the plain failure values and the workspace
  // error are converted to it on the call.
  auto raising = [](ClaudeDesktopBridgeError error) { return RecordingClaudeBridge::Answer::failing(error); };
  const std::string bridgeLine = "claude.desktop.line379.error";
  // The first ten rows use the bridge's own failure values and share one diagnostic. Credits, no
  // toggle, no voice and refused also share a failure code, so the message alone tells them apart.
  // The last two rows hold other errors, which become internalFailure under another diagnostic.
  const std::vector<Case> cases{
      {"missing", raising(F::desktopMissing), ClaudeActionFailure::claudeDesktopMissing,
       "Claude Desktop is not installed", bridgeLine},
      {"no trust", raising(F::accessibilityDenied), ClaudeActionFailure::accessibilityDenied,
       "Allow VESK Nimbo Host to control Claude in Accessibility settings", bridgeLine},
      {"no session", raising(F::sessionUnavailable), ClaudeActionFailure::sessionUnavailable,
       "Claude Desktop could not open that session", bridgeLine},
      {"no composer", raising(F::composerUnavailable), ClaudeActionFailure::composerUnavailable,
       "Claude's visible composer could not be found", bridgeLine},
      {"no menu", raising(F::composerNavigationUnavailable), ClaudeActionFailure::composerNavigationUnavailable,
       "Claude's live composer menu is unavailable", bridgeLine},
      {"no request", raising(F::noApprovalRequest), ClaudeActionFailure::noApprovalRequest,
       "Claude is not showing an approval request", bridgeLine},
      {"credits", raising(F::fastModeRequiresUsageCredits), ClaudeActionFailure::desktopControlFailed,
       "Claude Fast mode requires usage credits", bridgeLine},
      {"no toggle", raising(F::fastToggleUnavailable), ClaudeActionFailure::desktopControlFailed,
       "Claude's Fast mode toggle could not be activated", bridgeLine},
      {"no voice", raising(F::voiceChatUnavailable), ClaudeActionFailure::desktopControlFailed,
       "Claude did not expose a normal Chat with Voice mode", bridgeLine},
      {"refused", raising(F::actionFailed), ClaudeActionFailure::desktopControlFailed,
       "Claude Desktop did not accept the control action", bridgeLine},
      {"a launch the system refused",
       raising(platform::WorkspaceError(platform::WorkspaceFailure::openFailed, "The application is damaged")),
       ClaudeActionFailure::internalFailure, "The application is damaged", "claude.desktop.line396.error"},
      {"a broken bridge", RecordingClaudeBridge::Answer::throwing(), ClaudeActionFailure::internalFailure,
       "", "claude.desktop.line396.error"},
  };
  int number = 1;
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    bridge->answers["activateClaude"] = entry.answer;
    const std::size_t codesBefore = diagnostics.codes().size();
    const ClaudeActionResult ended = performed(laneCommand("client.focus"), number++);
    EXPECT_FALSE(ended.success);
    EXPECT_EQ(ended.failure, entry.failure);
    // An empty expected message marks the row whose full text is not fixed; there it is enough
    // that the thrown error's words appear in it.
    if (!entry.message.empty())
      EXPECT_EQ(ended.message, entry.message);
    else
      EXPECT_NE(ended.message.find("the bridge broke"), std::string::npos) << ended.message;
    EXPECT_EQ(ended.resultingState, service->snapshot());
    const auto codes = diagnostics.codes();
    // Exactly one new code per failure. Stopping here on a mismatch also keeps back() from being
    // called on an empty list.
    ASSERT_EQ(codes.size(), codesBefore + 1);
    EXPECT_EQ(codes.back(), entry.diagnostic);
  }

  // The service's own refusals: a settings change is logged at its line,
  // an unknown command is not.
  const std::size_t codesBefore = diagnostics.codes().size();
  const auto settings = performed(domain::ClaudeActionUpdateSessionSettings{"opus", "high"}, number++);
  EXPECT_EQ(settings.failure, ClaudeActionFailure::composerNavigationUnavailable);
  EXPECT_EQ(settings.message, "That Claude composer control is unavailable");
  const auto unknown = performed(laneCommand("composer.unknown"), number++);
  EXPECT_EQ(unknown.failure, ClaudeActionFailure::composerNavigationUnavailable);
  EXPECT_EQ(unknown.message, "That Claude composer control is unavailable");
  auto codes = diagnostics.codes();
  // Cuts out the codes added since the baseline. Two actions were refused with the same text, yet
  // one entry is expected.
  EXPECT_EQ(std::vector<std::string>(codes.begin() + static_cast<std::ptrdiff_t>(codesBefore), codes.end()),
            std::vector<std::string>{"claude.desktop.line521.error"});
}

// Without focus the service changes its selection, stores it and publishes it, all without the
// bridge or a new load. The second half shows that an unknown session is refused before the bridge
// is reached even when focus is asked for.
TEST_F(ClaudeActionLanesTest, ASelectionWithoutFocusOnlyMovesTheControllersSelection) {
  const int loadsBefore = store->loads;
  const auto sequenceBefore = service->snapshot().sequence;
  const auto selected = performed(selection("local_b", 1, false), 1);
  EXPECT_TRUE(selected.success);
  EXPECT_EQ(selected.message, "Selected Write docs");
  EXPECT_TRUE(bridge->commands().empty());
  EXPECT_EQ(store->loads, loadsBefore) << "no refresh";
  EXPECT_EQ(defaults.string("claude.selectedSessionID"), "local_b");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().selectedSessionID, "local_b");
  EXPECT_GT(published.back().sequence, sequenceBefore);
  EXPECT_EQ(selected.resultingState, published.back());

  const auto stale = performed(selection("local_gone", 0, true), 2);
  EXPECT_EQ(stale.failure, ClaudeActionFailure::staleSessionMapping);
  EXPECT_EQ(stale.message, "Claude's task order changed; refresh and try again");
  EXPECT_TRUE(bridge->commands().empty());
}

// Follows the remembered mode through its life: saved on entering plan mode, used and removed on
// leaving, replaced by a default when absent, and kept when the change fails.
TEST_F(ClaudeActionLanesTest, PlanModeRemembersTheModeItLeftPerComposer) {
  // A new task's composer in "Accept edits".
  bridge->inspection = ClaudeVisibleComposerInspection{ClaudeComposerTarget::newTask(), composerShowing("Accept edits")};
  service->refresh();
  main.runUntilIdle();
  ASSERT_EQ(service->snapshot().selectedPermissionID, "acceptEdits");
  const auto sequenceBefore = service->snapshot().sequence;

  // Changed ahead of the action because the refresh that follows it reads the composer again. Left
  // at "Accept edits", that read would put the old mode back into the snapshot.
  bridge->inspection->composerState = composerShowing("Plan");
  const auto entered = performed(laneCommand("composer.togglePlanMode"), 1);
  EXPECT_EQ(entered.message, "Permissions: Plan");
  // A composer without a session is remembered under the key "new-task"; a task's composer goes
  // under its session ID, as local_b shows at the end.
  EXPECT_EQ(service->permissionBeforePlanByTarget(),
            (std::map<std::string, std::string>{{"new-task", "acceptEdits"}}));
  EXPECT_EQ(service->snapshot().selectedPermissionID, "plan");
  EXPECT_GT(service->snapshot().sequence, sequenceBefore);

  bridge->inspection->composerState = composerShowing("Accept edits");
  const auto left = performed(laneCommand("composer.togglePlanMode"), 2);
  EXPECT_EQ(left.message, "Permissions: Accept edits");
  EXPECT_TRUE(service->permissionBeforePlanByTarget().empty());
  EXPECT_EQ(bridge->permissionTitles, (std::vector<std::string>{"Plan", "Accept edits"}));

  // A task already in plan mode with nothing remembered goes to "default".
  store->records[0].permissionMode = "plan";
  // With no composer to inspect, the mode has to come from the session record, which now says
  // plan, and the stored selection makes local_a the session it is read for.
  bridge->inspection.reset();
  defaults.setString("claude.selectedSessionID", "local_a");
  service->refresh();
  main.runUntilIdle();
  ASSERT_EQ(service->snapshot().selectedPermissionID, "plan");
  bridge->preparedTarget = ClaudeComposerTarget::session("local_a");
  const auto restored = performed(laneCommand("composer.togglePlanMode"), 3);
  EXPECT_EQ(restored.message, "Permissions: Manual");
  EXPECT_EQ(bridge->permissionTitles.back(), "Manual");

  // The memory changes before Claude is touched, so a failed change keeps
  // it.
  store->records[0].permissionMode = "acceptEdits";
  service->refresh();
  main.runUntilIdle();
  // The entry is expected under local_b, the target the bridge reports as prepared, so the memory
  // follows the composer about to be changed.
  bridge->preparedTarget = ClaudeComposerTarget::session("local_b");
  bridge->answers["setPermissionMode"] =
      RecordingClaudeBridge::Answer::failing(ClaudeDesktopBridgeError(ClaudeDesktopControlFailure::actionFailed));
  const auto failed = performed(laneCommand("composer.togglePlanMode"), 4);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(service->permissionBeforePlanByTarget().at("local_b"), "acceptEdits");
}

// A permission ID is checked against the known modes first, so an unknown one costs no bridge
// call. A known one is translated into the title Claude shows, as bypassPermissions into "Bypass
// permissions".
TEST_F(ClaudeActionLanesTest, PermissionsAndFastModeAskClaudeForWhatTheControllerNamed) {
  const auto unknown = performed(domain::ClaudeActionUpdatePermissions{"sometimes"}, 1);
  EXPECT_EQ(unknown.failure, ClaudeActionFailure::sessionSettingsUnavailable);
  EXPECT_EQ(unknown.message, "Claude's session settings are unavailable");
  EXPECT_TRUE(bridge->commands().empty()) << "no Accessibility step";

  const auto sequenceBefore = service->snapshot().sequence;
  const auto bypass = performed(domain::ClaudeActionUpdatePermissions{"bypassPermissions"}, 2);
  EXPECT_EQ(bypass.message, "Permissions: Bypass permissions");
  // The order counts: the target is prepared before the mode is set on it.
  EXPECT_EQ(bridge->commands(), (std::vector<std::string>{"prepareVisibleComposerTarget", "setPermissionMode"}));
  // Published in place before the result, whatever the refresh after it
  // then reads from Claude.
  auto changed = std::find_if(published.begin(), published.end(), [](const domain::ClaudeStateSnapshot &snapshot) {
    return snapshot.selectedPermissionID == "bypassPermissions";
  });
  ASSERT_NE(changed, published.end());
  EXPECT_GT(changed->sequence, sequenceBefore);

  EXPECT_EQ(performed(domain::ClaudeActionUpdateFastMode{true}, 3).message, "Toggled Claude Fast mode");
  EXPECT_EQ(performed(laneCommand("composer.toggleFastMode"), 4).message, "Toggled Claude Fast mode");
  // The update passes the wanted state, true, while the toggle command passes none and leaves the
  // direction to the bridge. The answer has the same wording for both.
  EXPECT_EQ(bridge->fastModeWanted, (std::vector<std::optional<bool>>{true, std::nullopt}));
}

// The bridge's navigation state passes through unchanged: its title becomes the result's message,
// and the whole of it goes into a newer snapshot that is published.
TEST_F(ClaudeActionLanesTest, AComposerControlsStateIsPublishedAndNamesTheResult) {
  bridge->navigation.targetID = "model";
  bridge->navigation.title = "Model 4.5";
  bridge->navigation.isMenuOpen = true;
  const auto sequenceBefore = service->snapshot().sequence;
  const auto opened = performed(domain::ClaudeActionActivateComposerControl{"model", std::nullopt}, 1);
  EXPECT_EQ(opened.message, "Model 4.5");
  ASSERT_TRUE(opened.resultingState && opened.resultingState->composerNavigation);
  EXPECT_EQ(opened.resultingState->composerNavigation->title, "Model 4.5");
  EXPECT_GT(opened.resultingState->sequence, sequenceBefore);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().composerNavigation, bridge->navigation);
}

// The same failure covers a task with no turn to read and a session that is not known. The last
// check runs with a turn in the store, so there the ID is what makes it fail.
TEST_F(ClaudeActionLanesTest, APreviewReadsTheLatestTurnAndAMissingOneFails) {
  const auto missing = performed(domain::ClaudeActionRequestTaskPreview{"local_a"}, 1);
  EXPECT_EQ(missing.failure, ClaudeActionFailure::messagePreviewUnavailable);
  EXPECT_EQ(missing.message, "Claude's latest response is unavailable");
  EXPECT_FALSE(missing.taskPreview);

  const core::Date started = core::dateFromSecondsSince1970(100);
  store->turn = clients::ClaudeAssistantTurnSnapshot{"All green", started, std::nullopt};
  // The active phase is what turns the in-progress flag of the read to true.
  statusObserver->phases().setLocalPhase(clients::ClaudeObservedPhase::active, "local_a");
  service->refresh();
  main.runUntilIdle();
  const auto loaded = performed(domain::ClaudeActionRequestTaskPreview{"local_a"}, 2);
  EXPECT_EQ(loaded.message, "Loaded task preview");
  EXPECT_EQ(loaded.taskPreview,
            (domain::AgentTaskPreview{"local_a", "Fix the build", "All green", started, std::nullopt}));
  // A running task's turn is read as in progress.
  ASSERT_FALSE(store->turnReads.empty());
  EXPECT_EQ(store->turnReads.back(), (std::pair<std::string, bool>{"local_a", true}));
  EXPECT_EQ(service->pendingPreviewCount(), 0u);

  EXPECT_EQ(performed(domain::ClaudeActionRequestTaskPreview{"local_gone"}, 3).failure,
            ClaudeActionFailure::messagePreviewUnavailable);
}

// The action waits 1500 ms in the bridge while the polling goes on and changes the session list
// under it. Its result must still name the session it was given and carry the newest snapshot.
TEST_F(ClaudeActionLanesTest, ARefreshBetweenAnActionsWaitsLeavesItsResultIntact) {
  service->start();
  main.runUntilIdle();
  bridge->answers["selectSessionSlot"] = RecordingClaudeBridge::Answer::after(milliseconds(1500));
  perform(selection("local_b", 1, true), 1);
  main.advance(milliseconds(200));
  // A new task appears; the poll's refresh publishes it while the slot is
  // still being opened.
  auto third = clients::claude::testing::claudeSessionRecord("local_c", 3000);
  third.title = "Ship it";
  // Inserting at the front moves local_b from index 1 to 2 in the store, so an action that looked
  // its session up again by slot number would now find a different one.
  store->records.insert(store->records.begin(), third);
  const std::size_t publishedBefore = published.size();
  main.advance(milliseconds(1000));
  ASSERT_GT(published.size(), publishedBefore) << "a refresh ran during the action";
  EXPECT_TRUE(results.empty());

  // 1200 ms have passed, so another 600 reach 1800 and go beyond the bridge's 1500. The explicit
  // limit is needed because the started service keeps polling.
  settle(milliseconds(600));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].message, "Opened Write docs in Claude");
  ASSERT_TRUE(results[0].resultingState);
  EXPECT_EQ(results[0].resultingState->selectedSessionID, "local_b");
  EXPECT_EQ(results[0].resultingState->sessions.size(), 3u);
  EXPECT_EQ(results[0].resultingState, service->snapshot());
}

} // namespace
