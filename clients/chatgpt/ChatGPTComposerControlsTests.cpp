/*
 * Runs the bridge's focus, activate and close operations against a simulated window, and pins the
 * ids that control labels map to. A test builds controls, runs an operation on the fixture's
 * executor, then compares the returned snapshot with what the fake saw: focus, performed actions
 * and posted keys. The bridge keeps a selected id and cached targets between calls, so the order
 * of calls within a test matters. With the menu closed a move changes the selection; with it open
 * the move becomes arrow keys. Time is simulated, so waits can be checked to the millisecond.
 */
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "clients/chatgpt/testing/ComposerBridgeTestSupport.h"

namespace {

using namespace vesk::clients;
using namespace std::chrono_literals;
using vesk::clients::chatgpt::testing::ComposerFixture;
using vesk::clients::chatgpt::testing::FakeChatGPTComposer;
using vesk::clients::chatgpt::testing::FakeLabel;
using vesk::domain::AgentComposerNavigationSnapshot;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;
using Failure = ChatGPTForegroundComposerFailure;
using Keys = std::vector<std::pair<std::uint16_t, bool>>;

// Builds an expected snapshot. `count` is the number of navigation targets, not of items in an
// open menu.
AgentComposerNavigationSnapshot navigation(std::string id, std::string title, bool open, std::int64_t count) {
  AgentComposerNavigationSnapshot snapshot;
  snapshot.targetID = std::move(id);
  snapshot.title = std::move(title);
  snapshot.isMenuOpen = open;
  snapshot.targetCount = count;
  return snapshot;
}

// Reads the ids the last operation left in the cache, in their navigation order, which the tests
// compare as well.
std::vector<std::string> targetIDs(const ChatGPTForegroundComposerBridge &bridge) {
  std::vector<std::string> ids;
  for (const auto &target : bridge.cachedNavigationTargets())
    ids.push_back(target.id);
  return ids;
}

// Reasoning (a menu labelled Low), Permissions and Add files, in that order.
struct ThreeControls : ComposerFixture {
  // Members are initialised in declaration order, and each initialiser adds its control to the
  // window. Reordering them would change the ring the tests count on: reasoning 0, permissions 1,
  // add-context 2.
  SimulatedElementRef reasoning = composer.addMenu({"Low", "Medium", "High", "Max"});
  SimulatedElementRef permissions = composer.addButton("Permissions");
  SimulatedElementRef addFiles = composer.addButton("Add files");

