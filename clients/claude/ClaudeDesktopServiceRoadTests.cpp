// The Claude service's actions end to end: the real bridge on the fake
// Claude Desktop, session records and transcripts in real files, the real
// status observer, and Claude Code's hooks run by the shell.

#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeCode.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeControls.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "clients/claude/testing/FakeClaudeVoicePage.h"
#include "core/DateFormat.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients::claude::testing;
using clients::ClaudeDesktopIntegrationService;
using domain::ClaudeAction;
using domain::ClaudeActionFailure;
using domain::ClaudeActionResult;
using std::chrono::milliseconds;

// Builds IDs as the other test's helper does, but with 9000 in the fourth group, so the same
// number gives a different ID there and here.
core::Uuid roadActionID(int number) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-9000-%012d", number);
  return *core::Uuid::parse(text);
}

// The real store's reads on the calling thread, so that the whole road
// runs on the test's manual executor.
class InlineClaudeRecords final : public clients::ClaudeSessionRecordSource {
public:
  // The two roots match the places under home where the tests write: session records below the
  // first, transcripts below the second.
  explicit InlineClaudeRecords(std::filesystem::path home)
      : store_(home / "Library/Application Support/Claude", home / ".claude/projects") {}
  // The read happens inside the coroutine body with no switch to another queue, so it is finished
  // once the executor has run this task.
  core::Task<clients::ClaudeSessionListing> loadSessionRecords() override { co_return store_.sessionListing(); }
  // The record is taken by value, so the coroutine owns its copy however long it is suspended.
  core::Task<std::optional<clients::ClaudeAssistantTurnSnapshot>>
  loadLatestAssistantTurn(clients::ClaudeDesktopSessionRecord record, bool turnInProgress) override {
    co_return store_.latestAssistantTurn(record, turnInProgress);
  }

private:
  clients::ClaudeDesktopSessionStore store_;
};

// Claude Desktop with two tasks, "Fix the build" (local_a, the first row
// and the task on screen) and "Write docs" (local_b), and the service on
// it. Which of the fake's parts take its keys is the test's choice.
struct ClaudeRoad {
  // Each flag adds a part that takes over the application's keys. If both were set, the sidebar
  // would get them, as it is built second.
  struct Parts {
    bool sidebar = false;
    bool controls = false;
  };

  // The order matters: records exist before the first refresh reads them, Claude runs in front
  // before its composer is shown, and the callbacks are set before that refresh publishes
  // anything.
  explicit ClaudeRoad(Parts parts) {
    // The larger activity makes "Fix the build" the more recent task, in line with its place as
    // the first sidebar row.
    writeRecord("local_a", "Fix the build", 2'000'000, "cli-a");
    writeRecord("local_b", "Write docs", 1'000'000, "cli-b");
    claude.launch();
    claude.bringToFront();
    composer = std::make_unique<FakeClaudeComposer>(claude, desktop, main);
    composer->showTask("local_a");
    // The last part built takes the application's keys.
    if (parts.controls)
      controls = std::make_unique<FakeClaudeControls>(claude, *composer, main);
    if (parts.sidebar) {
      sidebar = std::make_unique<FakeClaudeSidebar>(claude, *composer, desktop, main);
      // The position of a row is the slot an action names, so slot 1 is "Write docs" and opens
      // local_b.
      sidebar->setRows({FakeClaudeSidebar::row("Fix the build", "local_a", 120),
                        FakeClaudeSidebar::row("Write docs", "local_b", 160)});
    }
    ClaudeDesktopIntegrationService::Environment environment(main, desktop, home.path());
    // Puts file work on the test's executor as well, so refresh can finish it by running until
    // idle.
    environment.fileQueue = &main;
    service = ClaudeDesktopIntegrationService::make(
        defaults, environment,
        {std::make_shared<InlineClaudeRecords>(home.path()),
         std::make_shared<clients::ClaudeStatusObserverLink>(statusObserver),
         std::make_shared<clients::ClaudeBridgeInspector>(bridge)});
    service->onSnapshot = [this](const domain::ClaudeStateSnapshot &snapshot) { published.push_back(snapshot); };
    service->onActionResult = [this](const ClaudeActionResult &result) { results.push_back(result); };
    refresh();
  }
  ~ClaudeRoad() {
    // Pending work is drained while the fake application, the bridge and the vectors that the
    // callbacks fill are still alive.
    service->stop();
    service.reset();
    main.runUntilIdle();
  }

