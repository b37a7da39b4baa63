// The task-selection cases of the Codex dispatcher and the selection they
// persist.

#include <gtest/gtest.h>

#include <algorithm>

#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/chatgpt/testing/FakeChatGPTApplication.h"
#include "clients/codex/testing/CodexActionTestSupport.h"
#include "core/JsonCoding.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using namespace std::chrono_literals;
using domain::CodexActionFailure;

// Turns the asynchronous action path into a plain call, so each test can press, then check the
// result, the stored defaults, the published snapshots and the order of recorded calls.
class CodexActionDispatcherTest : public CodexActionTest {
protected:
  // Runs the action, letting `duration` pass on the executor's clock.
  domain::CodexActionResult run(domain::CodexAction action, core::Nanoseconds duration = {}) {
    // The result is looked up only after the executor has run dry, because the action finishes
    // there. With no duration the clock does not move, which lets a test prove that something
    // happened without waiting for a timer.
    auto request = handle(std::move(action));
    main.runUntilIdle();
    if (duration.count() > 0)
      main.advance(duration);
    auto result = resultFor(request);
    EXPECT_TRUE(result);
    // A missing result has already failed the expectation above; the empty value lets the
    // remaining checks run without reading an empty optional.
    return result.value_or(domain::CodexActionResult{});
  }
  // Compares whole strings, so a call for item 1 is not confused with one whose text merely starts
  // the same way.
  std::size_t count(const std::string &call) const {
    return static_cast<std::size_t>(std::count(log->begin(), log->end(), call));
  }
};

TEST_F(CodexActionDispatcherTest, AVisibleSlotOutsideTheSixPositionsOrASelectionOfNoTaskFailsAndChangesNothing) {
  // Stored before `build`, since the service reads the draft when it is constructed.
  defaults.setBool(CodexIntegrationService::pendingNewTaskDraftKey, true);
  build();
  publishSlots(3);
  // Taken after the slots are published, so that only publications caused by the refused presses
  // would raise it.
  const auto publishedBefore = published->size();
  // Without focusing, selecting is all a press does; a position without a
  // task selects nothing, so nothing is answered as selected.
  const domain::CodexActionActivateVisibleSlot refused[] = {{6, true}, {-1, true}, {3, false}, {5, false}};
  for (const auto &action : refused) {
    SCOPED_TRACE(action.slotIndex);
    auto result = run(action);
    EXPECT_EQ(result.failure, CodexActionFailure::threadUnavailable);
    EXPECT_EQ(result.message, "The selected task is unavailable");
  }
  // A refused press must leave the draft alone, both in the service and in the defaults; only an
  // accepted press ends it.
  EXPECT_TRUE(service->pendingNewTaskDraft());
  EXPECT_EQ(defaults.boolean(CodexIntegrationService::pendingNewTaskDraftKey), true);
  EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey));
  EXPECT_FALSE(service->snapshot().selectedThreadID);
  EXPECT_EQ(published->size(), publishedBefore);
  // Matches on the prefix, so a shortcut pressed for any position would be noticed.
  EXPECT_EQ(std::count_if(log->begin(), log->end(),
                          [](const std::string &call) { return call.starts_with("shortcuts.selectSidebarItem"); }),
            0);
}