  ChatGPTForegroundComposerResult<AgentComposerNavigationSnapshot> move(std::int64_t delta) {
    return finish(bridge->focusComposerControl(delta));
  }
};

// Labels that satisfy several rules show which rule is tried first: "add context or files high" is
// add-context, not reasoning, and "permission high" is reasoning, not permissions. Words must
// match whole, so "highlights" falls through to the generated id.
TEST(ChatGPTComposerControls, ControlIDsFollowTheTableInItsOrder) {
  struct Case {
    const char *label; // normalised
    const char *role;
    // Shows up only in the generated ids of this table, as in "control-2-axbutton-voice": index,
    // lowered role, then the label with each run of other characters turned into one hyphen.
    std::int64_t index;
    const char *id;
  };
  for (const auto &c : std::vector<Case>{
           {"add files", "AXButton", 0, "add-context"},
           {"add context or files high", "AXButton", 0, "add-context"},
           {"high", "AXPopUpButton", 0, "reasoning"},
           {"gpt-5.4 xhigh", "AXPopUpButton", 0, "reasoning"},
           {"medium-effort", "AXPopUpButton", 0, "reasoning"},
           {"permission high", "AXPopUpButton", 0, "reasoning"},
           {"highlights", "AXButton", 1, "control-1-axbutton-highlights"},
           // Numbers of any script end a word; a combining mark joins the
           // letter before it, and alone it separates.
           {"high\u00b2", "AXPopUpButton", 0, "reasoning"},
           {"max\u0663", "AXPopUpButton", 0, "reasoning"},
           {"\u0301low", "AXPopUpButton", 0, "reasoning"},
           {"hi\u0301gh", "AXButton", 0, "control-0-axbutton-hi-gh"},
           {"full access permissions", "AXPopUpButton", 0, "permissions"},
           {"plugins", "AXButton", 0, "plugins"},
           {"main branch", "AXPopUpButton", 0, "branch"},
           {"environment", "AXPopUpButton", 0, "environment"},
           {"my project", "AXPopUpButton", 0, "workspace-project"},
           {"workspace", "AXPopUpButton", 0, "workspace-project"},
           {"run location", "AXPopUpButton", 0, "run-location"},
           {"work locally", "AXPopUpButton", 0, "run-location"},
           {"remote", "AXPopUpButton", 0, "run-location"},
           {"starting state", "AXPopUpButton", 0, "starting-state"},
           {"voice", "AXButton", 2, "control-2-axbutton-voice"},
           {"attach: file(s)!", "AXMenuButton", 4, "control-4-axmenubutton-attach-file-s"},
           {"é", "", 0, "control-0--"},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(composerNavigationTargetID(c.label, c.role, c.index), c.id);
  }
}

// Mixes usable controls with ones that must be left out, each for a different reason, and expects
// five targets to remain. Send, stop and cancel buttons are refused by their labels although they
// could be pressed.
TEST(ChatGPTComposerControls, EnumerationSkipsWhatCannotBeATargetAndKeepsTheFirstOfARepeatedID) {
  ComposerFixture fixture;
  auto &composer = fixture.composer;
  composer.addMenu({"Medium", "High"});
  composer.addButton("Send message");
  composer.addButton("Stop generating");
  composer.addButton("Cancel");
  // A disabled control is left out.
  composer.addButton("Branch")->enabled(false);
  // Zero width makes the control invisible, so it is left out too.
  FakeChatGPTComposer::place(composer.addButton("Environment"), 900, 820, 0, 28);
  // A title of nothing but white space does not count as a label; the description is used instead,
  // trimmed to "Add files".
  composer.addButton(" \n ")->description("  Add files ");
  // Local and Remote both map to run-location. The first one stays, which is why the expected
  // title is "Local".
  composer.addButton("Local");
  composer.addButton("Remote");
  // Built by hand because this button must have a label but no action. The last button below is
  // the reverse: it can be pressed but has no label.
  composer.group()->child(FakeChatGPTComposer::place(simulatedElement("AXButton"), 1000, 820, 40, 28)->title("Plugins"));
  composer.addButton("Voice", "AXMenuButton", FakeLabel::help);
  composer.addButton("Starting state", "AXButton", FakeLabel::placeholder);
  composer.group()->child(FakeChatGPTComposer::place(simulatedElement("AXButton"), 1100, 820, 40, 28)->actions({"AXPress"}));

  // A delta of 0 leaves the selection in place but still enumerates the controls and fills the
  // cache read below.
  auto moved = fixture.finish(fixture.bridge->focusComposerControl(0));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, navigation("reasoning", "Medium", false, 5));
  // Voice gets index 3 because three targets were kept before it; skipped and repeated controls do
  // not advance the index.
  EXPECT_EQ(targetIDs(*fixture.bridge), (std::vector<std::string>{"reasoning", "add-context", "run-location",
                                                                  "control-3-axmenubutton-voice", "starting-state"}));
  std::vector<std::string> titles;
  for (const auto &target : fixture.bridge->cachedNavigationTargets())
    titles.push_back(target.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Medium", "Add files", "Local", "Voice", "Starting state"}));
  EXPECT_TRUE(fixture.keyDowns().empty());
}

// The selection wraps around the three targets: from add-context at 2, a delta of -4 gives -2,
// which is 1 modulo 3, so permissions.
TEST(ChatGPTComposerControls, NavigationMovesTheSelectionAroundTheTargetsAndFocusesIt) {
  struct Case {
    const char *selected;
    std::int64_t delta;
    const char *id;
    const char *title;
  };
  // The huge deltas tell limiting from plain wrapping. From 2, +32 gives 34, which is 1 modulo 3,
  // permissions; an unlimited 1,000,000 would land on 0, reasoning. The smallest int64 is included
  // because its negation does not fit the type.
  for (const auto &c : std::vector<Case>{
           {"add-context", 1, "reasoning", "Low"},
           {"add-context", -4, "permissions", "Permissions"},
           {"reasoning", -1, "add-context", "Add files"},
           // A selection that is gone counts from "reasoning".
           {"branch", 1, "permissions", "Permissions"},
           // Huge deltas move as ±32 would.
           {"add-context", 1'000'000, "permissions", "Permissions"},
           {"add-context", -1'000'000, "reasoning", "Low"},
           {"add-context", std::numeric_limits<std::int64_t>::min(), "reasoning", "Low"},
       }) {
    SCOPED_TRACE(std::string(c.selected) + " " + std::to_string(c.delta));
    ThreeControls fixture;
    fixture.bridge->setSelectedNavigationTargetID(c.selected);
    auto moved = fixture.move(c.delta);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, navigation(c.id, c.title, false, 3));
    EXPECT_EQ(fixture.bridge->selectedNavigationTargetID(), c.id);
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), std::string("Focused composer control ") + c.title);
    // Checks the element that really holds the focus, since the snapshot alone only reports what
    // the bridge believes.
    EXPECT_EQ(fixture.composer.focusedElement(), fixture.composer.group()->find(c.title));
    EXPECT_TRUE(fixture.keyDowns().empty());
  }
}