  // Writes the record where the store looks for it, in a file named after the ID. The ID is copied
  // into the record rather than moved because the file name still needs it. The cli value is a
  // separate ID, which the hooks and transcripts use.
  void writeRecord(std::string id, std::string title, double activity, std::string cli) {
    auto record = claudeSessionRecord(id, activity, std::move(cli));
    record.title = std::move(title);
    writeClaudeTestFile(home.path() / "Library/Application Support/Claude/claude-code-sessions" / (id + ".json"),
                        claudeSessionRecordText(record));
  }

  // Runs what is ready without moving time, so timers stay where they are.
  void refresh() {
    service->refresh();
    main.runUntilIdle();
  }

  // Performs the action and runs virtual time until its result came.
  ClaudeActionResult perform(ClaudeAction action, int number) {
    // Results are counted from here, which lets one road perform several actions in a row.
    const std::size_t before = results.size();
    service->perform(std::move(action), roadActionID(number));
    main.runUntilIdle();
    // Steps by 1 ms for up to 5000 steps, that is five virtual seconds, and ends as soon as a
    // result is in, so little time passes beyond the action itself.
    for (int step = 0; step < 5000 && results.size() == before; ++step)
      main.advance(milliseconds(1));
    // No result within the limit and more than one are both failures. The empty result returned
    // then has no snapshot, so callers check for one before they read it.
    if (results.size() != before + 1) {
      ADD_FAILURE() << "action " << number << " gave " << results.size() - before << " results";
      return ClaudeActionResult{};
    }
    return results.back();
  }

  // Gives null when the ID is not in the current snapshot. The pointer leads into the snapshot's
  // list, so look it up again after a refresh instead of keeping it.
  const domain::ClaudeSessionDescriptor *session(const std::string &id) const {
    for (const auto &candidate : service->snapshot().sessions)
      if (candidate.id == id)
        return &candidate;
    return nullptr;
  }