TEST_F(CodexActionDispatcherTest, AVisibleSlotIsNamedByItsTitleOrItsPosition) {
  struct Case {
    const char *name;
    std::int64_t index;
    bool focus;
    bool accessibilityOrder;
    std::string message;
    std::optional<std::string> selection;
    std::optional<std::string> reviewed;
  };
  // Index 2 is empty in the first case, so the message counts from one and says slot 3. The other
  // messages use the task's own title, which here happens to carry the zero-based index.
  const Case cases[] = {
      {"an empty slot with focus", 2, true, true, "Opened Codex slot 3", std::nullopt, std::nullopt},
      {"a slot without focus", 1, false, true, "Selected Task 1", "t1", std::nullopt},
      {"a slot with focus under the Accessibility order", 1, true, true, "Opened Task 1", "t1", "t1"},
      // The sidebar row at that position need not be this thread: nothing
      // is marked reviewed.
      {"a slot with focus under another order", 1, true, false, "Opened Task 1", "t1", std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // Both keys are reset before `build`, which restores its state from them; otherwise the t1
    // stored by one case would be the starting selection of the next.
    defaults.setBool(CodexIntegrationService::pendingNewTaskDraftKey, true);
    defaults.removeValue(CodexIntegrationService::selectedThreadKey);
    build();
    // Publishing two slots leaves index 2 as the first one without a task.
    publishSlots(entry.index == 2 ? 2 : 3);
    service->setSlotOrderForTesting(entry.accessibilityOrder, {});
    log->clear();

    auto result = run(domain::CodexActionActivateVisibleSlot{entry.index, entry.focus});

    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, entry.message);
    EXPECT_EQ(service->snapshot().selectedThreadID, entry.selection);
    EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), entry.selection);
    EXPECT_EQ(service->reviewedApprovalThreadID(), entry.reviewed);
    // The draft ends even for the empty slot, where nothing is selected: pressing the row is
    // enough.
    EXPECT_FALSE(service->pendingNewTaskDraft());
    EXPECT_FALSE(defaults.value(CodexIntegrationService::pendingNewTaskDraftKey));
    // The shortcut receives the zero-based index, unlike the message for an empty slot.
    EXPECT_EQ(count("shortcuts.selectSidebarItem:" + std::to_string(entry.index)), entry.focus ? 1u : 0u);
  }
}

TEST_F(CodexActionDispatcherTest, AFailedSidebarShortcutOfAVisibleSlotIsPassedOnAndTheSelectionStays) {
  publishSlots(3);
  service->setSlotOrderForTesting(true, {});
  // Queues one failing answer for the next sidebar shortcut.
  recordingShortcuts->selectAnswers.push_back(
      core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied)));

  auto result = run(domain::CodexActionActivateVisibleSlot{0, true});

  // The shortcut's own message is kept, under the general failure `internalFailure`.
  EXPECT_EQ(result.failure, CodexActionFailure::internalFailure);
  EXPECT_EQ(result.message,
            ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::accessibilityDenied).message());
  // The selection precedes the shortcut and is not rolled back, so the service and the state in
  // the result both show t0. The thread is not marked reviewed, because its row was never opened.
  EXPECT_EQ(service->snapshot().selectedThreadID, "t0");
  EXPECT_EQ(result.resultingState->selectedThreadID, "t0");
  EXPECT_FALSE(service->reviewedApprovalThreadID());
}

TEST_F(CodexActionDispatcherTest, AnAgentSlotOnAChangedMappingRefreshesAtOnceAndFails) {
  struct Case {
    const char *name;
    domain::CodexActionActivateAgentSlot action;
  };
  // The fields are index, thread id, revision and focus. The first case names the right thread
  // under revision 6; the others pass 7 and are wrong in the index or the id. With three slots, 3
  // is one past the end, and slot 1 holds t1, not t2.
  const Case cases[] = {
      {"a stale revision on a slot that still matches", agentSlot(1, true, 6)},
      {"an index beyond the slots", {3, "t3", 7, true}},
      {"a negative index", {-1, "t0", 7, true}},
      {"another thread at the index", {1, "t2", 7, true}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    build();
    publishSlots(3);
    // Republishes the current snapshot with only the service phase changed, so the slots stay as
    // they were set up.
    auto ready = service->snapshot();
    ready.service.phase = domain::CodexServicePhase::ready;
    service->publishSnapshot(ready);
    log->clear();
    const auto refreshesBefore = service->slotRefreshCount();
    const auto startedAt = main.now();

    auto result = run(entry.action);

    EXPECT_EQ(result.failure, CodexActionFailure::staleAgentMapping);
    EXPECT_EQ(result.message, "Acrylic slot order changed; try again");
    // The refresh ran, not only asked at a shut gate: the threads were
    // listed before the delayed refresh's 0.15 s could pass.
    EXPECT_EQ(main.now(), startedAt);
    EXPECT_EQ(count("appServer.request:thread/list"), 1u);
    EXPECT_EQ(service->slotRefreshCount(), refreshesBefore + 1);
    // The mapping is checked before any effect: a stale press selects, stores, acknowledges and
    // opens nothing.
    EXPECT_FALSE(service->snapshot().selectedThreadID);
    EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey));
    EXPECT_TRUE(service->acknowledgedRecencyByThread().empty());
    EXPECT_EQ(count("shortcuts.selectSidebarItem:1") + count("opener.openThread:t1"), 0u);
  }
}

