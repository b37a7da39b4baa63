/*
 * Exercises the bridge's sidebar work against a simulated Claude Desktop: reading the order of the
 * task rows, hiding and showing the sidebar, stepping between tasks and picking a task by slot.
 * The fixture tests arrange rows or a composer on the fakes, run a bridge call, then check its
 * result together with the recorded searches, the keys the fake received or the time that passed.
 * Two clocks are at work: the manual wall clock drives the block after a failed discovery, while
 * the polling pauses pass on the main executor.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeBridgeFixture.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "core/Time.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopAccessibilityBridge;
using clients::ClaudeDesktopControlFailure;
using clients::claude::testing::ClaudeBridgeFixture;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeKey;
using clients::claude::testing::FakeClaudeSidebar;
using clients::claude::testing::FakeClaudeSidebarRow;
using platform::AccessibilityCall;
using std::chrono::milliseconds;
using Titles = std::vector<std::string>;

constexpr std::uint64_t sidebarCommandFlag = platform::eventFlags::command;
constexpr std::uint64_t controlFlag = platform::eventFlags::control;
constexpr std::uint64_t shiftFlag = platform::eventFlags::shift;

// The order in the constructor matters: Claude is launched before the fakes attach to it, and the
// sidebar is built from the composer, so the composer has to exist first. Both fakes are optionals
// because they can only be made once the launch is done.
class ClaudeSidebarTest : public ::testing::Test, protected ClaudeBridgeFixture {
protected:
  ClaudeSidebarTest() {
    // Tests below walk through the recorded accessibility calls one by one, so the record is kept
    // without a limit.
    desktop.setRecordLimit(std::nullopt);
    claude.launch();
    composer.emplace(claude, desktop, main);
    sidebar.emplace(claude, *composer, desktop, main);
    // Without this the ten-second block would follow real time, and clock.advance would have no
    // effect on it. A test that replaces the bridge has to set it again.
    bridge->wallClock = clock.wallClock();
  }

  // The rows come back synchronously; running the executor afterwards lets queued work, such as
  // search reports, finish before the test looks at it. Nullopt means that no order could be read,
  // which differs from an empty list.
  std::optional<Titles> read(const Titles &titles) {
    auto rows = bridge->sidebarRows(titles);
    main.runUntilIdle();
    return rows;
  }

  // Counts over the whole test, so a test that wants to show that no new search ran compares the
  // count before and after.
  std::size_t searchesRecorded() {
    main.runUntilIdle();
    return searchEvents.size();
  }

  core::ManualClock clock{core::dateFromSecondsSince1970(1'767'268'800.0)}; // 2026-01-01 12:00:00 UTC
  std::optional<FakeClaudeComposer> composer;
  std::optional<FakeClaudeSidebar> sidebar;
};

// ---- Reading the order ----------------------------------------------------

TEST(ClaudeSidebarTitles, ALabelNamesTheLongestTitleItEqualsOrEndsWith) {
  // The cases cover the matching rules in turn. Letter case and runs of spaces do not count, and
  // the longest fitting title wins, so "pinned fix the build" gives "fix the build" although it
  // also ends with "build". An ending must start at a word, which is why "rebuild" gives nothing.
  // Between titles that differ only in case the earlier one is returned, in its own spelling.
  struct Case {
    const char *label;
    Titles titles;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"pinned fix the build", {"build", "fix the build"}, "fix the build"},
      {"Fix  the BUILD", {"build", "fix the build"}, "fix the build"},
      {"rebuild", {"build"}, std::nullopt},
      {"build", {"Build", "build"}, "Build"},
      {"pinned  Write docs ", {"docs", "write docs"}, "write docs"},
      {"nothing here", {"build"}, std::nullopt},
      {"anything", {}, std::nullopt},
  };
  for (const auto &testCase : cases)
    EXPECT_EQ(ClaudeDesktopAccessibilityBridge::matchingSidebarTitle(testCase.label, testCase.titles),
              testCase.expected)
        << testCase.label;
}

// Tops of 100.4 and 100.0 lie less than a point apart and count as the same height, so Second
// stays ahead because the search met it first. Tops of 102 and 100 are two points apart, so there
// the upper row moves ahead of the one found before it.
TEST_F(ClaudeSidebarTest, RowsWithinAPointKeepTheirSearchOrderAndOthersSortByTop) {
  sidebar->setRows({FakeClaudeSidebar::row("Second", "b", 100.4), FakeClaudeSidebar::row("First", "a", 100.0)});
  EXPECT_EQ(read({"First", "Second"}), (Titles{"Second", "First"}));

  sidebar->setRows({FakeClaudeSidebar::row("Lower", "b", 102), FakeClaudeSidebar::row("Upper", "a", 100)});
  EXPECT_EQ(read({"Upper", "Lower"}), (Titles{"Upper", "Lower"}));
}

// A title without a usable row is dropped from the result instead of failing the read: "build" is
// missing because its own row is too narrow and the prefixed row already belongs to the longer
// title.
TEST_F(ClaudeSidebarTest, APrefixedLabelNamesTheLongerTitleAndNarrowOrForeignRowsAreLeftOut) {
  sidebar->setRows({FakeClaudeSidebar::row("pinned fix the build", "a", 100),
                    FakeClaudeSidebar::row("build", "b", 140, 100), // too narrow
                    FakeClaudeSidebar::row("Settings", "c", 180)});
  EXPECT_EQ(read({"build", "fix the build"}), (Titles{"fix the build"}));
  const auto &events = searchEvents;
  // The three rows are gathered by a single search, reported once, not by one search per title.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metrics.selectorID.rawValue(), "sidebar.rows");
  EXPECT_EQ(events[0].outcome, observability::ObservabilityOutcome::succeeded);
}

// The cache is tied to the set of titles, not to their order or spelling. Asking for "beta" and
// "ALPHA" after "Alpha" and "Beta" therefore runs no new search, yet the answer uses the spelling
// of the latest request.
TEST_F(ClaudeSidebarTest, ReorderedTitlesKeepTheCacheAndReadOnlyTheRows) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100), FakeClaudeSidebar::row("Beta", "b", 140)});
  ASSERT_EQ(read({"Alpha", "Beta"}), (Titles{"Alpha", "Beta"}));
  const std::size_t searches = searchesRecorded();
  std::set<std::uint64_t> rows;
  for (const auto &element : sidebar->rowElements())
    rows.insert(element->identity());

  // Drops the calls made by the discovery, so that the loop below sees just those of the second
  // read.
  desktop.clearAccessibilityCalls();
  EXPECT_EQ(read({"beta", "ALPHA"}), (Titles{"ALPHA", "beta"}));
  EXPECT_EQ(searchesRecorded(), searches);
  // Guards the loop below, which would pass without checking anything if no call had been
  // recorded.
  ASSERT_FALSE(desktop.accessibilityCalls().empty());
  for (const auto &call : desktop.accessibilityCalls())
    EXPECT_TRUE(call.element == 0 || rows.count(call.element) == 1) << "a read outside the cached rows";
}

// A discovery needs Claude in front. In the background the read gives up before it copies a single
// attribute, and this refusal does not start the ten-second block: the read after bringToFront
// succeeds although the wall clock has not moved.
TEST_F(ClaudeSidebarTest, NoDiscoveryRunsWhileAnotherApplicationIsInFront) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  otherApplicationInFront();
  desktop.clearAccessibilityCalls();
  EXPECT_EQ(read({"Alpha"}), std::nullopt);
  EXPECT_EQ(desktop.accessibilityCallCount(AccessibilityCall::Kind::copyAttributeValue), 0u);
  EXPECT_EQ(searchesRecorded(), 0u);

  // Once found, the cached rows give the order in the background too.
  claude.bringToFront();
  ASSERT_EQ(read({"Alpha"}), (Titles{"Alpha"}));
  otherApplicationInFront();
  EXPECT_EQ(read({"Alpha"}), (Titles{"Alpha"}));
}

// The block is measured on the wall clock and its end is inclusive: 9,999 ms after the failed
// discovery nothing is searched, and at exactly 10,000 ms the next search runs. Reads within the
// block return nullopt even though a matching row has appeared meanwhile.
TEST_F(ClaudeSidebarTest, ADiscoveryThatFindsNoRowBlocksTheNextForTenSeconds) {
  sidebar->setRows({FakeClaudeSidebar::row("Unrelated", "x", 100)});
  EXPECT_EQ(read({"Alpha"}), std::nullopt); // 12:00:00
  EXPECT_EQ(searchesRecorded(), 1u);

  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  clock.advance(std::chrono::milliseconds(9'999));
  EXPECT_EQ(read({"Alpha"}), std::nullopt);
  EXPECT_EQ(searchesRecorded(), 1u) << "no search before 12:00:10";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(read({"Alpha"}), (Titles{"Alpha"}));
  EXPECT_EQ(searchesRecorded(), 2u);
}

TEST_F(ClaudeSidebarTest, AStaleRowTriggersOneRediscovery) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100), FakeClaudeSidebar::row("Beta", "b", 140)});
  ASSERT_EQ(read({"Alpha", "Beta"}), (Titles{"Alpha", "Beta"}));
  // Taken before setRows replaces the rows, because this is the element the bridge still holds in
  // its cache.
  const auto stale = sidebar->rowElements().front();
  sidebar->setRows({FakeClaudeSidebar::row("Beta", "b", 100), FakeClaudeSidebar::row("Alpha", "a", 140)});
  stale->stopAnswering();
  // The cached element no longer answers, so the rows are searched again within the same read,
  // which already returns the new order. The count of two is the first discovery plus this one.
  EXPECT_EQ(read({"Alpha", "Beta"}), (Titles{"Beta", "Alpha"}));
  EXPECT_EQ(searchesRecorded(), 2u);
}

// An empty request is answered with an empty list, while missing trust or a missing process gives
// nullopt. None of the three gets as far as a search.
TEST_F(ClaudeSidebarTest, NoTitlesGiveAnEmptyListAndNoTrustOrProcessNothing) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  EXPECT_EQ(read({}), Titles{});
  desktop.setAccessibilityTrusted(false);
  EXPECT_EQ(read({"Alpha"}), std::nullopt);
  desktop.setAccessibilityTrusted(true);
  bridge->runningApplication = [] { return std::optional<pid_t>(); };
  EXPECT_EQ(read({"Alpha"}), std::nullopt);
  EXPECT_EQ(searchesRecorded(), 0u);
}

// The candidates are kept normalized and sorted: "  " becomes the empty string and comes before
// "alpha". The blank title matches no row here, but it remains part of the set that a later
// request is compared with.
TEST_F(ClaudeSidebarTest, ABlankTitleStaysAmongTheCandidates) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  ASSERT_EQ(read({"Alpha", "  "}), (Titles{"Alpha"}));
  EXPECT_EQ(bridge->cachedSidebarCandidates, (Titles{"", "alpha"}));
}

TEST_F(ClaudeSidebarTest, AHiddenSidebarGivesNothingAndAFailedRecordInTheJournal) {
  clients::testing::ScopedDiagnostics diagnostics(main, clients::testing::runDueFirst);
  // Built again while the diagnostics scope is in place, so the search report is read from the
  // journal instead of from searchEvents. The new bridge has none of the hooks set on the old one,
  // hence the wall clock once more.
  bridge = std::make_unique<ClaudeDesktopAccessibilityBridge>(desktop, desktop, desktop, main, pastes);
  bridge->wallClock = clock.wallClock();
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  sidebar->hide();
  EXPECT_EQ(read({"Alpha"}), std::nullopt);
  const auto events = diagnostics.events();
  // A search that finds nothing is still reported, once, with a failure code that names the
  // sidebar selector and the outcome.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, observability::ObservabilityOutcome::failed);
  ASSERT_TRUE(events[0].failureCode);
  EXPECT_EQ(events[0].failureCode->rawValue(), "accessibility.search.sidebar.noMatch");
}

// ---- Commands -------------------------------------------------------------

TEST_F(ClaudeSidebarTest, TheToggleHidesAndShowsTheSidebarAfterAnEscape) {
  // The fake starts with its sidebar shown, so the first toggle hides it. The message names the
  // state reached, not the action asked for.
  auto hidden = finish(bridge->runSidebarToggle());
  ASSERT_TRUE(hidden.value) << hidden.value.error().description();
  EXPECT_EQ(*hidden.value, "Sidebar hidden");
  EXPECT_FALSE(sidebar->isShown());
  auto shown = finish(bridge->runSidebarToggle());
  ASSERT_TRUE(shown.value);
  EXPECT_EQ(*shown.value, "Sidebar shown");
  EXPECT_TRUE(sidebar->isShown());
  // One Escape without modifiers for each toggle, and no other key: the sidebar itself is switched
  // by pressing its button.
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{53, 0}, {53, 0}}));
}

// The Escape goes out before the button is tried, so it is received even though the command then
// fails. Zero elapsed time shows that the wait for a changed sidebar is entered only after a
// successful press.
TEST_F(ClaudeSidebarTest, TheToggleFailsAfterItsEscapeWithoutWaitingWhenNoLabelCanBePressed) {
  sidebar->makeToggleUnpressable();
  auto failed = finish(bridge->runSidebarToggle());
  ASSERT_FALSE(failed.value);
  EXPECT_EQ(failed.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_EQ(failed.elapsed, core::Nanoseconds{0});
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{53, 0}}));

  // Missing trust and a missing application each have their own failure kind, distinct from a
  // button that cannot be pressed.
  desktop.setAccessibilityTrusted(false);
  EXPECT_EQ(finish(bridge->runSidebarToggle()).value.error().kind(), ClaudeDesktopControlFailure::accessibilityDenied);
  desktop.setAccessibilityTrusted(true);
  claude.quit();
  EXPECT_EQ(finish(bridge->runSidebarToggle()).value.error().kind(), ClaudeDesktopControlFailure::desktopMissing);
}

// The text of a launch failure reaches the caller unchanged. The single Escape in the record comes
// from the first, successful toggle.
TEST_F(ClaudeSidebarTest, TheSidebarCommandBringsClaudeForwardFirstAndStopsWhenItCannot) {
  auto hidden = finish(bridge->toggleSidebar());
  ASSERT_TRUE(hidden.value) << hidden.value.error().description();
  EXPECT_EQ(*hidden.value, "Sidebar hidden");

  claude.quit();
  claude.failNextLaunch("The application could not be launched");
  auto failed = finish(bridge->toggleSidebar());
  ASSERT_FALSE(failed.value);
  EXPECT_EQ(failed.value.error().description(), "The application could not be launched");
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{53, 0}})) << "no key after a failed activation";
}

// Labels are tried in the order given, and an empty list presses nothing. Once the sidebar is
// hidden its button no longer answers to "collapse sidebar", so callers have to offer the label
// for either state.
TEST_F(ClaudeSidebarTest, PressingTriesTheNextLabelOnlyWhenTheFirstCannotBePressed) {
  EXPECT_FALSE(bridge->pressFirstLabelledControl({}));
  EXPECT_TRUE(bridge->labelledButtonExists("Collapse  Sidebar"));
  EXPECT_TRUE(bridge->pressFirstLabelledControl({"no such control", "collapse sidebar"}));
  EXPECT_FALSE(sidebar->isShown());
  EXPECT_FALSE(bridge->labelledButtonExists("collapse sidebar"));
  sidebar->makeToggleUnpressable();
  EXPECT_FALSE(bridge->pressFirstLabelledControl({"open sidebar"}));
}

TEST_F(ClaudeSidebarTest, NavigationPostsControlTabAndWaitsForAnotherTask) {
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100), FakeClaudeSidebar::row("Beta", "b", 140)});
  composer->showTask("b");
  // The switch comes after 120 ms and the screen is checked every 50 ms from zero on, so it is
  // missed at 0, 50 and 100 ms and seen at 150 ms.
  sidebar->switchAfter(milliseconds(120));
  auto next = finish(bridge->navigateTask(true));
  ASSERT_TRUE(next.value);
  EXPECT_EQ(*next.value, "Next Claude task");
  EXPECT_EQ(next.elapsed, milliseconds(150));
  auto previous = finish(bridge->navigateTask(false));
  ASSERT_TRUE(previous.value);
  EXPECT_EQ(*previous.value, "Previous Claude task");
  EXPECT_EQ(claude.receivedKeys(),
            (std::vector<FakeClaudeKey>{{48, controlFlag}, {48, controlFlag | shiftFlag}}));

  // Nothing changes on screen: 20 checks, then a failure.
  sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100)});
  composer->showTask("a");
  auto unchanged = finish(bridge->navigateTask(true));
  ASSERT_FALSE(unchanged.value);
  EXPECT_EQ(unchanged.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // The first check comes at once and no pause follows the last, so 20 checks take 19 pauses, or
  // 950 ms.
  EXPECT_EQ(unchanged.elapsed, milliseconds(19 * 50));
}

// The provider's first answer is the task noted before the key is posted, its second the first
// check afterwards. With nothing noted before, a visible composer already counts as a change, so
// no pause is needed.
TEST_F(ClaudeSidebarTest, NavigationWithNoComposerBeforeSucceedsAtTheFirstInspection) {
  int inspections = 0;
  bridge->visibleComposerTargetProvider = [&inspections]() -> std::optional<ClaudeComposerTarget> {
    if (inspections++ == 0)
      return std::nullopt;
    return ClaudeComposerTarget::session("a");
  };
  auto moved = finish(bridge->navigateTask(true));
  ASSERT_TRUE(moved.value);
  EXPECT_EQ(moved.elapsed, core::Nanoseconds{0});
}

// A slot out of range is refused before anything visible happens: the other application stays in
// front and no key is posted.
TEST_F(ClaudeSidebarTest, SlotsOutsideZeroToFiveAreRefusedBeforeActivation) {
  otherApplicationInFront();
  for (std::int64_t slot : {6, -1}) {
    auto refused = finish(bridge->selectSessionSlot(slot, std::nullopt));
    ASSERT_FALSE(refused.value);
    EXPECT_EQ(refused.value.error().kind(), ClaudeDesktopControlFailure::sessionUnavailable) << slot;
  }
  EXPECT_NE(desktop.frontmostApplication()->bundleIdentifier, std::string(claude.bundleIdentifier));
  EXPECT_TRUE(claude.receivedKeys().empty());
  desktop.setAccessibilityTrusted(false);
  // Slot 0 is in range, so this failure comes from the missing trust and not from the slot.
  EXPECT_EQ(finish(bridge->selectSessionSlot(0, std::nullopt)).value.error().kind(),
            ClaudeDesktopControlFailure::accessibilityDenied);
}

TEST_F(ClaudeSidebarTest, ASlotPostsCommandAndItsDigitAndWaitsForTwoMatchesInARow) {
  std::vector<FakeClaudeSidebarRow> rows;
  for (int index = 0; index < 6; ++index)
    rows.push_back(FakeClaudeSidebar::row("Task " + std::to_string(index), "s" + std::to_string(index),
                                          100 + 40 * index));
  sidebar->setRows(rows);
  for (std::int64_t slot = 0; slot < 6; ++slot)
    ASSERT_TRUE(finish(bridge->selectSessionSlot(slot, std::nullopt)).value);
  std::vector<FakeClaudeKey> expected;
  // Listed by slot from 0 to 5. The codes do not simply count up: slot 4 has 23 and slot 5 has 22.
  for (std::uint16_t code : {18, 19, 20, 21, 23, 22})
    expected.push_back({code, sidebarCommandFlag});
  EXPECT_EQ(claude.receivedKeys(), expected);

  // Here a pause comes before each check, so the two matches fall at 50 and 100 ms.
  auto waited = finish(bridge->selectSessionSlot(2, std::string("s2")));
  ASSERT_TRUE(waited.value);
  EXPECT_EQ(waited.elapsed, milliseconds(100));

  // Shown at the first check, another task at the second: the run starts
  // again and ends at the fourth.
  sidebar->flickerOnSwitch("s5", milliseconds(75), milliseconds(50));
  // The other task shows from 75 to 125 ms, which covers the check at 100 ms alone. The match at
  // 50 ms is thus lost, and those at 150 and 200 ms make the pair.
  auto flickered = finish(bridge->selectSessionSlot(3, std::string("s3")));
  ASSERT_TRUE(flickered.value);
  EXPECT_EQ(flickered.elapsed, milliseconds(200));

  // Slot 4 leads to s4, so s0 never appears, and the wait gives up after 12 checks of 50 ms each,
  // 600 ms in all.
  auto never = finish(bridge->selectSessionSlot(4, std::string("s0")));
  ASSERT_FALSE(never.value);
  EXPECT_EQ(never.value.error().kind(), ClaudeDesktopControlFailure::sessionUnavailable);
  EXPECT_EQ(never.elapsed, milliseconds(12 * 50));
}

// The stop arrives during the pause between the checks at 100 and 150 ms. It ends the task itself
// with a cancelled error, so it shows in the outer TaskResult and not as one of the bridge's own
// failures.
TEST_F(ClaudeSidebarTest, ACancelledWaitEndsWithTheCancellation) {
  composer->showTask("a");
  std::stop_source stop;
  std::optional<core::TaskResult<clients::ClaudeDesktopResult<void>>> ended;
  core::start(
      main, bridge->waitForVisibleSession("b"),
      [&ended](core::TaskResult<clients::ClaudeDesktopResult<void>> result) { ended = std::move(result); },
      stop.get_token());
  main.runUntilIdle();
  main.advance(milliseconds(120));
  EXPECT_FALSE(ended);
  stop.request_stop();
  main.runUntilIdle();
  main.advance(milliseconds(50));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind, core::TaskFailure::cancelled);
}

// With an invoker set, the range of slots is not enforced: 9 is passed on as it is. The wait for
// two matches in a row stays in force and takes its usual 100 ms.
TEST_F(ClaudeSidebarTest, TheSlotInvokerReplacesTheKeys) {
  std::vector<std::int64_t> invoked;
  bridge->sessionSlotInvoker = [&invoked](std::int64_t slot) -> core::Task<clients::ClaudeDesktopResult<void>> {
    invoked.push_back(slot);
    // The inner lambda captures nothing, so its task can outlive the temporary closure that
    // created it.
    return []() -> core::Task<clients::ClaudeDesktopResult<void>> { co_return clients::ClaudeDesktopResult<void>{}; }();
  };
  bridge->visibleComposerTargetProvider = [] { return std::optional(ClaudeComposerTarget::session("x")); };
  auto done = finish(bridge->selectSessionSlot(9, std::string("x")));
  ASSERT_TRUE(done.value);
  EXPECT_EQ(invoked, (std::vector<std::int64_t>{9}));
  EXPECT_TRUE(claude.receivedKeys().empty());
  EXPECT_EQ(done.elapsed, milliseconds(100));
}

} // namespace