  // Claude Code asks to approve a tool in the task behind `cli`; the
  // observer takes the event its hook left.
  void requestApproval(const std::string &cli) {
    // Has to come first, because the fake runs what it finds in this same settings file.
    ASSERT_TRUE(statusObserver->installHook());
    FakeClaudeCode claudeCode(home.path() / ".claude/settings.json");
    // The event carries the cli ID, cli-a, and not local_a; linking the two is part of what is
    // tested.
    auto runs = claudeCode.fire("PermissionRequest", R"({"hook_event_name":"PermissionRequest","session_id":")" +
                                                         cli + R"(","tool_name":"Bash"})");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].status, 0) << runs[0].errorOutput;
    // Reads the event in directly, so the test need not wait for the observer to notice it. The
    // phase reaches the service's snapshot with the refresh that follows.
    statusObserver->ingestHookEvents(false);
    refresh();
  }

  // Looks for key 36 together with the command flag. The plain key 36 that sends the composer does
  // not count.
  bool commandReturnReached() const {
    for (const auto &key : claude.receivedKeys())
      if (key == FakeClaudeKey{36, platform::eventFlags::command})
        return true;
    return false;
  }

  // The declaration order carries the construction: directories before the paths taken from them,
  // the executor before the desktop, the desktop before Claude, and the paste sequence before the
  // bridge. Destruction runs the other way round.
  vesk::testing::TemporaryDirectory applications;
  vesk::testing::TemporaryDirectory home;
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeClaudeDesktop claude{desktop, applications.path()};
  std::unique_ptr<FakeClaudeComposer> composer;
  std::unique_ptr<FakeClaudeControls> controls;
  std::unique_ptr<FakeClaudeSidebar> sidebar;
  automation::PasteSequence pastes{main, desktop, desktop};
  // Filled by the bridge's callback, and declared before the bridge so that it outlives this
  // object's own reference to it.
  std::vector<clients::AccessibilitySearchEvent> searchEvents;
  std::shared_ptr<clients::ClaudeDesktopAccessibilityBridge> bridge =
      std::make_shared<clients::ClaudeDesktopAccessibilityBridge>(
          desktop, desktop, desktop, main, pastes,
          [this](const clients::AccessibilitySearchEvent &event) { searchEvents.push_back(event); });
  // The settings path is the file the fake Claude Code reads its hooks from, which is how an
  // installed hook comes to be run.
  std::shared_ptr<clients::ClaudeStatusEventObserver> statusObserver =
      std::make_shared<clients::ClaudeStatusEventObserver>(
          clients::ClaudeStatusEventObserver::Locations{home.path() / "VESK Nimbo", home.path() / ".claude/settings.json",
                                                        home.path() / "Library/Logs/Claude/main.log"},
          main.clock().wallClock());
  platform::MemoryUserDefaults defaults;
  std::shared_ptr<ClaudeDesktopIntegrationService> service;
  std::vector<domain::ClaudeStateSnapshot> published;
  std::vector<ClaudeActionResult> results;
};

ClaudeAction desktopCommand(std::string id) { return domain::ClaudeActionInvokeDesktopCommand{std::move(id)}; }