TEST_F(CodexActionDispatcherTest, AnAgentSlotWithoutFocusIsAcknowledgedPersistedAndRead) {
  publishSlots(3);
  auto candidate = service->snapshot();
  // An unread result with a known date makes both effects of acknowledging visible: the phase
  // turns idle and the date is stored.
  candidate.agentSlots[2].phase = domain::CodexThreadPhase::completedUnread;
  candidate.agentSlots[2].updatedAt = core::dateFromSecondsSince1970(1'700'000'000.0);
  service->publishSnapshot(candidate);
  // t0 is there to show that only the pressed thread leaves the unread set.
  service->setHelperUnreadForTesting({"t2", "t0"});

  auto result = run(agentSlot(2, false));

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Selected Task 2");
  EXPECT_EQ(service->snapshot().selectedThreadID, "t2");
  EXPECT_EQ(service->snapshot().agentSlots[2].phase, domain::CodexThreadPhase::idle);
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t2");
  // What is stored is the slot's `updatedAt` as seconds since 1970, keyed by thread id, not the
  // time of the press.
  EXPECT_EQ(defaults.value(CodexIntegrationService::acknowledgedRecencyKey),
            json::Value::parse(R"({"t2":1700000000.0})"));
  EXPECT_EQ(service->helperUnreadThreadIDs(), (std::set<std::string>{"t0"}));
  // Selecting without focus shows the user nothing, so it does not count as reviewing an approval.
  EXPECT_FALSE(service->reviewedApprovalThreadID());
  EXPECT_EQ(count("opener.openThread:t2") + count("shortcuts.selectSidebarItem:2"), 0u);
}

TEST_F(CodexActionDispatcherTest, AnAgentSlotWithFocusUsesTheShortcutOnlyWhereTheRowIsKnown) {
  struct Case {
    const char *name;
    // The four flags are given by position in the cases below, in this order.
    bool accessibilityOrder;
    bool ambiguous;
    bool shortcutFails;
    bool linkRefused;
    // The calls expected before the result, in order; the test appends the result entry itself.
    std::vector<std::string> calls;
    std::optional<CodexActionFailure> failure;
    std::string message;
  };
  // The row shortcut is used only under the Accessibility order. If it fails, an unambiguous slot
  // falls back to the thread's link, but an ambiguous one stops with a failure. Under another
  // order the link is used at once and the ambiguity does not matter, as the fourth case shows.
  const Case cases[] = {
      {"the shortcut opens the row", true, false, false, false, {"shortcuts.selectSidebarItem:1"}, std::nullopt,
       "Opened Task 1"},
      {"a failed shortcut falls back to the deep link",
       true,
       false,
       true,
       false,
       {"shortcuts.selectSidebarItem:1", "opener.openThread:t1"},
       std::nullopt,
       "Opened Task 1"},
      {"a failed shortcut on an ambiguous row",
       true,
       true,
       true,
       false,
       {"shortcuts.selectSidebarItem:1"},
       CodexActionFailure::keyboardShortcutUnavailable,
       "The Codex keyboard shortcut is unavailable"},
      {"another order uses the deep link", false, true, false, false, {"opener.openThread:t1"}, std::nullopt,
       "Opened Task 1"},
      {"a refused deep link", false, false, false, true, {"opener.openThread:t1"},
       CodexActionFailure::threadUnavailable, "The selected task is unavailable"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    build();
    publishSlots(3);
    // The ambiguous set holds slot indexes; 1 is the slot pressed below.
    service->setSlotOrderForTesting(entry.accessibilityOrder,
                                    entry.ambiguous ? std::set<std::int64_t>{1} : std::set<std::int64_t>{});
    recordingOpener->refuseThreads = entry.linkRefused;
    if (entry.shortcutFails)
      recordingShortcuts->selectAnswers.push_back(
          core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable)));
    log->clear();

    auto result = run(agentSlot(1, true));

    // Comparing the whole log catches extra calls and a wrong order, not just missing ones. The
    // result must come last, after all opening attempts.
    EXPECT_EQ(*log, [&] {
      auto calls = entry.calls;
      calls.push_back("result:" + entry.message);
      return calls;
    }());
    EXPECT_EQ(result.failure, entry.failure);
    EXPECT_EQ(result.message, entry.message);
    // The selection is made before the window is focused, whatever follows.
    EXPECT_EQ(service->snapshot().selectedThreadID, "t1");
    EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t1");
    // Reviewed follows success by either route, the row or the link, since both open this very
    // thread.
    EXPECT_EQ(service->reviewedApprovalThreadID(),
              entry.failure ? std::nullopt : std::optional<std::string>("t1"));
    // An unused answer or a refusal left on would otherwise be able to reach the next case.
    recordingShortcuts->selectAnswers.clear();
    recordingOpener->refuseThreads = false;
  }
}

