/*
 * Checks how the bridge finds Claude's composer, reads its popups and state, and pastes a
 * transcript into it, all against a simulated desktop. The stages build on each other: a window
 * context names the window, main pane and text area, the popups are then located from that
 * context, and the composer state is read from the popups. The context is cached and reused while
 * it is still valid, so several tests make one part stale and check what is rebuilt and what is
 * kept. The paste tests follow the pasteboard through writing, key press, read-back and restoring
 * the user's contents.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeBridgeFixture.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "core/JsonCoding.h"
#include "observability/ObservabilityCenter.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/simulated/SimulatedSystemLog.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerPopups;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopComposerState;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudePasteError;
using clients::ClaudePasteResult;
using clients::WindowContext;
using clients::claude::testing::ClaudeBridgeFixture;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeKey;
using platform::AccessibilityCall;
using platform::AccessibilityElement;
using platform::PasteboardItem;
using platform::SimulatedElementRef;
using platform::simulatedElement;
using std::chrono::milliseconds;

// Starts with Claude running and a complete composer, but no task shown and no focus set. Tests
// that depend on either set it themselves.
class ClaudeComposerTest : public ::testing::Test, protected ClaudeBridgeFixture {
protected:
  ClaudeComposerTest() {
    desktop.setRecordLimit(std::nullopt);
    claude.launch();
    composer.emplace(claude, desktop, main);
  }

  // The calls the bridge makes while `work` runs.
  template <class Work>
  std::vector<AccessibilityCall> callsDuring(Work work) {
    // Remembers the length of the recording and copies what was added after it. This works because
    // the recording has no limit here: if old calls were dropped, the saved position would point
    // to the wrong place.
    const std::size_t before = desktop.accessibilityCalls().size();
    work();
    const auto &calls = desktop.accessibilityCalls();
    return std::vector<AccessibilityCall>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  }

  static std::size_t count(const std::vector<AccessibilityCall> &calls, AccessibilityCall::Kind kind) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [kind](const AccessibilityCall &call) { return call.kind == kind; }));
  }

  // The search records, once the main executor posted them.
  std::vector<clients::AccessibilitySearchEvent> records() {
    // The events arrive through the main executor, so reading them without running it first would
    // miss the latest. The list isn't emptied, so counts cover the whole test so far.
    main.runUntilIdle();
    return searchEvents;
  }

  // Writes as another application, the way a user's own copy arrives, so the paste code meets
  // contents it didn't put there.
  void userCopies(std::string text) {
    desktop.copyFromOtherApplication(
        {PasteboardItem{{{std::string(platform::plainTextPasteboardType), core::Data::fromString(text)}}}});
  }
  std::string pasteboardText() {
    for (const auto &item : desktop.pasteboardItems())
      for (const auto &[type, data] : item.values)
        if (type == platform::plainTextPasteboardType)
          return std::string(data.view());
    return {};
  }

  std::optional<FakeClaudeComposer> composer;
};

// ---- Window context ---------------------------------------------------------

TEST_F(ClaudeComposerTest, FocusInsideTheTextAreaFindsItWithoutASearch) {
  // The focus is on a line inside the text area, not on the text area itself, so the bridge has to
  // go from the focused element to the one that contains it.
  claude.focus(composer->line());
  composer->showTask("local_1");
  auto context = bridge->windowContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->processIdentifier, *claude.processIdentifier());
  EXPECT_EQ(context->window, claude.window()->reference());
  EXPECT_EQ(context->composer, composer->textArea()->reference());
  EXPECT_EQ(context->mainPane, composer->mainPane()->reference());
  EXPECT_EQ(context->urlCarrier, std::optional(composer->page()->reference()));
  // Building a context doesn't locate the popups; that is left to the first call that needs them.
  EXPECT_FALSE(context->controls);
  EXPECT_TRUE(records().empty()) << "no search ran";
  // The attribute is set on the application element. Electron applications answer it by exposing
  // the accessibility tree of their web content, without which there would be no text area to
  // find.
  EXPECT_EQ(claude.applicationElement()->attributeValue("AXManualAccessibility"),
            std::optional(platform::AccessibilityValue(true)));
}

TEST_F(ClaudeComposerTest, TheSearchChoosesTheFocusedTextAreaOrTheOnlyOne) {
  // Without focus: the only text area.
  auto context = bridge->windowContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->composer, composer->textArea()->reference());
  auto events = records();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, observability::ObservabilityOutcome::succeeded);

  // Two in the lower half, the second reading "AXFocused" true.
  auto second = composer->addSecondTextArea();
  second->attribute("AXFocused", true);
  context = bridge->windowContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->composer, second->reference());
}

TEST_F(ClaudeComposerTest, AContainerWhollyInTheUpperHalfIsNotEnteredUnlessTheWindowFrameIsUnreadable) {
  // The window is (80, 60, 1280, 820): its lower half starts at y 470.
  composer->group()->frame(280, 100, 880, 150);
  EXPECT_FALSE(bridge->windowContext());
  auto events = records();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, observability::ObservabilityOutcome::failed);
  EXPECT_EQ(events[0].failureCode, "accessibility.search.composer.noMatch");

  // Without a frame no lower half can be worked out, so the same group is entered and the same
  // text area found, although nothing in the tree has moved.
  composer->makeWindowFrameUnreadable();
  auto context = bridge->windowContext();
  ASSERT_TRUE(context) << "the whole window is searched";
  EXPECT_EQ(context->composer, composer->textArea()->reference());
}

TEST_F(ClaudeComposerTest, AReusedContextCostsOneWriteAndAFewReads) {
  // windowContext returns the context without storing it, so the test puts it in the cache itself.
  // Otherwise the next call would build it anew and the low call count wouldn't hold.
  bridge->cachedWindowContext = bridge->windowContext();
  ASSERT_TRUE(bridge->cachedWindowContext);
  const auto calls = callsDuring([&] { EXPECT_EQ(bridge->windowContext(), bridge->cachedWindowContext); });
  // Reusing a context still sets one attribute, and the few remaining calls check that the cached
  // elements are still right.
  EXPECT_EQ(count(calls, AccessibilityCall::Kind::setAttributeValue), 1u);
  EXPECT_EQ(count(calls, AccessibilityCall::Kind::copyAttributeValues), 0u) << "no children read";
  EXPECT_LE(calls.size(), 8u);
}

TEST_F(ClaudeComposerTest, AnotherWindowResetsTheSidebarCacheAndAStaleComposerDoesNot) {
  // Belongs to no window, so a cached context that names it can't pass for current.
  const SimulatedElementRef staleComposer = simulatedElement("AXTextArea");
  auto cacheSidebar = [&] {
    // The row's contents don't matter; the test looks at whether the entry survives.
    bridge->cachedSidebarRows = {clients::CachedSidebarRow{composer->page()->reference(), 0}};
    bridge->cachedSidebarProcessIdentifier = claude.processIdentifier();
  };
  bridge->cachedWindowContext = bridge->windowContext();
  ASSERT_TRUE(bridge->cachedWindowContext);
  cacheSidebar();
  // The window stays the same and just the composer is wrong. The context has to be rebuilt, but
  // the sidebar rows still belong to this window and stay.
  bridge->cachedWindowContext->composer = staleComposer->reference();
  auto rebuilt = bridge->windowContext();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->composer, composer->textArea()->reference());
  EXPECT_FALSE(bridge->cachedWindowContext) << "cleared before the rebuild";
  EXPECT_EQ(bridge->cachedSidebarRows.size(), 1u) << "a stale composer keeps the sidebar";

  bridge->cachedWindowContext = rebuilt;
  // Has the same frame as the first window, so the bridge can tell them apart only by the element
  // itself. Rows cached from one window would point to elements outside the other, hence the
  // reset.
  auto otherWindow = simulatedElement("AXWindow")->frame(80, 60, 1280, 820);
  claude.applicationElement()->child(otherWindow)->attribute("AXFocusedWindow", otherWindow->reference());
  EXPECT_FALSE(bridge->windowContext()) << "the other window has no composer";
  EXPECT_TRUE(bridge->cachedSidebarRows.empty());
  EXPECT_FALSE(bridge->cachedSidebarProcessIdentifier);
}

TEST_F(ClaudeComposerTest, NoContextWithoutProcessOrWindowAndTheCacheIsCleared) {
  bridge->cachedWindowContext = bridge->windowContext();
  claude.setWindowFocused(false);
  // Takes away the second way to a window: the focused one is already gone, and the main one could
  // otherwise stand in for it.
  claude.applicationElement()->removeAttribute("AXMainWindow");
  EXPECT_FALSE(bridge->windowContext());
  EXPECT_FALSE(bridge->cachedWindowContext);
}

// Two unfocused text areas: no context, and the failure in a real journal.
class ClaudeComposerJournalTest : public ClaudeComposerTest {
protected:
  // The shared center is installed before the bridge is built anew, so the new bridge works with
  // the center that writes the journal file.
  ClaudeComposerJournalTest() {
    observability::ObservabilityCenter::setShared(center);
    bridge = std::make_unique<clients::ClaudeDesktopAccessibilityBridge>(desktop, desktop, desktop, main, pastes);
  }
  // The shared center is global state. If it weren't taken back, later tests in the same process
  // would go on recording into this one.
  ~ClaudeComposerJournalTest() override { observability::ObservabilityCenter::setShared(nullptr); }

  // Declared before center, whose initialiser needs the path. It is also destroyed after it, so
  // the folder outlasts the object that writes there.
  vesk::testing::TemporaryDirectory folder;
  std::shared_ptr<observability::ObservabilityCenter> center = std::make_shared<observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(), platform::BundleInfo(),
      observability::ObservabilityRole::host, folder.path() / "host.jsonl");
};

TEST_F(ClaudeComposerJournalTest, TwoUnfocusedTextAreasGiveNoContextAndAFailedComposerRecord) {
  composer->addSecondTextArea();
  EXPECT_FALSE(bridge->windowContext());
  main.runUntilIdle();
  // Simulated time passes only when it is advanced. The record is handed on first, and the 100 ms
  // then let a delayed write run before the file is read.
  main.advance(milliseconds(100));
  main.runUntilIdle();
  std::vector<observability::ObservabilityEvent> events;
  std::ifstream file(folder.path() / "host.jsonl");
  for (std::string line; std::getline(file, line);)
    if (auto event = json::decode<observability::ObservabilityEvent>(line))
      events.push_back(std::move(*event));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, observability::ObservabilityOutcome::failed);
  ASSERT_TRUE(events[0].failureCode);
  // The code ends in "matched" although the outcome is a failure: the search did find text areas,
  // but with two and no focus none could be chosen. A search that finds nothing ends in "noMatch"
  // instead, so the two causes stay apart in the journal.
  EXPECT_EQ(events[0].failureCode->rawValue(), "accessibility.search.composer.matched");
  ASSERT_TRUE(events[0].accessibilityMetrics);
  EXPECT_EQ(events[0].accessibilityMetrics->selectorID.rawValue(), "composer");
  EXPECT_EQ(events[0].accessibilityMetrics->searchOutcome.rawValue(), "matched");
}

// ---- Inspection -------------------------------------------------------------

TEST_F(ClaudeComposerTest, InspectionNamesTheTaskOnScreenAndStoresItsContext) {
  composer->showTask("local_abc");
  auto inspection = bridge->inspectVisibleComposer();
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->target, ClaudeComposerTarget::session("local_abc"));
  ASSERT_TRUE(inspection->composerState);
  EXPECT_EQ(inspection->composerState->modelTitle, "Model 4.5");
  // Unlike a plain windowContext call, an inspection stores its context, including the popups it
  // located for the state.
  ASSERT_TRUE(bridge->cachedWindowContext);
  EXPECT_EQ(bridge->cachedWindowContext->urlCarrier, std::optional(composer->page()->reference()));
  EXPECT_TRUE(bridge->cachedWindowContext->controls);

  composer->showTask("local_string", true);
  EXPECT_EQ(bridge->inspectVisibleComposer()->target, ClaudeComposerTarget::session("local_string"));
  composer->showNewTask();
  EXPECT_EQ(bridge->inspectVisibleComposer()->target, ClaudeComposerTarget::newTask());
}

TEST_F(ClaudeComposerTest, NoInspectionWhileAnotherApplicationIsInFrontOrWithoutTrust) {
  ASSERT_TRUE(bridge->inspectVisibleComposer());
  ASSERT_TRUE(bridge->cachedWindowContext);
  // The cached context is still complete here, so the refusal comes from the check of the
  // application in front and not from a failed search.
  otherApplicationInFront();
  EXPECT_FALSE(bridge->inspectVisibleComposer()) << "even with a cached context";
  claude.bringToFront();
  desktop.setAccessibilityTrusted(false);
  EXPECT_FALSE(bridge->inspectVisibleComposer());
  desktop.setAccessibilityTrusted(true);
  // The provider's answer is taken even with another application in front, where the regular
  // inspection gives nothing. No composer is read on this path, so the state stays empty.
  bridge->visibleComposerTargetProvider = [] { return ClaudeComposerTarget::session("hooked"); };
  otherApplicationInFront();
  auto hooked = bridge->inspectVisibleComposer();
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->target, ClaudeComposerTarget::session("hooked"));
  EXPECT_FALSE(hooked->composerState);
}

// ---- Popups -----------------------------------------------------------------

TEST_F(ClaudeComposerTest, PopupsAreIdentifiedFromTheEffortPopupBackwards) {
  // The last popup with an effort prefix is the anchor. The popup directly before it is the model,
  // whatever its text, and the nearest one before the model that names a permission mode is the
  // permission popup. With "Plan mode", "Other", "Model 4.5", "Effort: High" that gives 3, 2 and,
  // past "Other", 0. No effort popup, or none before it, means no result at all; a missing
  // permission popup is allowed.
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    // Indexes into `texts`: permission (or -1), model, effort; none at all.
    std::optional<std::array<int, 3>> expected;
  };
  const std::vector<Case> cases{
      {"all three", {"Accept edits", "Model 4.5", "Effort: High"}, std::array{0, 1, 2}},
      {"no permission popup", {"Model 4.5", "Effort: High"}, std::array{-1, 0, 1}},
      {"effort first", {"Effort: High", "Model 4.5"}, std::nullopt},
      {"no effort", {"Accept edits", "Model 4.5"}, std::nullopt},
      {"the last mode before the model", {"Plan mode", "Ask permissions", "Model 4.5", "Effort: High"},
       std::array{1, 2, 3}},
      {"a mode-less popup is skipped", {"Plan mode", "Other", "Model 4.5", "Effort: High"}, std::array{0, 2, 3}},
      {"the later effort wins", {"Effort: Low", "Model 4.5", "EFFORT  max"}, std::array{-1, 1, 2}},
      {"none", {}, std::nullopt},
  };
  for (const auto &c : cases) {
    std::vector<AccessibilityElement> popups;
    // Holds the simulated elements for the length of the case, while popups holds just their
    // references.
    std::vector<SimulatedElementRef> keep;
    for (const auto &text : c.texts) {
      keep.push_back(FakeClaudeComposer::popup(text, {}));
      popups.push_back(keep.back()->reference());
    }
    auto found = bridge->identifyComposerPopups(popups);
    if (!c.expected) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    const auto &[permission, model, effort] = *c.expected;
    EXPECT_EQ(found->permission, permission < 0 ? std::nullopt : std::optional(popups[permission])) << c.name;
    EXPECT_EQ(found->model, popups[static_cast<std::size_t>(model)]) << c.name;
    EXPECT_EQ(found->effort, popups[static_cast<std::size_t>(effort)]) << c.name;
  }
}

// The search for the popups starts near the text area and widens to its ancestors one at a time,
// stopping short of the window. The root that succeeded is kept in the context.
TEST_F(ClaudeComposerTest, PopupsAreLocatedFromTheNearestRootBelowTheWindowAndReused) {
  claude.focus(composer->textArea());
  auto context = bridge->windowContext();
  ASSERT_TRUE(context);
  auto popups = bridge->locateComposerPopups(*context);
  ASSERT_TRUE(popups);
  EXPECT_EQ(popups->permission, std::optional(composer->permissionPopup()->reference()));
  EXPECT_EQ(popups->model, composer->modelPopup()->reference());
  EXPECT_EQ(popups->effort, composer->effortPopup()->reference());
  EXPECT_EQ(context->composerRoot, std::optional(composer->group()->reference()));
  EXPECT_EQ(context->fastModeIndicator, std::optional(composer->fastModeIndicator()->reference()));
  EXPECT_EQ(context->modelTitles, (std::vector<std::string>{"Model 4.5", "Model 4.1"}));
  EXPECT_EQ(context->effortTitles, (std::vector<std::string>{"Low", "Medium", "High"}));
  EXPECT_EQ(context->permissionTitles, (std::vector<std::string>{"Ask permissions", "Accept edits", "Plan mode"}));

  // A second locate reads the two roles and searches nothing.
  const auto calls = callsDuring([&] { EXPECT_EQ(bridge->locateComposerPopups(*context), popups); });
  // The roles of the model and effort popups decide whether the held set is still good. The
  // permission popup isn't read, so its removal alone goes unnoticed until the held controls are
  // dropped.
  EXPECT_EQ(calls.size(), 2u);

  // Reachable only from the grandparent: the third root.
  composer->group()->removeChild(composer->controls());
  composer->page()->child(composer->controls());
  // Moving the popups elsewhere doesn't make them invalid, since their roles are unchanged. The
  // held ones must be dropped to make the bridge search again.
  context->controls.reset();
  ASSERT_TRUE(bridge->locateComposerPopups(*context));
  EXPECT_EQ(context->composerRoot, std::optional(composer->page()->reference()));

  // Reachable only from the window: none, and everything cleared.
  composer->page()->removeChild(composer->controls());
  claude.window()->child(composer->controls());
  // The held popups went stale.
  composer->effortPopup()->attribute("AXRole", "AXButton");
  // A failed search must not leave the earlier root, indicator or titles behind, or a later reader
  // would take them for the present composer.
  EXPECT_FALSE(bridge->locateComposerPopups(*context));
  EXPECT_FALSE(context->controls);
  EXPECT_FALSE(context->composerRoot);
  EXPECT_FALSE(context->fastModeIndicator);
  EXPECT_TRUE(context->modelTitles.empty());
  EXPECT_TRUE(context->effortTitles.empty());
  EXPECT_TRUE(context->permissionTitles.empty());
}

TEST_F(ClaudeComposerTest, OptionTitlesJoinThePopupAndTheOpenMenuOnce) {
  // Four titles leave two: the fast mode command and the blank one are dropped, and "Model 4.1 2"
  // loses its trailing number.
  auto popup = FakeClaudeComposer::popup("Model 4.5", {"Model 4.5", "Enable fast mode", " ", "Model 4.1 2"});
  // Rows of other roles count only with a Boolean value; static texts never.
  const SimulatedElementRef menu = popup->childElements().front();
  menu->child(simulatedElement("AXCheckBox")->title("Thinking")->value(platform::AccessibilityValue(true)));
  menu->child(simulatedElement("AXButton")->title("Not an option"));
  menu->child(simulatedElement("AXStaticText")->title("Label"));
  EXPECT_EQ(bridge->popupOptionTitles(popup->reference()),
            (std::vector<std::string>{"Model 4.5", "Model 4.1", "Thinking"}));

  // "model 4.5" equals the popup's "Model 4.5" apart from case, so it isn't added again and the
  // popup's spelling stays, because its rows are read first. Without a popup the open menu's own
  // spelling is what remains.
  composer->openMenu({"model 4.5", "Opus 5"});
  EXPECT_EQ(bridge->popupOptionTitles(popup->reference()),
            (std::vector<std::string>{"Model 4.5", "Model 4.1", "Thinking", "Opus 5"}));
  EXPECT_EQ(bridge->popupOptionTitles(std::nullopt), (std::vector<std::string>{"model 4.5", "Opus 5"}));

  // While a menu is open, its rows join all three lists.
  auto context = bridge->windowContext();
  ASSERT_TRUE(context);
  ASSERT_TRUE(bridge->locateComposerPopups(*context));
  for (const auto *titles : {&context->modelTitles, &context->effortTitles, &context->permissionTitles})
    EXPECT_NE(std::find(titles->begin(), titles->end(), "Opus 5"), titles->end());
}

// ---- Composer state ---------------------------------------------------------

TEST_F(ClaudeComposerTest, ComposerStateReadsTheTextsAndDecidesFastMode) {
  struct Case {
    const char *name;
    std::string model;
    std::string effort;
    std::string indicator;
    std::optional<std::string> effortTitle;
    bool fast;
  };
  // The prefix "Effort:" is removed only in this exact case, but as often as it occurs. For fast
  // mode, an indicator that is on settles it. One that is off or empty leaves it to the model
  // title, where "fast" must follow a space in either case: "Model Faster" counts, "Fast Model"
  // doesn't.
  const std::vector<Case> cases{
      {"effort prefix removed", "Model 4.5", "Effort: High", "Fast mode off", "High", false},
      {"case-sensitive removal", "Model 4.5", "effort: high", "Fast mode off", "effort: high", false},
      {"every prefix removed", "Model 4.5", "Effort:Effort: Max", "Fast mode off", "Max", false},
      {"fast after a space", "Model 4.5 Fast", "Effort: High", "", "High", true},
      {"fast after a dot", "Model 4.5 \u00B7 Fast", "Effort: High", "", "High", true},
      {"fast first is off", "Fast Model", "Effort: High", "", "High", false},
      {"a substring counts", "Model Faster", "Effort: High", "", "High", true},
      {"the indicator on wins", "Model 4.5", "Effort: High", "  Fast  mode ON ", "High", true},
      {"the indicator off does not settle it", "Model 4.5 fast", "Effort: High", "Fast mode off", "High", true},
  };
  auto context = bridge->windowContext();
  ASSERT_TRUE(context);
  for (const auto &c : cases) {
    // The popups change their texts but not their identity, so one context serves all the cases.
    // The state reads the texts anew each time and takes the title lists from the context.
    composer->modelPopup()->title(c.model);
    composer->effortPopup()->title(c.effort);
    composer->fastModeIndicator()->description(c.indicator);
    auto state = bridge->composerState(*context);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->modelTitle, c.model) << c.name;
    EXPECT_EQ(state->effortTitle, c.effortTitle) << c.name;
    EXPECT_EQ(state->permissionTitle, "Accept edits") << c.name;
    EXPECT_EQ(state->isFastModeEnabled, c.fast) << c.name;
    EXPECT_EQ(state->modelTitles, context->modelTitles) << c.name;
  }

  // An untrimmed model text; no permission popup.
  composer->modelPopup()->removeAttribute("AXTitle");
  // The empty title and the value are joined with a space and not trimmed, which is where the
  // leading space in " Model 4.5" comes from.
  composer->modelPopup()->title("")->value("Model 4.5");
  composer->controls()->removeChild(composer->permissionPopup());
  context->controls.reset();
  auto state = bridge->composerState(*context);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->modelTitle, " Model 4.5");
  EXPECT_FALSE(state->permissionTitle);
  EXPECT_TRUE(state->effortTitle);

  // A missing permission popup merely leaves its title empty, but without the effort popup the
  // model can't be identified, so there is no state at all.
  composer->controls()->removeChild(composer->effortPopup());
  context->controls.reset();
  EXPECT_FALSE(bridge->composerState(*context));
}

// ---- Paste ------------------------------------------------------------------

TEST_F(ClaudeComposerTest, ABlankTextIsNoPendingTranscriptAndTheUserPasteboardIsUntouched) {
  userCopies("mine");
  // Comparing the count and not just the contents also rules out a write that was followed by a
  // restore.
  const auto changeCount = desktop.changeCount();
  auto result = finish(bridge->pasteText(" \n\t ", false)).value;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ClaudePasteError(domain::DictationActionFailure::noPendingTranscript));
  EXPECT_EQ(desktop.changeCount(), changeCount);
  EXPECT_TRUE(claude.receivedKeys().empty());
}

// The user's contents may come back only after Claude has read the pasteboard; restored earlier,
// the late paste would insert "mine". The text area is read back until the text shows up, so the
// whole takes a little over the 300 ms delay and not the full waiting time. The transcript is
// trimmed before it is pasted.
TEST_F(ClaudeComposerTest, APasteTakenLateIsVerifiedAndTheUserContentsComeBackAfterIt) {
  userCopies("mine");
  claude.focus(composer->textArea());
  composer->takePastesAfter(milliseconds(300));
  auto finished = finish(bridge->pasteText("  hello Claude \n", false));
  ASSERT_TRUE(finished.value);
  EXPECT_EQ(*finished.value, (dictation::ClaudeTranscriptPreparation{"hello Claude", true}));
  EXPECT_EQ(composer->text(), "hello Claude") << "the restore came after the fake took the paste";
  EXPECT_EQ(pasteboardText(), "mine");
  EXPECT_GE(finished.elapsed, milliseconds(300));
  EXPECT_LT(finished.elapsed, milliseconds(500));
  EXPECT_EQ(claude.receivedKeys(), (std::vector<FakeClaudeKey>{{9, platform::eventFlags::command}}));
}

TEST_F(ClaudeComposerTest, APasteNeverTakenIsUnverifiedAfterTheReadBackRunsOut) {
  userCopies("mine");
  composer->ignorePastes();
  auto finished = finish(bridge->pasteText("hello", false));
  ASSERT_TRUE(finished.value);
  // A paste that can't be confirmed is still a result and not an error, with the flag false. The
  // key was posted, so the text may have arrived without being seen.
  EXPECT_EQ(*finished.value, (dictation::ClaudeTranscriptPreparation{"hello", false}));
  EXPECT_EQ(composer->pastesReceived(), 1);
  EXPECT_EQ(pasteboardText(), "mine");
  // 180 ms of waiting and then a full second of reading back give at least 1180 ms, and the upper
  // bound leaves little room for more.
  EXPECT_GE(finished.elapsed, milliseconds(180) + milliseconds(1000));
  EXPECT_LT(finished.elapsed, milliseconds(1250));
}

TEST_F(ClaudeComposerTest, AnotherWriterDuringTheWaitKeepsItsContents) {
  userCopies("mine");
  composer->ignorePastes();
  // Falls within the wait, after the transcript was written and before the restore. Putting "mine"
  // back now would destroy a newer copy, so the restore has to notice that the contents are no
  // longer its own.
  main.postAfter(milliseconds(100), [this] { userCopies("theirs"); });
  auto result = finish(bridge->pasteText("hello", false)).value;
  ASSERT_TRUE(result);
  EXPECT_EQ(pasteboardText(), "theirs");
}

TEST_F(ClaudeComposerTest, PasteFailuresComeBeforeThePasteboardAndTheKey) {
  userCopies("mine");
  const auto changeCount = desktop.changeCount();
  desktop.setAccessibilityTrusted(false);
  auto untrusted = finish(bridge->pasteText("hello", false)).value;
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), ClaudePasteError(clients::ClaudeDesktopBridgeError(
                                   ClaudeDesktopControlFailure::accessibilityDenied)));
  desktop.setAccessibilityTrusted(true);

  // With false as the second argument the bridge must not bring Claude forward, so it fails. The
  // same request with true, at the end, succeeds from the same starting point.
  otherApplicationInFront();
  auto behind = finish(bridge->pasteText("hello", false)).value;
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error(),
            ClaudePasteError(clients::ClaudeDesktopBridgeError(ClaudeDesktopControlFailure::composerUnavailable)));
  // Neither failure may touch the pasteboard, not even to write and put back, because other
  // applications can see such a change.
  EXPECT_EQ(desktop.changeCount(), changeCount);
  EXPECT_TRUE(claude.receivedKeys().empty());

  // With activation, Claude comes forward and the paste goes through.
  auto activated = finish(bridge->pasteText("hello", true)).value;
  ASSERT_TRUE(activated);
  EXPECT_EQ(composer->pastesReceived(), 1);
  EXPECT_EQ(pasteboardText(), "mine");
}

TEST_F(ClaudeComposerTest, APasteAndAnotherCallersStartedTogetherRunInTurn) {
  userCopies("mine");
  claude.focus(composer->textArea());
  std::optional<core::TaskResult<automation::PasteResult>> other;
  // Goes to the paste service directly, as another caller would, and is started before the
  // bridge's request without waiting for its end.
  core::start(main, pastes.paste("first ", *claude.processIdentifier()),
              [&](core::TaskResult<automation::PasteResult> result) { other = std::move(result); });
  auto finished = finish(bridge->pasteText("second", false));
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(finished.value);
  EXPECT_TRUE(finished.value->isVerified);
  // Both texts arrive whole and in the order of the requests. Had they overlapped, the second
  // would have saved "first " as the user's contents and restored that at the end.
  EXPECT_EQ(composer->text(), "first second");
  EXPECT_EQ(pasteboardText(), "mine") << "neither paste took the other's text for the user's";
  // Two waits of 180 ms, one after the other; pastes running side by side could finish sooner.
  EXPECT_GE(finished.elapsed, milliseconds(360));
}

} // namespace