// Permissions is at 0 and Add files at 1. The unknown "branch" counts from 0, so a delta of 1
// reaches Add files.
TEST(ChatGPTComposerControls, WithoutAReasoningTargetAGoneSelectionCountsFromTheFirst) {
  ComposerFixture fixture;
  fixture.composer.addButton("Permissions");
  fixture.composer.addButton("Add files");
  fixture.bridge->setSelectedNavigationTargetID("branch");
  auto moved = fixture.finish(fixture.bridge->focusComposerControl(1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->targetID, "add-context");
}

// The delta turns into that many presses of Down (125) or Up (126), at most 32. The selected
// control, its title and the target count stay as they were, because only the highlight inside the
// menu moves.
TEST(ChatGPTComposerControls, WithAMenuOpenNavigationPostsArrowsAndKeepsTheSelection) {
  struct Case {
    std::int64_t delta;
    Keys keys;
    const char *highlighted;
  };
  // The menu opens with Low highlighted and its ends do not wrap: two presses of Up stay on Low,
  // and 32 of Down stop at Max, where wrapping over four items would have come back to Low.
  for (const auto &c : std::vector<Case>{
           {3, Keys(3, {125, false}), "Max"},
           {-2, Keys(2, {126, false}), "Low"},
           {1'000'000, Keys(32, {125, false}), "Max"},
           {0, Keys{}, "Low"},
       }) {
    SCOPED_TRACE(c.delta);
    ThreeControls fixture;
    fixture.composer.openMenu(fixture.reasoning);
    auto moved = fixture.move(c.delta);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, navigation("reasoning", "Low", true, 3));
    EXPECT_EQ(fixture.keyDowns(), c.keys);
    EXPECT_EQ(fixture.composer.highlighted(fixture.reasoning), c.highlighted);
    EXPECT_EQ(fixture.bridge->selectedNavigationTargetID(), "reasoning");
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Found the focused window's visible composer");
  }
}

// Follows one control through both meanings of activation: closed, it is opened through an
// Accessibility action; open, the highlighted item is picked with Return. AXPress is preferred
// when both actions are offered.
TEST(ChatGPTComposerControls, ActivationPressesOrShowsTheMenuOfAClosedControlAndPicksInAnOpenOne) {
  struct Case {
    const char *name;
    std::vector<std::string> actions;
    const char *performed;
  };
  for (const auto &c : std::vector<Case>{{"press and show menu", {"AXPress", "AXShowMenu"}, "AXPress"},
                                         {"show menu only", {"AXShowMenu"}, "AXShowMenu"}}) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    auto menu = fixture.composer.addMenu({"Low", "Medium"}, "AXPopUpButton", c.actions);
    fixture.composer.addButton("Permissions");

    // Three layers to unwrap: whether the callback has run, the task's own result, and the
    // operation's result. The assertion below tests them in that order before `***opened` reads
    // the snapshot.
    std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<AgentComposerNavigationSnapshot>>> opened;
    // Started by hand instead of through finish, so that the test can look at the state in the
    // middle of the wait.
    vesk::core::start(fixture.main, fixture.bridge->activateComposerControl(), [&](auto result) { opened = result; });
    fixture.main.runUntilIdle();
    EXPECT_EQ(fixture.composer.performedActions(), std::vector<std::string>{c.performed});
    // 119 ms and then 1 ms bracket the 120 ms wait: a shorter one fails the first check, a longer
    // one the second.
    fixture.main.advance(119ms);
    EXPECT_FALSE(opened); // the control settles for 0.12 s
    fixture.main.advance(1ms);
    ASSERT_TRUE(opened && *opened && **opened);
    EXPECT_EQ(***opened, navigation("reasoning", "Low", true, 2));
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Opened composer control Low");
    EXPECT_EQ(fixture.composer.focusedElement(), menu);

    // Down, then Return picks Medium, which becomes the control's title.
    ASSERT_TRUE(fixture.finish(fixture.bridge->focusComposerControl(1)));
    auto picked = fixture.finish(fixture.bridge->activateComposerControl());
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, navigation("reasoning", "Medium", false, 2));
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Activated composer control Medium");
    // The keys of both calls add up: Down (125) from the move, Return (36) from the activation.
    // Opening the menu posted none.
    EXPECT_EQ(fixture.keyDowns(), (Keys{{125, false}, {36, false}}));
    // Return must reach the menu; in the text area it could have sent the message.
    EXPECT_TRUE(fixture.composer.sent().empty());
  }
}