// Each row gets a fresh road, so nothing a case does to Claude, the files or the defaults carries
// over. The result is checked in common for text and snapshot, and then the row looks at the
// effect on Claude itself.
TEST(ClaudeActionRoad, EachCaseCarriesItsWorkOutAndAnswersWithItsTextAndTheCurrentSnapshot) {
  struct Case {
    const char *story;
    ClaudeRoad::Parts parts;
    // Runs after the road is built and before the action. It may be left empty, and since calling
    // an empty function throws, the loop tests it first.
    std::function<void(ClaudeRoad &)> arrange;
    ClaudeAction action;
    std::string message;
    std::function<void(ClaudeRoad &, const ClaudeActionResult &)> check;
  };
  const std::vector<Case> cases{
      {"a slot opens its task", {true, false}, {},
       domain::ClaudeActionActivateSession{1, "local_b", 0, true}, "Opened Write docs in Claude",
       [](ClaudeRoad &road, const ClaudeActionResult &result) {
         EXPECT_EQ(result.resultingState->selectedSessionID, "local_b");
         EXPECT_EQ(road.defaults.string("claude.selectedSessionID"), "local_b");
       }},
      {"a new task", {false, true}, {}, domain::ClaudeActionOpenNewTask{}, "Opened a new Claude task",
       [](ClaudeRoad &road, const ClaudeActionResult &result) {
         // The new task is opened through the URL and not by a key. Its composer belongs to no
         // session yet, so the selection is expected to be empty.
         EXPECT_EQ(road.claude.openedURLs(), std::vector<std::string>{"claude://code/new"});
         EXPECT_EQ(result.resultingState->selectedSessionID, std::nullopt) << "the new task's composer shows";
       }},
      {"the composer is sent", {false, false}, {}, domain::ClaudeActionSubmitComposer{"local_b"},
       "Sent Claude's visible composer",
       [](ClaudeRoad &road, const ClaudeActionResult &) {
         // The action names local_b while local_a is on screen, and one plain key 36 is still all
         // that Claude receives.
         EXPECT_EQ(road.claude.receivedKeys(), (std::vector<FakeClaudeKey>{FakeClaudeKey{36, 0}}));
       }},
      {"plan mode is chosen", {false, true},
       [](ClaudeRoad &road) {
         // The row is found by its title, so the menu must hold "Plan" for the ID "plan" to
         // succeed.
         road.controls->setRows("permissions", {{"Ask permissions", {}, {}, false, {}},
                                                {"Accept edits", {}, {}, false, {}},
                                                {"Plan", {}, {}, false, {}}});
       },
       domain::ClaudeActionUpdatePermissions{"plan"}, "Permissions: Plan",
       [](ClaudeRoad &road, const ClaudeActionResult &result) {
         EXPECT_EQ(road.controls->pressedRows(), std::vector<std::string>{"Plan"});
         EXPECT_EQ(result.resultingState->selectedPermissionID, "plan");
       }},
      {"Fast mode is toggled", {false, true}, {}, desktopCommand("composer.toggleFastMode"),
       "Toggled Claude Fast mode",
       [](ClaudeRoad &road, const ClaudeActionResult &result) {
         EXPECT_TRUE(road.controls->isFastModeOn());
         EXPECT_TRUE(result.resultingState->isFastModeEnabled);
       }},
      {"the sidebar is hidden", {true, false}, {}, desktopCommand("toggleSidebar"), "Sidebar hidden",
       [](ClaudeRoad &road, const ClaudeActionResult &) { EXPECT_FALSE(road.sidebar->isShown()); }},
      {"the next task", {true, false}, [](ClaudeRoad &road) { road.composer->showTask("local_b"); },
       desktopCommand("navigateForward"), "Next Claude task",
       [](ClaudeRoad &road, const ClaudeActionResult &result) {
         // The case starts on local_b, row 1 of two, so moving forward has to wrap round to row 0.
         EXPECT_EQ(road.sidebar->currentRow(), 0u);
         EXPECT_EQ(result.resultingState->selectedSessionID, "local_a");
       }},
      {"Claude comes to the front", {false, false},
       [](ClaudeRoad &road) {
         // The road leaves Claude in front, so another application is brought forward first;
         // otherwise the check would hold without the action doing anything.
         auto &other = road.desktop.launch("com.example.editor", "Editor");
         road.desktop.bringToFront(other.processIdentifier());
       },
       desktopCommand("client.focus"), "Brought Claude to the front",
       [](ClaudeRoad &road, const ClaudeActionResult &) {
         EXPECT_EQ(road.desktop.frontmostApplication()->bundleIdentifier, "com.anthropic.claudefordesktop");
       }},
      {"a preview with its times", {false, false},
       [](ClaudeRoad &road) {
         // The file is named after cli-a while the preview asks for local_a, so the record has to
         // supply the link. The user line at 10:00:00 gives the start of the turn, and the reply
         // at 10:00:05 with end_turn gives its completion.
         writeClaudeTestFile(
             road.home.path() / ".claude/projects/-work-app/cli-a.jsonl",
             R"({"type":"user","timestamp":"2026-01-01T10:00:00.000Z","message":{"content":"go"}})"
             "\n"
             R"({"type":"assistant","timestamp":"2026-01-01T10:00:05.000Z","message":{"content":[{"type":"text","text":"Build fixed"}],"stop_reason":"end_turn"}})"
             "\n");
       },
       domain::ClaudeActionRequestTaskPreview{"local_a"}, "Loaded task preview",
       [](ClaudeRoad &, const ClaudeActionResult &result) {
         ASSERT_TRUE(result.taskPreview);
         EXPECT_EQ(result.taskPreview->taskID, "local_a");
         EXPECT_EQ(result.taskPreview->title, "Fix the build");
         EXPECT_EQ(result.taskPreview->latestAssistantMessage, "Build fixed");
         EXPECT_EQ(result.taskPreview->turnStartedAt, core::parseInternetDateTime("2026-01-01T10:00:00Z").value());
         EXPECT_EQ(result.taskPreview->turnCompletedAt, core::parseInternetDateTime("2026-01-01T10:00:05Z").value());
       }},
  };
  int number = 1;
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    ClaudeRoad road(entry.parts);
    if (entry.arrange)
      entry.arrange(road);
    const ClaudeActionResult result = road.perform(entry.action, number++);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, entry.message);
    // Guards the dereference below it and ends the whole test when it fails, so later rows are
    // then not run.
    ASSERT_TRUE(result.resultingState);
    EXPECT_EQ(*result.resultingState, road.service->snapshot());
    if (entry.check)
      entry.check(road, result);
  }
}

