/*
 * Runs the bridge's composer actions against a simulated Claude and checks the keys it received,
 * the rows pressed, the failure kind and the simulated time taken. The fixture launches Claude,
 * shows one session's composer and lays the controls over it; each test then bends one condition,
 * such as trust, the front application, refused keys or a menu that stays shut. Hooks set on the
 * bridge show which steps they replace. Received keys and pressed rows add up within a test, so
 * later checks count from what came before.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeBridgeFixture.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeControls.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudeDesktopResult;
using clients::ClaudeMenuOption;
using clients::ClaudeOpenNavigationSession;
using clients::claude::testing::ClaudeBridgeFixture;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeControls;
using clients::claude::testing::FakeClaudeFastMode;
using clients::claude::testing::FakeClaudeKey;
using domain::ClaudeApprovalDecision;
using platform::SimulatedElementRef;
using platform::simulatedElement;
using std::chrono::milliseconds;

constexpr std::uint64_t commandFlag = platform::eventFlags::command;
constexpr std::uint64_t commandShiftFlags = platform::eventFlags::command | platform::eventFlags::shift;
const FakeClaudeKey escapeStroke{53, 0};
// Has to agree with the shortcut that toggleFastMode posts: the model control's key with Command
// and Shift.
const FakeClaudeKey modelShortcut{34, commandShiftFlags};

class ClaudeActionsTest : public ::testing::Test, protected ClaudeBridgeFixture {
protected:
  ClaudeActionsTest() {
    desktop.setRecordLimit(std::nullopt);
    claude.launch();
    // The composer comes first because the controls are built on it.
    composer.emplace(claude, desktop, main);
    controls.emplace(claude, *composer, main);
    // The tests name this same id in ClaudeComposerTarget::session, so the target they pass is the
    // composer on show.
    composer->showTask("local_1");
  }

  // Gives an empty string when the title is missing or is not text, so a comparison fails instead
  // of crashing.
  static std::string titleOf(const SimulatedElementRef &element) {
    auto value = element->attributeValue("AXTitle");
    return value && value->text() ? *value->text() : std::string();
  }
  // Empty means success, so a test expects std::nullopt where the toggle should work.
  std::optional<ClaudeDesktopControlFailure> fastModeFailure(std::optional<bool> wanted = std::nullopt) {
    auto toggled = finish(bridge->toggleFastMode(wanted)).value;
    return toggled ? std::nullopt : toggled.error().kind();
  }

  // Optional because both are built in the constructor's body, after Claude was launched. The
  // controls are declared last and so are destroyed before the composer they refer to.
  std::optional<FakeClaudeComposer> composer;
  std::optional<FakeClaudeControls> controls;
};

// ---- Approval and submission -----------------------------------------------------

TEST_F(ClaudeActionsTest, ApprovalIsCommandReturnAndDeclineIsEscapeWithoutActivatingClaude) {
  // Puts another application in front, so that the check of the frontmost process below would
  // notice an activation.
  auto &other = otherApplicationInFront();
  controls->showRequest();
  ASSERT_TRUE(finish(bridge->respondToApproval(ClaudeApprovalDecision::approve)).value);
  controls->showRequest();
  ASSERT_TRUE(finish(bridge->respondToApproval(ClaudeApprovalDecision::decline)).value);
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{36, commandFlag}, escapeStroke}));
  EXPECT_EQ(controls->answers(), (std::vector<std::string>{"approve", "decline"}));
  EXPECT_EQ(desktop.frontmostApplication()->processIdentifier, other.processIdentifier());

  // The key poster hook gets the code, the event flags and the process.
  std::vector<std::tuple<std::uint16_t, std::uint64_t, pid_t>> hooked;
  bridge->approvalKeyPoster = [&hooked](std::uint16_t key, std::uint64_t flags, pid_t process) {
    hooked.emplace_back(key, flags, process);
    // True for the first call alone: the approval succeeds, and the decline that follows must turn
    // the refusal into actionFailed.
    return hooked.size() == 1;
  };
  ASSERT_TRUE(finish(bridge->respondToApproval(ClaudeApprovalDecision::approve)).value);
  EXPECT_EQ(finish(bridge->respondToApproval(ClaudeApprovalDecision::decline)).value.error().kind(),
            ClaudeDesktopControlFailure::actionFailed);
  const pid_t process = *claude.processIdentifier();
  // The flag is written as a number to pin the raw value that the hook is given; a decline passes
  // 0.
  EXPECT_EQ(hooked, (std::vector<std::tuple<std::uint16_t, std::uint64_t, pid_t>>{{36, 0x100000, process},
                                                                                    {53, 0, process}}));
  // Still the two keys from before the hook was set, so the hook took the place of the real post.
  EXPECT_EQ(claude.receivedKeys().size(), 2u);

  bridge->accessibilityTrusted = [] { return false; };
  EXPECT_EQ(finish(bridge->respondToApproval(ClaudeApprovalDecision::approve)).value.error().kind(),
            ClaudeDesktopControlFailure::accessibilityDenied);
  // Trust is restored first, so that the missing process is the one reason left to fail.
  bridge->accessibilityTrusted = [] { return true; };
  claude.quit();
  EXPECT_EQ(finish(bridge->respondToApproval(ClaudeApprovalDecision::approve)).value.error().kind(),
            ClaudeDesktopControlFailure::desktopMissing);
}

// Goes through the three ways to send: the posted key, the hook that replaces just the key, and
// the hook that replaces the whole command.
TEST_F(ClaudeActionsTest, SubmittingPostsReturnUnlessAHookTakesItsPlace) {
  auto sent = finish(bridge->submitComposer()).value;
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "Return sent to Claude");
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{36, 0}}));

  std::vector<std::pair<std::uint16_t, pid_t>> returns;
  bridge->composerReturnKeyPoster = [&returns](std::uint16_t key, pid_t process) {
    returns.emplace_back(key, process);
    // A refusal from the hook must end as actionFailed and must not fall back to a real key.
    return false;
  };
  EXPECT_EQ(finish(bridge->submitComposer()).value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_EQ(returns, (std::vector<std::pair<std::uint16_t, pid_t>>{{36, *claude.processIdentifier()}}));

  // The submitter replaces everything: no activation, no trust check, no key.
  auto &other = otherApplicationInFront();
  // With trust denied the normal path could not succeed, so the success below shows that the hook
  // ran ahead of that check.
  bridge->accessibilityTrusted = [] { return false; };
  int calls = 0;
  bridge->visibleComposerSubmitter =
      [&calls](std::optional<ClaudeComposerTarget> target) -> core::Task<ClaudeDesktopResult<std::string>> {
    ++calls;
    // submitComposer passes the hook no target.
    EXPECT_FALSE(target);
    co_return std::string("Sent by the hook");
  };
  auto hooked = finish(bridge->submitComposer()).value;
  ASSERT_TRUE(hooked);
  EXPECT_EQ(*hooked, "Sent by the hook");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(desktop.frontmostApplication()->processIdentifier, other.processIdentifier());
  // One key in all, from the very first submission: neither hook let another through.
  EXPECT_EQ(claude.receivedKeys().size(), 1u);
}

// Takes away trust, the front place and key delivery in turn, each with its own failure kind.
TEST_F(ClaudeActionsTest, TheFrontmostSubmitNeedsTrustAndClaudeInFront) {
  ASSERT_TRUE(finish(bridge->submitFrontmostComposer()).value);
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{36, 0}}));

  bridge->accessibilityTrusted = [] { return false; };
  EXPECT_EQ(finish(bridge->submitFrontmostComposer()).value.error().kind(),
            ClaudeDesktopControlFailure::accessibilityDenied);
  bridge->accessibilityTrusted = [] { return true; };
  otherApplicationInFront();
  EXPECT_EQ(finish(bridge->submitFrontmostComposer()).value.error().kind(),
            ClaudeDesktopControlFailure::composerUnavailable);
  EXPECT_EQ(claude.receivedKeys().size(), 1u) << "nothing is activated or posted";
  // Claude is put back in front, so that the refused key is what fails and not the front check.
  claude.bringToFront();
  claude.refuseKeyPosts();
  EXPECT_EQ(finish(bridge->submitFrontmostComposer()).value.error().kind(),
            ClaudeDesktopControlFailure::actionFailed);
}

// ---- New task and preparation ----------------------------------------------------

TEST_F(ClaudeActionsTest, TheNewTaskLinkWaitsForTheNewTasksComposer) {
  auto atOnce = finish(bridge->openNewTask());
  ASSERT_TRUE(atOnce.value);
  // The composer is inspected before any pause, so one that is there at once takes no time.
  EXPECT_EQ(atOnce.elapsed, milliseconds(0));
  EXPECT_EQ(claude.openedURLs(), (std::vector<std::string>{"claude://code/new"}));

  // Goes back to a session, since a new task's composer left on show would satisfy the first
  // check.
  composer->showTask("local_1");
  controls->setNewTaskDelay(milliseconds(450));
  auto late = finish(bridge->openNewTask());
  ASSERT_TRUE(late.value);
  // The checks fall every 100 ms, so a composer that appears at 450 ms is first seen at 500 ms.
  EXPECT_EQ(late.elapsed, milliseconds(500));

  composer->showTask("local_1");
  // With no delay set the new task's composer does not appear, and the wait runs to its limit.
  controls->setNewTaskDelay(std::nullopt);
  auto never = finish(bridge->openNewTask());
  EXPECT_EQ(never.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // Twenty pauses of 100 ms, the last of which ends in the failure.
  EXPECT_EQ(never.elapsed, milliseconds(20 * 100));

  // A refused link: the desktop's sentence why follows the kind's own.
  bridge->urlOpener = [](std::string_view url) -> platform::URLOpening {
    return core::Unexpected(platform::URLRefusal{"No application on this desktop opens " +
                                                 std::string(url.substr(0, url.find(':'))) + " URLs"});
  };
  auto refused = finish(bridge->openNewTask()).value.error();
  EXPECT_EQ(refused.kind(), ClaudeDesktopControlFailure::desktopMissing);
  EXPECT_EQ(refused.description(), "Claude Desktop is not installed: No application on this desktop opens claude URLs");
}

TEST_F(ClaudeActionsTest, PreparingTheComposerDropsTheOpenControlEvenWhenEscapeIsRefused) {
  // The session and the index are set by hand, with no real menu behind them, so that the test
  // sees the bridge drop its own state.
  bridge->openNavigationSession = ClaudeOpenNavigationSession::menu(
      "model", ClaudeComposerTarget::session("local_1"), "Model", std::nullopt, {});
  bridge->selectedNavigationOptionIndex = 0;
  // The Escape cannot arrive, yet the preparation has to go on and still succeed.
  claude.refuseKeyPosts();
  auto prepared = finish(bridge->prepareVisibleComposerTarget());
  ASSERT_TRUE(prepared.value);
  EXPECT_EQ(*prepared.value, ClaudeComposerTarget::session("local_1"));
  // The one pause is the settling time after the Escape, taken even though the key was refused.
  EXPECT_EQ(prepared.elapsed, milliseconds(50));
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);

  // The preparation has no trust check of its own: the inspection yields nothing, which is
  // reported as composerUnavailable and not as accessibilityDenied.
  bridge->accessibilityTrusted = [] { return false; };
  EXPECT_EQ(finish(bridge->prepareVisibleComposerTarget()).value.error().kind(),
            ClaudeDesktopControlFailure::composerUnavailable);

  // Answers with a new task while a session is on show and trust is still denied, so the result
  // can come from the hook alone.
  bridge->visibleComposerTargetPreparer = []() -> core::Task<ClaudeDesktopResult<ClaudeComposerTarget>> {
    co_return ClaudeComposerTarget::newTask();
  };
  EXPECT_EQ(*finish(bridge->prepareVisibleComposerTarget()).value, ClaudeComposerTarget::newTask());
}

// ---- Permission mode -----------------------------------------------------------------

TEST_F(ClaudeActionsTest, APermissionTitleIsMatchedInNormalFormOnly) {
  // Starts from another mode, so that the popup has to change before the choice can be confirmed.
  composer->permissionPopup()->title("Plan mode");
  // Differs from the row's title in case and in inner spaces, both of which the normal form evens
  // out.
  auto run = finish(bridge->setPermissionMode("ACCEPT  EDITS", ClaudeComposerTarget::session("local_1")));
  auto &chosen = run.value;
  ASSERT_TRUE(chosen) << chosen.error().description();
  EXPECT_EQ(run.elapsed, milliseconds(25)) << "confirmed by the first check";
  EXPECT_EQ(titleOf(composer->permissionPopup()), "Accept edits");
  EXPECT_EQ(controls->pressedRows(), (std::vector<std::string>{"Accept edits"}));
  EXPECT_FALSE(bridge->openNavigationSession);
  // The check that confirmed the mode left the window it had read in the cache.
  EXPECT_TRUE(bridge->cachedWindowContext && bridge->cachedWindowContext->controls);

  // Only contained in an option's title: no match, nothing pressed.
  EXPECT_EQ(finish(bridge->setPermissionMode("Plan", ClaudeComposerTarget::session("local_1"))).value.error().kind(),
            ClaudeDesktopControlFailure::actionFailed);
  // Still the one row from the first choice: "Plan" was refused before any press.
  EXPECT_EQ(controls->pressedRows().size(), 1u);
  EXPECT_FALSE(bridge->openNavigationSession);

  // A control that does not open keeps the failure kind of the opening step, where a missing
  // option gives actionFailed.
  controls->setOpens("permissions", false);
  EXPECT_EQ(
      finish(bridge->setPermissionMode("Plan mode", ClaudeComposerTarget::session("local_1"))).value.error().kind(),
      ClaudeDesktopControlFailure::composerNavigationUnavailable);
}

// Covers two ends of the confirming loop, running out of checks and being stopped between two of
// them. In both, the closer has to clear the open control.
TEST_F(ClaudeActionsTest, AModeNeverShownFailsAfterTenChecksAndACancelledChoiceLeavesNoControlOpen) {
  // The popup goes on showing its old mode after the press, so no check can confirm the new one.
  controls->setKeepsChoice("permissions", true);
  auto kept = finish(bridge->setPermissionMode("Plan mode", ClaudeComposerTarget::session("local_1")));
  EXPECT_EQ(kept.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // The Escape's pause, the first attempt that read the menu, nine pauses.
  EXPECT_EQ(kept.elapsed, milliseconds(25 + 9 * 50));
  EXPECT_EQ(controls->pressedRows(), (std::vector<std::string>{"Plan mode"}));
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);

  std::stop_source stop;
  std::optional<core::TaskResult<ClaudeDesktopResult<void>>> result;
  // Started by hand and not through finish, so that the test can look at the bridge and stop the
  // task halfway.
  core::start(
      main, bridge->setPermissionMode("Plan mode", ClaudeComposerTarget::session("local_1")),
      [&result](core::TaskResult<ClaudeDesktopResult<void>> outcome) { result = std::move(outcome); },
      stop.get_token());
  main.runUntilIdle();
  // The checks fall at 25, 75 and 125 ms, so at 100 ms the task is waiting between the second and
  // the third.
  main.advance(milliseconds(100));
  ASSERT_FALSE(result);
  EXPECT_TRUE(bridge->openNavigationSession) << "the choice is being checked";
  stop.request_stop();
  main.advance(milliseconds(100));
  ASSERT_TRUE(result);
  // The outer result is empty, which marks a task that was stopped, as opposed to one that ended
  // with a failure.
  EXPECT_FALSE(*result);
  // Cleared by the closer's destructor when the stopped coroutine's frame went.
  EXPECT_FALSE(bridge->openNavigationSession);
}

// ---- Fast mode ----------------------------------------------------------------------

TEST_F(ClaudeActionsTest, FastModePressesWhicheverItemTheMenuShows) {
  // No state is wanted, so each call flips the mode: first off to on, then on to off.
  EXPECT_EQ(fastModeFailure(), std::nullopt);
  EXPECT_TRUE(controls->isFastModeOn());
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{escapeStroke, modelShortcut})) << "no Escape after the press";
  EXPECT_EQ(fastModeFailure(), std::nullopt);
  EXPECT_FALSE(controls->isFastModeOn());
  EXPECT_EQ(controls->pressedRows(), (std::vector<std::string>{"Enable fast mode", "Disable fast mode"}));
}

TEST_F(ClaudeActionsTest, FastModeSkipsHiddenItemsFindsItemsInNormalFormAndPicksWhenItMust) {
  // The fake offers no Fast mode item of its own, so those added below are the only candidates.
  controls->setFastMode(FakeClaudeFastMode::absent, false);
  std::vector<std::string> performed;
  controls->onMenuOpened([&performed](const SimulatedElementRef &menu) {
    // Comes first and has the exact title, so it would be chosen if hidden items were not passed
    // over.
    menu->child(simulatedElement("AXMenuItem")->title("Disable fast mode")->hidden(true)->onAction(
        "AXPress", [&performed](platform::SimulatedElement &) {
          performed.push_back("hidden");
          return true;
        }));
    // Odd case and extra spaces reduce to "disable fast mode". The item offers AXPick without
    // AXPress, which forces the fallback.
    menu->child(simulatedElement("AXMenuItem")->title("  DISABLE   fast Mode")->onAction(
        "AXPick", [&performed](platform::SimulatedElement &) {
          performed.push_back("picked");
          return true;
        }));
  });
  EXPECT_EQ(fastModeFailure(), std::nullopt);
  EXPECT_EQ(performed, (std::vector<std::string>{"picked"}));

  // An item that can be neither pressed nor picked.
  controls->onMenuOpened([](const SimulatedElementRef &menu) {
    // The title and the state fit, but neither AXPress nor AXPick is listed, so the toggle has to
    // give up.
    menu->child(simulatedElement("AXMenuItem")->title("Enable fast mode")->actions({"AXShowMenu"}));
  });
  EXPECT_EQ(fastModeFailure(), ClaudeDesktopControlFailure::fastToggleUnavailable);
  // The menu was open when the toggle failed, so an Escape closes it.
  EXPECT_EQ(claude.receivedKeys().back(), escapeStroke);
}

// A disabled item gives fastModeRequiresUsageCredits if the menu carries the credits notice and
// fastToggleUnavailable if not.
TEST_F(ClaudeActionsTest, ADisabledFastModeItemFailsByItsNotice) {
  struct Case {
    FakeClaudeFastMode offer;
    // Hides the menu's last child, the notice, which must still be recognised.
    bool hideNotice;
    ClaudeDesktopControlFailure failure;
  };
  for (const Case &c : {Case{FakeClaudeFastMode::requiresCredits, false,
                             ClaudeDesktopControlFailure::fastModeRequiresUsageCredits},
                        Case{FakeClaudeFastMode::requiresCredits, true,
                             ClaudeDesktopControlFailure::fastModeRequiresUsageCredits},
                        Case{FakeClaudeFastMode::disabled, false, ClaudeDesktopControlFailure::fastToggleUnavailable}}) {
    SCOPED_TRACE(c.hideNotice);
    controls->setFastMode(c.offer, false);
    controls->onMenuOpened([hide = c.hideNotice](const SimulatedElementRef &menu) {
      if (hide)
        menu->childElements().back()->hidden(true);
    });
    // The key list runs on over all cases, so each case compares just the keys after this count.
    const std::size_t before = claude.receivedKeys().size();
    EXPECT_EQ(fastModeFailure(), c.failure);
    const std::vector<FakeClaudeKey> keys = claude.receivedKeys();
    // One Escape before the shortcut, and one after it to close the menu that held the disabled
    // item.
    EXPECT_EQ(std::vector<FakeClaudeKey>(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()),
              (std::vector<FakeClaudeKey>{escapeStroke, modelShortcut, escapeStroke}));
    EXPECT_TRUE(controls->pressedRows().empty());
  }
}

// The wanted state equals the current one in each case, so the menu is opened to read the state
// and closed again.
TEST_F(ClaudeActionsTest, AWantedStateAlreadyInForceClosesTheMenuWithoutAPress) {
  struct Case {
    FakeClaudeFastMode offer;
    bool on;
  };
  // In the last case the item is disabled, but off is wanted and already in force. The state is
  // compared before the item's AXEnabled, so this succeeds.
  for (const Case &c : {Case{FakeClaudeFastMode::offered, true}, Case{FakeClaudeFastMode::offered, false},
                        Case{FakeClaudeFastMode::requiresCredits, false}}) {
    SCOPED_TRACE(c.on);
    controls->setFastMode(c.offer, c.on);
    const std::size_t before = claude.receivedKeys().size();
    EXPECT_EQ(fastModeFailure(c.on), std::nullopt);
    EXPECT_EQ(controls->isFastModeOn(), c.on);
    EXPECT_TRUE(controls->pressedRows().empty());
    // Escape, the shortcut and the closing Escape.
    EXPECT_EQ(claude.receivedKeys().size() - before, 3u);
    EXPECT_EQ(claude.receivedKeys().back(), escapeStroke);
    EXPECT_FALSE(controls->openMenu());
  }
  // The other wanted state presses.
  controls->setFastMode(FakeClaudeFastMode::offered, false);
  // The mode is off and on is wanted, so the item reads "Enable fast mode" and is pressed.
  EXPECT_EQ(fastModeFailure(true), std::nullopt);
  EXPECT_TRUE(controls->isFastModeOn());
}

TEST_F(ClaudeActionsTest, FastModeFailsQuietlyWhenTheMenuDoesNotOpenAndTheHookReplacesIt) {
  // The shortcut is delivered but no menu opens, so the search finds no item to press.
  controls->setOpens("model", false);
  EXPECT_EQ(fastModeFailure(), ClaudeDesktopControlFailure::fastToggleUnavailable);
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{escapeStroke, modelShortcut})) << "no second Escape";

  // The refused first Escape is ignored; it is the refused shortcut that ends the toggle.
  claude.refuseKeyPosts();
  EXPECT_EQ(fastModeFailure(), ClaudeDesktopControlFailure::fastToggleUnavailable);
  claude.refuseKeyPosts(false);

  int calls = 0;
  bridge->fastModeToggler = [&calls]() -> core::Task<ClaudeDesktopResult<void>> {
    ++calls;
    co_return core::fail(ClaudeDesktopControlFailure::fastModeRequiresUsageCredits);
  };
  // The hook's own failure kind comes through unchanged, even though a wanted state was given.
  EXPECT_EQ(fastModeFailure(true), ClaudeDesktopControlFailure::fastModeRequiresUsageCredits);
  EXPECT_EQ(calls, 1);
  // The same two keys as after the first attempt: the refused posts and the hook added none.
  EXPECT_EQ(claude.receivedKeys().size(), 2u);
}

} // namespace