// The button opens no menu, so the snapshot says closed and the detail reads "Activated" where the
// menu control above read "Opened".
TEST(ChatGPTComposerControls, ActivatingAPlainButtonPressesItAndReportsItActivated) {
  ThreeControls fixture;
  fixture.bridge->setSelectedNavigationTargetID("add-context");
  auto activated = fixture.finish(fixture.bridge->activateComposerControl());
  ASSERT_TRUE(activated);
  EXPECT_EQ(*activated, navigation("add-context", "Add files", false, 3));
  EXPECT_EQ(fixture.composer.performedActions(), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Activated composer control Add files");
}

// Closing a control that is already closed succeeds with the same snapshot and detail, but posts
// no key and ends without a wait. The open case posts one Escape (53) and settles for 120 ms.
TEST(ChatGPTComposerControls, ClosingPostsEscapeOnlyToAnOpenMenu) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "closed");
    ThreeControls fixture;
    if (open)
      fixture.composer.openMenu(fixture.reasoning);
    std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<AgentComposerNavigationSnapshot>>> closed;
    vesk::core::start(fixture.main, fixture.bridge->closeComposerControl(), [&](auto result) { closed = result; });
    fixture.main.runUntilIdle();
    EXPECT_EQ(closed.has_value(), !open); // only an open menu is waited for
    fixture.main.advance(120ms);
    ASSERT_TRUE(closed && *closed && **closed);
    EXPECT_EQ(***closed, navigation("reasoning", "Low", false, 3));
    EXPECT_FALSE(FakeChatGPTComposer::isMenuOpen(fixture.reasoning));
    EXPECT_EQ(fixture.keyDowns(), (open ? Keys{{53, false}} : Keys{}));
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Closed composer control Low");
  }
}

// Puts the only button at the eighth and then the ninth ancestor of the composer, to pin the limit
// from both sides.
TEST(ChatGPTComposerControls, TheControlsAreLookedForAtMostEightAncestorsAboveTheComposer) {
  for (int buttonLevel : {8, 9}) {
    SCOPED_TRACE(buttonLevel);
    ComposerFixture fixture;
    // Nine nested groups in the lower half, the composer in the innermost.
    std::vector<SimulatedElementRef> groups;
    SimulatedElementRef parent = fixture.window.window();
    for (int level = 0; level < 9; ++level) {
      auto group = FakeChatGPTComposer::place(simulatedElement("AXGroup"), 150, 500, 1000, 300);
      parent->child(group);
      groups.push_back(group);
      parent = group;
    }
    auto deep = FakeChatGPTComposer::place(simulatedElement("AXTextArea"), 160, 510, 900, 80)->settable("AXValue");
    groups.back()->child(deep);
    // The fixture has a text area of its own, so the focus has to move to the nested one for the
    // climb to start there.
    fixture.composer.focus(deep);
    // groups[0] is the ninth ancestor of the composer, groups[1] the eighth.
    fixture.composer.addButton("Permissions", "AXButton", FakeLabel::title, groups[9 - buttonLevel]);

    auto moved = fixture.finish(fixture.bridge->focusComposerControl(1));
    if (buttonLevel == 8) {
      // The default selection "reasoning" is not among the targets, so the move counts from the
      // first; with a single target, 1 modulo 1 is 0 and lands on permissions.
      ASSERT_TRUE(moved) << moved.error().message();
      EXPECT_EQ(moved->targetID, "permissions");
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().kind, Failure::composerUnavailable);
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "No actionable composer navigation controls were exposed");
      // A failed search must not leave a root behind for the next call to reuse.
      EXPECT_FALSE(fixture.bridge->hasCachedNavigationRoot());
    }
  }
}