// Two things must agree before the key is sent: the hook's event marks local_a as waiting, and the
// fake shows the request on the same task.
TEST(ClaudeActionRoad, AnApprovalRequestedByClaudeCodeIsApprovedWithCommandReturn) {
  ClaudeRoad road({false, true});
  road.requestApproval("cli-a");
  // The lookup can give null, and the next line reads through it.
  ASSERT_TRUE(road.session("local_a"));
  ASSERT_EQ(road.session("local_a")->phase, domain::ClaudeSessionPhase::waitingForApproval);
  road.controls->showRequest();

  const auto result =
      road.perform(domain::ClaudeActionRespondToApproval{std::nullopt, domain::ClaudeApprovalDecision::approve}, 1);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Approved Claude's request");
  EXPECT_EQ(road.controls->answers(), std::vector<std::string>{"approve"});
  EXPECT_TRUE(road.commandReturnReached());
  EXPECT_EQ(result.resultingState, road.service->snapshot());
}

// In every row local_a is the waiting task; what varies is the task on screen and the ID named.
// The approval goes through only when local_a is on screen, and leaving the ID out does not loosen
// that.
TEST(ClaudeActionRoad, AnApprovalIsSentOnlyWhileClaudeShowsTheWaitingTaskItNames) {
  struct Case {
    const char *story;
    std::function<void(FakeClaudeComposer &)> show;
    std::optional<std::string> sessionID;
    bool answered;
  };
  const std::vector<Case> cases{
      {"another task on screen", [](FakeClaudeComposer &composer) { composer.showTask("local_b"); }, "local_a",
       false},
      {"a new task on screen", [](FakeClaudeComposer &composer) { composer.showNewTask(); }, std::nullopt, false},
      {"a task that waits for nothing", [](FakeClaudeComposer &composer) { composer.showTask("local_b"); },
       std::nullopt, false},
      {"the waiting task named", [](FakeClaudeComposer &composer) { composer.showTask("local_a"); }, "local_a",
       true},
      {"the waiting task, unnamed", [](FakeClaudeComposer &composer) { composer.showTask("local_a"); },
       std::nullopt, true},
  };
  int number = 1;
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    ClaudeRoad road({false, true});
    road.requestApproval("cli-a");
    road.controls->showRequest();
    // Comes last and is not followed by a refresh, so the service has to look at what Claude shows
    // when the action runs and cannot go by its latest snapshot.
    entry.show(*road.composer);
    const auto result = road.perform(
        domain::ClaudeActionRespondToApproval{entry.sessionID, domain::ClaudeApprovalDecision::approve}, number++);
    EXPECT_EQ(result.success, entry.answered) << result.message;
    // Checked both ways, because a refusal that had already sent the key would have approved
    // something.
    EXPECT_EQ(road.commandReturnReached(), entry.answered);
    if (!entry.answered) {
      EXPECT_EQ(result.failure, ClaudeActionFailure::noApprovalRequest);
      EXPECT_EQ(result.message, "Claude is not showing an approval request");
      EXPECT_TRUE(road.controls->answers().empty());
    }
  }
}