TEST_F(CodexActionDispatcherTest, TheSelectionIsPublishedBeforeTheShortcutIsPressed) {
  publishSlots(3);
  service->setSlotOrderForTesting(true, {});
  std::optional<std::string> publishedAtPress;
  std::optional<std::string> storedAtPress;
  // The values are captured inside the press, because the final state would look the same if the
  // selection had been published or stored afterwards.
  recordingShortcuts->onSelect = [&](int) {
    publishedAtPress = published->back().selectedThreadID;
    storedAtPress = defaults.string(CodexIntegrationService::selectedThreadKey);
  };

  auto result = run(agentSlot(2, true));

  EXPECT_EQ(result.message, "Opened Task 2");
  EXPECT_EQ(publishedAtPress, "t2");
  EXPECT_EQ(storedAtPress, "t2");
}

TEST_F(CodexActionDispatcherTest, ANewTaskOpensADraftAndClearsTheSelection) {
  publishSlots(3);
  service->setSlotOrderForTesting(true, {});
  // Selects and opens t1 first, so that there is both a selection and a reviewed thread for the
  // new task to clear.
  run(agentSlot(1, true));
  ASSERT_EQ(service->reviewedApprovalThreadID(), "t1");

  auto result = run(domain::CodexActionOpenNewTask{});

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "New task ready");
  EXPECT_FALSE(result.resultingState->selectedThreadID);
  EXPECT_FALSE(published->back().selectedThreadID);
  EXPECT_FALSE(service->reviewedApprovalThreadID());
  // Draft and selection replace each other: the draft key is set while the selected thread's key
  // is removed, not left with an old id.
  EXPECT_TRUE(service->pendingNewTaskDraft());
  EXPECT_EQ(defaults.boolean(CodexIntegrationService::pendingNewTaskDraftKey), true);
  EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey));
  EXPECT_EQ(count("opener.openNewThread"), 1u);
}

// ---- Selection persistence.

