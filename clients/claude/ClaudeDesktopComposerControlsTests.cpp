/*
 * Exercises how the bridge opens, navigates, confirms and cancels the composer's model, effort and
 * permission controls, with a simulated desktop and a fake Claude in place of the real ones.
 * Requests run to completion through finish, which also reports the simulated time they took, so
 * pauses and retry counts can be checked exactly. State carries over between calls in the bridge:
 * an open navigation session, the highlighted option, the last target and a cached window context.
 * A second activation of an open control therefore confirms it instead of opening it, and many
 * tests depend on that order of calls.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeBridgeFixture.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeControls.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudeMenuOption;
using clients::ClaudeOpenNavigationSession;
using clients::claude::testing::ClaudeBridgeFixture;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeControls;
using clients::claude::testing::FakeClaudeFastMode;
using clients::claude::testing::FakeClaudeKey;
using clients::claude::testing::FakeClaudeMenuRow;
using platform::AccessibilityCall;
using platform::SimulatedElementRef;
using platform::simulatedElement;
using std::chrono::milliseconds;

constexpr std::uint64_t shortcutFlags = platform::eventFlags::command | platform::eventFlags::shift;
// Key presses are compared as a key code with its flags, so Escape must carry zero flags here. The
// key lists below show that opening a control posts Escape first and the control's shortcut after
// it.
const FakeClaudeKey escapeKey{53, 0};

// Sets the title and leaves the rest at neutral values. Tests that need notes, a value, an enabled
// state or a hidden row change that field on the returned copy.
FakeClaudeMenuRow menuRow(std::string title) { return FakeClaudeMenuRow{std::move(title), {}, {}, false, {}}; }

std::vector<std::string> optionTitles(const std::vector<ClaudeMenuOption> &options) {
  std::vector<std::string> result;
  for (const auto &option : options)
    result.push_back(option.title);
  return result;
}

// Runs parallel to optionTitles: index i here is the mark of title i there, so a test compares
// both lists to pin down which row is selected.
std::vector<bool> optionSelections(const std::vector<ClaudeMenuOption> &options) {
  std::vector<bool> result;
  for (const auto &option : options)
    result.push_back(option.isSelected);
  return result;
}

// Starts each test with Claude running and the task local_1 on screen, which is the target that
// open() asks for. A test that shows another task makes open() and the screen disagree.
class ClaudeControlsTest : public ::testing::Test, protected ClaudeBridgeFixture {
protected:
  ClaudeControlsTest() {
    // Some tests count Accessibility calls over their whole run, so the recording must not be cut
    // off at a limit.
    desktop.setRecordLimit(std::nullopt);
    claude.launch();
    composer.emplace(claude, desktop, main);
    // The fake controls are built from the fake composer, so the composer has to be emplaced
    // first.
    controls.emplace(claude, *composer, main);
    composer->showTask("local_1");
  }

  // Drops the elapsed time. Tests that check pauses call finish on the bridge directly and read
  // elapsed themselves.
  clients::ClaudeDesktopResult<ClaudeOpenNavigationSession> open(const std::string &targetID) {
    return finish(bridge->openComposerControl(targetID, ClaudeComposerTarget::session("local_1"))).value;
  }
  clients::ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot> navigate(std::int64_t delta) {
    return finish(bridge->navigateComposer(delta)).value;
  }
  // The same request plays three parts, depending on the title and on whether the control is open:
  // without a title it opens a closed control, on an open control it confirms, and with a title on
  // a closed control it opens, chooses and closes in one go.
  clients::ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>
  activate(const std::string &targetID, std::optional<std::string> title = std::nullopt) {
    return finish(bridge->activateComposerControl(targetID, std::move(title))).value;
  }

  // A missing title, or one that isn't text, reads as an empty string, so a wrong element shows up
  // as a failed comparison and not as a null dereference.
  static std::string titleOf(const SimulatedElementRef &element) {
    auto value = element->attributeValue("AXTitle");
    return value && value->text() ? *value->text() : std::string();
  }

  // Counts over the whole recording, not since the last check, so expected numbers add up within a
  // test: 3 decrements followed by 32 more are checked as 35.
  std::size_t performed(std::string_view action) const {
    return static_cast<std::size_t>(std::count_if(
        desktop.accessibilityCalls().begin(), desktop.accessibilityCalls().end(), [action](const AccessibilityCall &c) {
          return c.kind == AccessibilityCall::Kind::performAction && !c.names.empty() && c.names[0] == action;
        }));
  }

  // Declared before controls, which is built from it; members are destroyed in reverse order, so
  // the controls go first.
  std::optional<FakeClaudeComposer> composer;
  std::optional<FakeClaudeControls> controls;
};

// ---- Control menus -----------------------------------------------------------

TEST_F(ClaudeControlsTest, PermissionRowsWithoutAModeAreDroppedAndTheCurrentModeIsSelected) {
  // "Learn more" names no permission mode, so three of the four rows are left as options.
  controls->setRows("permissions",
                    {menuRow("Ask permissions"), menuRow("Accept edits"), menuRow("Plan mode"), menuRow("Learn more")});
  // Focused, the open menu is the root and only its own mark selects; not
  // focused, the main pane is the root and the popup found there marks too.
  for (bool focused : {true, false}) {
    SCOPED_TRACE(focused);
    controls->setFocusesMenu(focused);
    // Taking the value off each row leaves no mark in the menu itself. "Accept edits" can then be
    // selected only through the title of the permission popup.
    if (!focused)
      controls->onMenuOpened([](const SimulatedElementRef &menu) {
        for (const auto &item : menu->childElements())
          item->removeAttribute("AXValue");
      });
    auto session = open("permissions");
    ASSERT_TRUE(session) << session.error().description();
    EXPECT_EQ(session->targetID(), "permissions");
    EXPECT_EQ(session->controlTitle(), "Permissions");
    EXPECT_EQ(session->composerTarget(), ClaudeComposerTarget::session("local_1"));
    EXPECT_EQ(session->control(), std::optional(composer->permissionPopup()->reference()));
    EXPECT_FALSE(session->slider());
    EXPECT_EQ(optionTitles(session->options()), (std::vector<std::string>{"Ask permissions", "Accept edits", "Plan mode"}));
    EXPECT_EQ(optionSelections(session->options()), (std::vector<bool>{false, true, false}));
  }
  // Both passes of the loop post Escape and then the shortcut, which makes four keys in this
  // order.
  const FakeClaudeKey shortcut{46, shortcutFlags};
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{escapeKey, shortcut, escapeKey, shortcut}));
}

// The popup text "Model 4.5 · Fast" begins with both "Model 4" and "Model 4.5". Taking the first
// option that is a prefix would mark "Model 4", so the longer match has to win. The menu is left
// unfocused so that the popup's text takes part in the selection.
TEST_F(ClaudeControlsTest, AModelShownWithASuffixSelectsItsOwnOptionNotAShorterOne) {
  composer->modelPopup()->title("Model 4.5 \u00B7 Fast");
  controls->setRows("model", {menuRow("Model 4"), menuRow("Model 4.5")});
  controls->setFocusesMenu(false);
  auto session = open("model");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->controlTitle(), "Model");
  EXPECT_EQ(session->control(), std::optional(composer->modelPopup()->reference()));
  EXPECT_EQ(optionTitles(session->options()), (std::vector<std::string>{"Model 4", "Model 4.5"}));
  EXPECT_EQ(optionSelections(session->options()), (std::vector<bool>{false, true}));
}

TEST_F(ClaudeControlsTest, HeadingsCreditRowsDisabledRowsAndRepeatedTitlesAreNoOptions) {
  FakeClaudeMenuRow credits = menuRow("Model Max");
  credits.notes = {"Requires usage credits"};
  FakeClaudeMenuRow settings = menuRow("Model Labs");
  settings.notes = {"Enable in Claude Code settings"};
  FakeClaudeMenuRow disabled = menuRow("Model Old");
  disabled.enabled = false;
  FakeClaudeMenuRow enabled = menuRow("Model New");
  enabled.enabled = true;
  FakeClaudeMenuRow yes = menuRow("Model Yes");
  // The text "yes" counts as a mark, just as the current model's own mark does. "Model Yes" and
  // "Model 4.5" therefore both come out selected: the option list doesn't enforce a single
  // selection.
  yes.value = platform::AccessibilityValue("yes");
  FakeClaudeMenuRow hidden = menuRow("Model Hidden");
  hidden.hidden = true;
  controls->setRows("model", {menuRow("Models"), menuRow("More models"), menuRow("Mode"), menuRow("Fast mode"), menuRow("Disable fast mode"),
                              credits, settings, disabled, menuRow("Model Bare"), enabled, yes, hidden, menuRow("Model 4.5"),
                              menuRow("model  4.5")});
  controls->setFastMode(FakeClaudeFastMode::offered, false);
  // A row without "AXEnabled" stays.
  controls->onMenuOpened([](const SimulatedElementRef &menu) {
    for (const auto &item : menu->childElements())
      if (titleOf(item) == "Model Bare")
        item->removeAttribute("AXEnabled");
  });
  auto session = open("model");
  ASSERT_TRUE(session);
  EXPECT_EQ(optionTitles(session->options()), (std::vector<std::string>{"Model Bare", "Model New", "Model Yes", "Model 4.5"}));
  EXPECT_EQ(optionSelections(session->options()), (std::vector<bool>{false, false, true, true}));
  // Row 12 is "Model 4.5" and row 13 is "model  4.5". They are equal once case and repeated spaces
  // are ignored, and the option must point to the element that came first, since that is the one a
  // later choice acts on.
  EXPECT_EQ(session->options()[3].element, controls->openMenu()->childElements()[12]->reference())
      << "the first of two titles equal in normal form";
}

TEST_F(ClaudeControlsTest, AGroupBeforeItsRowsClaimsTheTitleOfItsFirstText) {
  // The search is breadth first: the group comes before the rows inside it,
  // takes the first static text's title, and the row with that title is
  // then a repeat.
  SimulatedElementRef group;
  controls->onMenuOpened([&group](const SimulatedElementRef &menu) {
    group = simulatedElement("AXGroup");
    // Walks a copy of the children, so that removing a row from the menu can't disturb the
    // iteration. The rows keep their order inside the group.
    for (const auto &item : std::vector<SimulatedElementRef>(menu->childElements())) {
      menu->removeChild(item);
      group->child(item);
    }
    menu->child(group);
  });
  auto session = open("model");
  ASSERT_TRUE(session);
  EXPECT_EQ(optionTitles(session->options()), (std::vector<std::string>{"Model 4.5", "Model 4.1"}));
  EXPECT_EQ(session->options()[0].element, group->reference());
  // The option is the group and takes its mark from there. The row that stands for the current
  // model was dropped as a repeat, and its selection went with it.
  EXPECT_FALSE(session->options()[0].isSelected);
}

TEST_F(ClaudeControlsTest, NavigationTargetsListThePopupsAndFailWithoutThem) {
  auto targets = bridge->composerNavigationTargets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].id, "model");
  EXPECT_EQ((*targets)[0].title, "Model 4.5");
  EXPECT_EQ((*targets)[1].id, "reasoning");
  EXPECT_EQ((*targets)[1].title, "Effort: High");
  EXPECT_EQ((*targets)[2].id, "permissions");
  EXPECT_EQ((*targets)[2].element, composer->permissionPopup()->reference());
  // Listing the targets also stores the window context together with the popups it located, which
  // is why the changes below are each followed by a reset.
  EXPECT_TRUE(bridge->cachedWindowContext && bridge->cachedWindowContext->controls);

  composer->controls()->removeChild(composer->permissionPopup());
  composer->modelPopup()->title("  Model 4.1 ");
  // Located popups are reused from the cached context. Without this reset the removed permission
  // popup could still be listed.
  bridge->cachedWindowContext.reset();
  targets = bridge->composerNavigationTargets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].title, "Model 4.1");
  EXPECT_EQ((*targets)[1].id, "reasoning");

  // The effort popup anchors the identification of the others. Without it the model popup, though
  // still present, can't be identified either, and the result is a failure and not a list of one.
  composer->controls()->removeChild(composer->effortPopup());
  bridge->cachedWindowContext.reset();
  EXPECT_EQ(bridge->composerNavigationTargets().error().kind(), ClaudeDesktopControlFailure::composerUnavailable);
  // The composer can't be found at this point either, yet the answer is accessibilityDenied: trust
  // is checked before the search.
  bridge->accessibilityTrusted = [] { return false; };
  EXPECT_EQ(bridge->composerNavigationTargets().error().kind(), ClaudeDesktopControlFailure::accessibilityDenied);
  bridge->accessibilityTrusted = [] { return true; };
  claude.quit();
  EXPECT_EQ(bridge->composerNavigationTargets().error().kind(), ClaudeDesktopControlFailure::composerUnavailable);
}

// Compares for equality after normalising, not by prefix. "Effort:  Extra  High " loses its
// prefix, its extra spaces and its case and equals "extra high", while "High" doesn't match it.
// Permissions compare by the mode they name, so "Plan" on the popup answers to "Plan mode". An
// unknown target such as "speed" is never applied.
TEST_F(ClaudeControlsTest, TheSelectionCheckComparesModesTextsAndTheEffortWithoutItsPrefix) {
  composer->permissionPopup()->title("Plan");
  composer->modelPopup()->title("Model  4.5");
  composer->effortPopup()->title("Effort:  Extra  High ");
  struct Case {
    const char *target;
    const char *title;
    bool applied;
  };
  for (const Case &c : {Case{"permissions", "Plan mode", true}, Case{"permissions", "Accept edits", false},
                        Case{"model", "model 4.5", true}, Case{"model", "Model 4", false},
                        Case{"reasoning", "extra high", true}, Case{"reasoning", "High", false},
                        Case{"speed", "Model 4.5", false}}) {
    SCOPED_TRACE(std::string(c.target) + " " + c.title);
    EXPECT_EQ(bridge->isComposerSelectionApplied(c.target, c.title), c.applied);
  }
  // Two missing modes are equal.
  composer->controls()->removeChild(composer->permissionPopup());
  bridge->cachedWindowContext.reset();
  EXPECT_TRUE(bridge->isComposerSelectionApplied("permissions", "Whatever"));
  // "Plan" names a mode while the missing popup gives none, so the two differ. "Whatever" names
  // none and matches the absence.
  EXPECT_FALSE(bridge->isComposerSelectionApplied("permissions", "Plan"));
}

TEST_F(ClaudeControlsTest, AnUnknownControlPostsNoShortcutAndAMenuThatNeverOpensFailsAfterTwentyAttempts) {
  auto unknown = finish(bridge->openComposerControl("speed", ClaudeComposerTarget::newTask()));
  EXPECT_EQ(unknown.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // The 25 ms are the pause after Escape. The unknown name is turned down after that, before a
  // shortcut is posted or a menu is looked for.
  EXPECT_EQ(unknown.elapsed, milliseconds(25));
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{escapeKey}));

  controls->setOpens("model", false);
  auto never = finish(bridge->openComposerControl("model", ClaudeComposerTarget::newTask()));
  EXPECT_EQ(never.value.error().kind(), ClaudeDesktopControlFailure::composerNavigationUnavailable);
  // One pause of 25 ms after Escape and twenty attempts of 25 ms each, 525 ms in all.
  EXPECT_EQ(never.elapsed, milliseconds(25 + 20 * 25));
  // The list covers both requests: the first Escape belongs to the unknown control, the second
  // Escape and the single shortcut to the model menu.
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{escapeKey, escapeKey, FakeClaudeKey{34, shortcutFlags}}))
      << "the shortcut is not repeated between attempts";

  claude.quit();
  EXPECT_EQ(open("model").error().kind(), ClaudeDesktopControlFailure::composerNavigationUnavailable);
}

TEST_F(ClaudeControlsTest, TheEffortControlOpensAsTheSliderEvenBesideThePopups) {
  // The popups stay in the composer, so this shows that the slider takes precedence. A slider
  // session has neither a control nor options; its title is read from the slider, where index 1 of
  // the three steps is "Medium".
  controls->useEffortSlider({"Low", "Medium", "High"}, 1);
  auto session = open("reasoning");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->controlTitle(), "Effort");
  EXPECT_EQ(session->slider(), std::optional(controls->slider()->reference()));
  EXPECT_FALSE(session->control());
  EXPECT_TRUE(session->options().empty());
  EXPECT_EQ(bridge->navigationSnapshot(*session, std::nullopt).title, "Effort: Medium");
}

TEST_F(ClaudeControlsTest, OneAttemptOnA128RowMenuCostsABoundedNumberOfReads) {
  std::vector<FakeClaudeMenuRow> rows;
  for (int index = 0; index < 128; ++index)
    rows.push_back(menuRow("Model " + std::to_string(index)));
  controls->setRows("model", rows);
  controls->setFastMode(FakeClaudeFastMode::absent, false);
  bridge->windowContext();
  // Keeps the calls made during the setup out of the totals, so they cover the opening alone.
  desktop.clearAccessibilityCalls();
  auto opened = finish(bridge->openComposerControl("model", ClaudeComposerTarget::session("local_1")));
  ASSERT_TRUE(opened.value);
  // Just the pause after Escape has passed, so no retry was needed and the call count below
  // belongs to a single attempt.
  EXPECT_EQ(opened.elapsed, milliseconds(25)) << "the first attempt read the menu";
  EXPECT_EQ(controls->opened("model"), 1);
  const std::size_t total = desktop.accessibilityCalls().size();
  const std::size_t reads = desktop.accessibilityCallCount(AccessibilityCall::Kind::copyAttributeValue) +
                            desktop.accessibilityCallCount(AccessibilityCall::Kind::copyMultipleAttributeValues);
  std::cout << "openComposerControl on a 128-row menu: " << opened.value->options().size() << " options, " << total
            << " Accessibility calls, " << reads << " attribute reads\n";
  RecordProperty("accessibilityCalls", static_cast<int>(total));
  // Each container's descendants stop at 127 elements: the menu's 128 rows
  // with their texts are more than one reading holds.
  EXPECT_FALSE(opened.value->options().empty());
  EXPECT_LT(total, 200000u);
}

// ---- Navigation -----------------------------------------------------------------

TEST_F(ClaudeControlsTest, TheHighlightWrapsAndStartsAtTheCheckedOption) {
  controls->setRows("model", {menuRow("Model A"), menuRow("Model B"), menuRow("Model C"), menuRow("Model D")});
  composer->modelPopup()->title("Model A");
  auto opened = activate("model");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->isMenuOpen);
  EXPECT_EQ(opened->title, "Model A");
  EXPECT_EQ(opened->selectedOptionIndex, std::optional<std::int64_t>(0));
  EXPECT_EQ(bridge->selectedNavigationTargetID, "model");
  struct Step {
    std::int64_t delta;
    std::int64_t index;
  };
  // Starting at 0 of four options, -1 wraps to 3, and 3 + 9 = 12 gives 0. The two extremes leave 0
  // in place, which fits a limit of 32 steps, a multiple of four; the unlimited maximum would
  // leave a remainder of 3. Then 0 - 5 wraps to 3. Each step starts from the index the previous
  // one left.
  for (const Step &step : {Step{-1, 3}, Step{9, 0}, Step{std::numeric_limits<std::int64_t>::min(), 0},
                           Step{std::numeric_limits<std::int64_t>::max(), 0}, Step{-5, 3}}) {
    SCOPED_TRACE(step.delta);
    auto moved = navigate(step.delta);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->selectedOptionIndex, std::optional(step.index));
    EXPECT_EQ(moved->optionTitles.size(), 4u);
    EXPECT_EQ(bridge->selectedNavigationOptionIndex, std::optional(step.index));
  }
  // A delta of zero is refused as a failure, not treated as a move that goes nowhere.
  EXPECT_EQ(navigate(0).error().kind(), ClaudeDesktopControlFailure::composerNavigationUnavailable);
  EXPECT_EQ(controls->pressedRows().size(), 0u) << "only the highlight moves";

  composer->modelPopup()->title("Model C");
  // Opening another control in between is needed: a second activation of the open model menu would
  // confirm it. After the switch the model menu opens afresh and the highlight starts at "Model
  // C", index 2, so one step reaches index 3.
  ASSERT_TRUE(activate("permissions"));
  ASSERT_TRUE(activate("model"));
  auto fromChecked = navigate(1);
  ASSERT_TRUE(fromChecked);
  EXPECT_EQ(fromChecked->selectedOptionIndex, std::optional<std::int64_t>(3));
  EXPECT_EQ(fromChecked->title, "Model D");
}

TEST_F(ClaudeControlsTest, NavigationNeedsAnOpenControlAndPassesOnAFailedActivation) {
  EXPECT_EQ(navigate(1).error().kind(), ClaudeDesktopControlFailure::composerNavigationUnavailable);
  ASSERT_TRUE(activate("model"));
  otherApplicationInFront();
  claude.setComesForward(false);
  EXPECT_EQ(navigate(1).error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // The session survives the failed activation, so the same navigation can be tried again once
  // Claude can come forward.
  EXPECT_TRUE(bridge->openNavigationSession);
}

// A hundred steps with the start in the middle keep the slider's ends out of reach, so the limit
// on the delta is what stops it. From 50, -3 gives 47, the largest delta moves 32 up to 79, and
// the smallest moves 32 back down to 47.
TEST_F(ClaudeControlsTest, TheSliderStepsOnceForEachUnitOfTheClampedDelta) {
  std::vector<std::string> steps;
  for (int index = 0; index < 100; ++index)
    steps.push_back("Step " + std::to_string(index));
  controls->useEffortSlider(steps, 50);
  ASSERT_TRUE(activate("reasoning"));
  auto down = navigate(-3);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->title, "Effort: Step 47");
  // A slider has no list of options, so neither the snapshot nor the bridge holds an index for it.
  EXPECT_FALSE(down->selectedOptionIndex);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);
  EXPECT_EQ(performed("AXDecrement"), 3u);

  auto up = navigate(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->title, "Effort: Step 79");
  EXPECT_EQ(performed("AXIncrement"), 32u);
  auto back = navigate(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "Effort: Step 47");
  EXPECT_EQ(performed("AXDecrement"), 35u);

  controls->slider()->failAction("AXIncrement");
  EXPECT_EQ(navigate(2).error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_TRUE(bridge->openNavigationSession) << "the slider stays open";
}

// A title that matches no option isn't an error while an option is highlighted. The menu opens on
// "Model 4.5", one step moves to "Model 4.1", and confirming with "Model 9" presses that
// highlighted row.
TEST_F(ClaudeControlsTest, ConfirmingFallsBackToTheHighlightAndFailsWithoutOne) {
  ASSERT_TRUE(activate("model"));
  ASSERT_TRUE(navigate(1));
  auto confirmed = activate("model", "Model 9");
  ASSERT_TRUE(confirmed) << confirmed.error().description();
  EXPECT_EQ(*confirmed, (domain::AgentComposerNavigationSnapshot{"model", "Model 4.1", false, 3, {}, std::nullopt}));
  EXPECT_EQ(titleOf(composer->modelPopup()), "Model 4.1");
  EXPECT_EQ(controls->pressedRows(), (std::vector<std::string>{"Model 4.1"}));
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);

  // No option shows as checked, so there is no highlight.
  composer->modelPopup()->title("Model 3");
  ASSERT_TRUE(activate("model"));
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);
  // With neither a matching title nor a highlight, nothing is pressed: the count of pressed rows
  // is still the one from the first confirmation, and the menu stays open for another try.
  EXPECT_EQ(activate("model", "Model 9").error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_TRUE(bridge->openNavigationSession);
  EXPECT_EQ(controls->pressedRows().size(), 1u);

  // A choice the composer never shows fails after ten checks, still open.
  controls->setKeepsChoice("model", true);
  controls->setRows("model", {menuRow("Model 4.5"), menuRow("Model 4.1")});
  auto kept = finish(bridge->activateComposerControl("model", std::string("model  4.5")));
  EXPECT_EQ(kept.value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // Ten checks have nine pauses of 50 ms between them, 450 ms. The 25 ms pause of an opening is
  // absent, because the menu left open by the failure above is the one being confirmed.
  EXPECT_EQ(kept.elapsed, milliseconds(9 * 50));
  EXPECT_TRUE(bridge->openNavigationSession);
}

// The menu was opened for local_1, so confirming while local_2 is on screen must not press a row:
// the choice would land in another task. The session and the highlight are dropped, and the
// control has to be opened again.
TEST_F(ClaudeControlsTest, ConfirmingAfterTheTaskChangedClosesTheControl) {
  ASSERT_TRUE(activate("model"));
  composer->showTask("local_2");
  EXPECT_EQ(activate("model").error().kind(), ClaudeDesktopControlFailure::sessionUnavailable);
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);
  EXPECT_TRUE(controls->pressedRows().empty());
}

// With nothing open, cancelling succeeds without posting a key and describes the default target,
// reasoning. The title is the control's general name, "Model" and not "Model 4.5", since a
// cancelled control reports no choice.
TEST_F(ClaudeControlsTest, CancellingAnswersTheClosedControl) {
  auto idle = finish(bridge->cancelComposerControl()).value;
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, (domain::AgentComposerNavigationSnapshot{"reasoning", "Reasoning", false, 3, {}, std::nullopt}));
  EXPECT_TRUE(claude.receivedKeys().empty());

  ASSERT_TRUE(activate("model"));
  claude.refuseKeyPosts();
  EXPECT_EQ(finish(bridge->cancelComposerControl()).value.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  // If Escape can't be posted the menu may still be on screen, so the session is kept and the next
  // cancel can close it.
  EXPECT_TRUE(bridge->openNavigationSession);
  claude.refuseKeyPosts(false);
  auto closed = finish(bridge->cancelComposerControl()).value;
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (domain::AgentComposerNavigationSnapshot{"model", "Model", false, 3, {}, std::nullopt}));
  EXPECT_EQ(claude.receivedKeys().back(), escapeKey);
  EXPECT_FALSE(controls->openMenu());
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_FALSE(bridge->selectedNavigationOptionIndex);
  auto again = finish(bridge->cancelComposerControl()).value;
  ASSERT_TRUE(again);
  // The last target is remembered after the session has gone, so a repeated cancel still answers
  // for the model and not for the default.
  EXPECT_EQ(again->title, "Model");
}

TEST_F(ClaudeControlsTest, OneRequestWithATitleOpensAndChoosesAtOnce) {
  composer->modelPopup()->title("Model 4.1");
  auto model = activate("model", "Model 4.5");
  ASSERT_TRUE(model) << model.error().description();
  EXPECT_EQ(*model, (domain::AgentComposerNavigationSnapshot{"model", "Model 4.5", false, 3, {}, std::nullopt}));
  EXPECT_EQ(titleOf(composer->modelPopup()), "Model 4.5");
  EXPECT_FALSE(controls->openMenu());
  EXPECT_FALSE(bridge->openNavigationSession);

  composer->effortPopup()->title("Effort: Low");
  auto effort = activate("reasoning", "High");
  ASSERT_TRUE(effort) << effort.error().description();
  // The answer carries the option's own title, while the popup shows it with the "Effort:" prefix.
  // A slider, in the next test, answers with the prefix.
  EXPECT_EQ(effort->title, "High");
  EXPECT_EQ(titleOf(composer->effortPopup()), "Effort: High");
  EXPECT_FALSE(controls->openMenu());

  // No option of that title: closed again, and a failure.
  const auto pressed = controls->pressedRows();
  // "Ask" is the beginning of "Ask permissions" but not the whole title, so it chooses nothing.
  // Unlike a failed confirmation of a menu that was already open, this request closes what it
  // opened itself.
  EXPECT_EQ(activate("permissions", "Ask").error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_EQ(controls->pressedRows(), pressed);
  EXPECT_FALSE(controls->openMenu());
  EXPECT_FALSE(bridge->openNavigationSession);
  EXPECT_EQ(bridge->selectedNavigationTargetID, "permissions");
}

TEST_F(ClaudeControlsTest, OneRequestWithATitleStepsTheSliderToIt) {
  controls->useEffortSlider({"Low", "Medium", "High", "Max"}, 0);
  auto high = activate("reasoning", "high");
  ASSERT_TRUE(high) << high.error().description();
  EXPECT_EQ(*high, (domain::AgentComposerNavigationSnapshot{"reasoning", "Effort: High", false, 3, {}, std::nullopt}));
  EXPECT_EQ(titleOf(composer->effortPopup()), "Effort: High");
  EXPECT_FALSE(controls->slider());
  // "Low" is index 0 and "High" index 2, so two increments suffice and none overshoots. Going back
  // to "Low" below takes two decrements.
  EXPECT_EQ(performed("AXIncrement"), 2u);

  auto low = activate("reasoning", "Low");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->title, "Effort: Low");

  auto never = activate("reasoning", "Ultra");
  EXPECT_EQ(never.error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_FALSE(controls->slider());
  EXPECT_FALSE(bridge->openNavigationSession);
  // The two successful requests used two steps each. The search for a title the slider doesn't
  // have may add at most 32 steps in each direction, which gives the bound of 68 and shows that it
  // ends.
  EXPECT_LE(performed("AXIncrement") + performed("AXDecrement"), 2u + 2u + 2u * 32u);

  // Confirming an open slider closes it with its last value.
  ASSERT_TRUE(activate("reasoning"));
  // One step up gives "Medium", so the reopened slider stood at "Low", the last value chosen
  // successfully.
  ASSERT_TRUE(navigate(1));
  auto closed = activate("reasoning");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->title, "Effort: Medium");
  EXPECT_FALSE(closed->isMenuOpen);
  EXPECT_FALSE(controls->slider());
}

} // namespace