// Crosses four broken states with the three operations. Only missing trust keeps a failure kind of
// its own; the others are told apart by the inspection detail.
TEST(ChatGPTComposerControls, FailuresBecomeComposerUnavailableExceptAMissingTrust) {
  struct Case {
    const char *name;
    // A function rather than a ready fixture, because a new fixture is arranged for each operation
    // and so no state carries over from the one before.
    std::function<void(ThreeControls &)> arrange;
    Failure failure;
    const char *detail;
  };
  const std::vector<Case> cases = {
      {"not trusted", [](ThreeControls &f) { f.trusted = false; }, Failure::accessibilityDenied,
       "Accessibility permission is unavailable"},
      {"not frontmost", [](ThreeControls &f) { f.frontmostOverride = std::optional<std::string>("com.example"); },
       Failure::composerUnavailable, "Codex is not frontmost"},
      {"not running", [](ThreeControls &f) { f.running = false; }, Failure::composerUnavailable,
       "The Codex process is unavailable"},
      {"no composer",
       [](ThreeControls &f) {
         // Both steps are needed: the focus leaves the text area, and the area stops being
         // editable, so that searching the window does not find it either.
         f.composer.focus(f.permissions);
         f.composer.textArea()->settable("AXValue", false);
       },
       Failure::composerUnavailable, "The focused window does not have one unambiguous editable text field or text area"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int operation = 0; operation < 3; ++operation) {
      ThreeControls fixture;
      c.arrange(fixture);
      auto result = fixture.finish(operation == 0   ? fixture.bridge->focusComposerControl(1)
                                   : operation == 1 ? fixture.bridge->activateComposerControl()
                                                    : fixture.bridge->closeComposerControl());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, c.failure);
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(), c.detail);
      EXPECT_TRUE(fixture.keyDowns().empty());
      // The selection still has its initial value even after a focus call with delta 1: these
      // failures come before the selection moves.
      EXPECT_EQ(fixture.bridge->selectedNavigationTargetID(), "reasoning");
    }
  }
}

// The selection changes before the focus is confirmed, so it stays on permissions although the
// call fails.
TEST(ChatGPTComposerControls, AControlThatDoesNotTakeTheFocusFailsAfterHalfASecondWithTheSelectionMoved) {
  ThreeControls fixture;
  fixture.composer.setIgnoresFocusWrites(true);
  const auto started = fixture.main.now();
  auto moved = fixture.move(1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Failure::composerUnavailable);
  EXPECT_EQ(fixture.bridge->selectedNavigationTargetID(), "permissions");
  // The upper bound leaves 100 ms beyond the half second, so the test does not depend on the exact
  // moment at which the bridge gives up.
  const auto waited = fixture.main.now() - started;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 600ms);
}

// The first move fills the cache and selects permissions; the later moves of 0 show whether that
// cache is reused or rebuilt.
TEST(ChatGPTComposerControls, CachedTargetsAreReusedWithFreshTitlesUntilOneFailsValidation) {
  ThreeControls fixture;
  ASSERT_TRUE(fixture.move(1)); // permissions
  // Still valid: the cached id stays although the new label would map elsewhere.
  fixture.permissions->title("Main branch");
  auto reused = fixture.move(0);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, navigation("permissions", "Main branch", false, 3));

  // A disabled control spoils the cache: the controls are enumerated again.
  fixture.addFiles->enabled(false);
  // The disabled control is not the selected one, yet the whole cache is rebuilt. The renamed
  // control now maps to "branch", so the selected "permissions" is gone and the selection falls
  // back to reasoning, with two targets left.
  auto fresh = fixture.move(0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(targetIDs(*fixture.bridge), (std::vector<std::string>{"reasoning", "branch"}));
  EXPECT_EQ(*fresh, navigation("reasoning", "Low", false, 2));
}

} // namespace

namespace {

// The menu is opened because closing waits only then, which gives the test a moment to destroy the
// bridge. The executor outlives it and resumes the task, which must notice the loss and still
// deliver a failure.
TEST(ChatGPTComposerControls, AnOperationWhoseBridgeGoesDuringItsWaitEndsWithoutTouchingIt) {
  ThreeControls fixture;
  fixture.composer.openMenu(fixture.reasoning);
  std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<AgentComposerNavigationSnapshot>>> closed;
  vesk::core::start(fixture.main, fixture.bridge->closeComposerControl(), [&](auto result) { closed = result; });
  fixture.main.runUntilIdle();
  fixture.bridge.reset();
  fixture.main.advance(120ms);
  ASSERT_TRUE(closed && *closed);
  ASSERT_FALSE(**closed);
  EXPECT_EQ((**closed).error().kind, Failure::composerUnavailable);
}

} // namespace