TEST_F(CodexActionDispatcherTest, AcknowledgingASlotStoresItsRecencyTurnsItIdleAndPublishesOnce) {
  publishSlots(3);
  auto candidate = service->snapshot();
  candidate.agentSlots[2].phase = domain::CodexThreadPhase::completedUnread;
  candidate.agentSlots[2].updatedAt = core::dateFromSecondsSince1970(1'700'000'000.0);
  service->publishSnapshot(candidate);
  auto publishedBefore = published->size();

  // Only slots 0 to 2 exist. An index past them returns nothing and must store and publish
  // nothing.
  auto beyond = service->acknowledgeSlot(4);
  EXPECT_FALSE(beyond);
  EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey));
  EXPECT_FALSE(defaults.value(CodexIntegrationService::acknowledgedRecencyKey));
  EXPECT_EQ(published->size(), publishedBefore);

  auto acknowledged = service->acknowledgeSlot(2);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->id, "t2");
  // The returned descriptor is the slot as it was before the acknowledgement, still unread, while
  // the published snapshot already shows it idle. Callers can thus see what was acknowledged.
  EXPECT_EQ(acknowledged->phase, domain::CodexThreadPhase::completedUnread);
  EXPECT_EQ(service->acknowledgedRecencyByThread(), (std::map<std::string, double>{{"t2", 1'700'000'000.0}}));
  EXPECT_EQ(defaults.value(CodexIntegrationService::acknowledgedRecencyKey),
            json::Value::parse(R"({"t2":1700000000.0})"));
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t2");
  // The new selection and the idle phase arrive in one snapshot, so observers never see one
  // without the other.
  ASSERT_EQ(published->size(), publishedBefore + 1);
  EXPECT_EQ(published->back().selectedThreadID, "t2");
  EXPECT_EQ(published->back().agentSlots[2].phase, domain::CodexThreadPhase::idle);

  // Repeating the press still returns the slot, now idle, but the snapshot would not change, so
  // nothing more is published.
  auto again = service->acknowledgeSlot(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, domain::CodexThreadPhase::idle);
  EXPECT_EQ(published->size(), publishedBefore + 1);
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t2");
}

TEST_F(CodexActionDispatcherTest, ARefusedNewTaskUndoesTheDraftButNotTheClearedSelection) {
  publishSlots(2);
  // Gives the refused new task a selection to clear.
  run(agentSlot(0, false));
  recordingOpener->refuseNewThread = true;
  // Lets any refresh still pending from the press run before the baseline is read; otherwise it
  // could be counted as the one expected below.
  main.advance(1s);
  const auto refreshesBefore = service->slotRefreshCount();

  // Calls the service directly first, to see the typed error that the dispatcher later turns into
  // a message.
  auto direct = service->beginNewTask();
  ASSERT_FALSE(direct);
  EXPECT_EQ(std::get<CodexActionFailure>(direct.error()), CodexActionFailure::chatGPTMissing);
  // Only the draft is taken back. The earlier selection is not restored, in memory or in the
  // defaults.
  EXPECT_FALSE(service->pendingNewTaskDraft());
  EXPECT_FALSE(defaults.value(CodexIntegrationService::pendingNewTaskDraftKey));
  EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey));
  EXPECT_FALSE(service->snapshot().selectedThreadID);
  // Even a refused attempt asks for the delayed refresh, which runs once its 0.15 s have passed.
  main.advance(150ms);
  EXPECT_EQ(service->slotRefreshCount(), refreshesBefore + 1);

  auto result = run(domain::CodexActionOpenNewTask{});
  EXPECT_EQ(result.failure, CodexActionFailure::chatGPTMissing);
  EXPECT_EQ(result.message, "ChatGPT could not be opened");
  EXPECT_FALSE(defaults.value(CodexIntegrationService::pendingNewTaskDraftKey));
}

TEST_F(CodexActionDispatcherTest, ANewServiceOnTheSameDefaultsRestoresTheSelectionOrTheDraft) {
  publishSlots(3);
  run(agentSlot(1, false));
  // No slots are published after this rebuild, so the selection must come from the defaults alone.
  build();
  EXPECT_EQ(service->snapshot().selectedThreadID, "t1");
  // Pressing without focus also acknowledged t1, and that date outlives the service too.
  EXPECT_EQ(service->acknowledgedRecencyByThread(),
            (std::map<std::string, double>{{"t1", 1'600'000'001.0}}));
  EXPECT_FALSE(service->pendingNewTaskDraft());

  // Replaces the stored selection by the draft, so the next service must restore the draft and no
  // thread.
  run(domain::CodexActionOpenNewTask{});
  build();
  EXPECT_FALSE(service->snapshot().selectedThreadID);
  EXPECT_TRUE(service->pendingNewTaskDraft());

  // A slot press ends the draft, and the next service selects the slot.
  publishSlots(3);
  run(domain::CodexActionActivateVisibleSlot{0, false});
  build();
  EXPECT_EQ(service->snapshot().selectedThreadID, "t0");
  EXPECT_FALSE(service->pendingNewTaskDraft());
}

// ---- The real opener and shortcut controller on the fake application.

class CodexActionDesktopTest : public CodexActionDispatcherTest {
protected:
  // Swaps the recording doubles for the real opener and controller. Both must be in place before
  // `build`, which creates the service under test.
  CodexActionDesktopTest() {
    // Ties launches to the executor's clock, so `main.advance` moves them along with everything
    // else.
    desktop.setLaunchClock(main.clock().wallClock());
    opener = std::make_shared<ChatGPTThreadOpener>(ChatGPTThreadOpener::workspaceOpenURL(desktop));
    shortcuts = simulatedShortcutController(codexHome.path(), defaults, main, desktop);
    build();
  }

  vesk::testing::TemporaryDirectory codexHome;
  vesk::testing::TemporaryDirectory applications;
  // Declared after the two directories because it is constructed from their paths; members are
  // built in this order and destroyed in reverse, so the folders outlive the application.
  FakeChatGPTApplication application{desktop, codexHome.path(), applications.path()};
};

TEST_F(CodexActionDesktopTest, AnAgentSlotOpensTheSidebarRowOrTheThreadLinkInTheApplication) {
  // The rows carry the same titles in the same order as the published slots, so index 2 is "Task
  // 2" on both sides.
  application.setSidebarItems({"Task 0", "Task 1", "Task 2"});
  core::start(main, ChatGPTKeyboardShortcutController::launchChatGPT(desktop), [](auto) {});
  // Starts the launch, then lets a second pass for it to finish. Without a running process the
  // shortcut would have nothing to act on, hence the assertion that follows.
  main.runUntilIdle();
  main.advance(1s);
  ASSERT_TRUE(application.processIdentifier());
  publishSlots(3);
  service->setSlotOrderForTesting(true, {});

  // The real controller needs time to pass on the clock, so this press is given a second.
  auto byRow = run(agentSlot(2, true), 1s);
  EXPECT_EQ(byRow.message, "Opened Task 2");
  EXPECT_EQ(application.openedSidebarItems(), std::vector<std::string>{"Task 2"});
  EXPECT_TRUE(application.openedDeepLinks().empty());
  EXPECT_EQ(desktop.frontmostProcess(), application.processIdentifier());
  EXPECT_EQ(service->reviewedApprovalThreadID(), "t2");

  // Without the Accessibility order the row at an index need not be this thread, so the next press
  // must go by link.
  service->setSlotOrderForTesting(false, {});
  auto byLink = run(agentSlot(1, true), 1s);
  EXPECT_EQ(byLink.message, "Opened Task 1");
  EXPECT_EQ(application.openedDeepLinks(), std::vector<std::string>{"codex://threads/t1"});
  // Unchanged since the first press, which shows that the second opened no row as well.
  EXPECT_EQ(application.openedSidebarItems(), std::vector<std::string>{"Task 2"});

  auto fresh = run(domain::CodexActionOpenNewTask{});
  EXPECT_EQ(fresh.message, "New task ready");
  // The application keeps every link it was sent, so the earlier thread link stays ahead of the
  // one for the new task.
  EXPECT_EQ(application.openedDeepLinks(),
            (std::vector<std::string>{"codex://threads/t1", "codex://threads/new"}));
}

} // namespace