// The service asks for slot 1 and expects local_b, but the row leads to local_a. Pressing the row
// is not enough: the selection, the stored value and the unread mark may change only once the
// right task shows.
TEST(ClaudeActionRoad, ASlotThatOpensAnotherTaskSelectsAndStoresNothing) {
  ClaudeRoad road({true, false});
  // The sidebar's second row opens the first task.
  road.sidebar->setRows({FakeClaudeSidebar::row("Fix the build", "local_a", 120),
                         FakeClaudeSidebar::row("Write docs", "local_a", 160)});
  // An unread completion on local_b is what opening that task could clear, so its survival shows
  // that the task was not treated as viewed.
  road.statusObserver->phases().setLocalPhase(clients::ClaudeObservedPhase::completedUnread, "local_b");
  road.refresh();
  // Both values are taken after the refresh, so any difference later comes from the action.
  const auto selectedBefore = road.service->snapshot().selectedSessionID;
  const auto stored = road.defaults.string("claude.selectedSessionID");

  const auto result = road.perform(domain::ClaudeActionActivateSession{1, "local_b", 0, true}, 1);
  EXPECT_EQ(result.failure, domain::ClaudeActionFailure::sessionUnavailable);
  EXPECT_EQ(result.message, "Claude Desktop could not open that session");
  EXPECT_EQ(road.service->snapshot().selectedSessionID, selectedBefore);
  EXPECT_EQ(road.defaults.string("claude.selectedSessionID"), stored);
  EXPECT_EQ(road.statusObserver->phases().localStates().at("local_b").phase, clients::ClaudeObservedPhase::completedUnread)
      << "not marked viewed";
}

TEST(ClaudeActionRoad, TheSearchesOfAnActionCarryItsRequestIDAsTrace) {
  ClaudeRoad road({false, true});
  // The refresh's window context would spare the action its search.
  road.bridge->cachedWindowContext.reset();
  // Drops the searches made while the road was set up, leaving those of the action and the refresh
  // that follows it.
  road.searchEvents.clear();
  const auto result = road.perform(domain::ClaudeActionOpenNewTask{}, 7);
  ASSERT_TRUE(result.success) << result.message;
  int traced = 0;
  for (const auto &event : road.searchEvents) {
    if (!event.trace)
      continue; // the refresh's own
    ++traced;
    EXPECT_EQ(event.trace->traceID, roadActionID(7));
    EXPECT_EQ(event.trace->clientID->rawValue(), "claude");
  }
  // Without a traced search the loop would have checked nothing and the test would pass idly.
  EXPECT_GT(traced, 0);
}

// Uses the fake voice page in place of the sidebar and the controls. The same command starts the
// chat the first time and stops it the second.
TEST(ClaudeActionRoad, VoiceChatRunsOnItsLaneAndReportsUnderTheActionsTrace) {
  ClaudeRoad road({false, false});
  FakeClaudeVoicePage page(road.claude, road.main);
  road.searchEvents.clear();
  const auto started = road.perform(desktopCommand("realtimeVoice"), 3);
  EXPECT_TRUE(started.success) << started.message;
  EXPECT_EQ(started.message, "Toggled Claude voice chat");
  EXPECT_TRUE(page.isVoiceActive());
  // Lets work still queued after the result run, so the events are complete before they are
  // compared.
  road.main.runUntilIdle();
  std::vector<std::string> selectors;
  // Keeps the voice selectors and leaves out other searches, which may belong to a refresh and
  // carry no trace.
  for (const auto &event : road.searchEvents)
    if (event.metrics.selectorID.rawValue().starts_with("voice.")) {
      selectors.push_back(event.metrics.selectorID.rawValue());
      ASSERT_TRUE(event.trace);
      EXPECT_EQ(event.trace->traceID, roadActionID(3));
    }
  // The order is the path to a running chat: find the chat, see that it is selected, then start
  // the voice.
  EXPECT_EQ(selectors, (std::vector<std::string>{"voice.chat", "voice.chatSelected", "voice.start"}));

  const auto stopped = road.perform(desktopCommand("realtimeVoice"), 4);
  EXPECT_TRUE(stopped.success);
  EXPECT_FALSE(page.isVoiceActive());
}

} // namespace
