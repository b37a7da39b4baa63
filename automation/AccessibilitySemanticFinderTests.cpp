/*
 * Runs the finder against a simulated desktop and checks what it returns and which reads it makes.
 * Each test builds a small element tree, searches from its root and compares the outcome, the
 * titles of the matches and the metrics. Where the batching of reads matters, the desktop's log of
 * accessibility calls is cleared after the tree is built and inspected after the search. Time
 * comes from a manual clock, so it passes only when a test advances it.
 */
#include "automation/AccessibilitySemanticFinder.h"

#include <gtest/gtest.h>

#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::platform::AccessibilityCall;
using vesk::platform::AccessibilityElement;
using vesk::platform::AccessibilityValue;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;
using Outcome = AccessibilitySearchOutcome;
using Cardinality = AccessibilitySearchCardinality;
using Policy = AccessibilityChildrenPolicy;

AccessibilitySemanticSelector buttons() {
  AccessibilitySemanticSelector selector;
  selector.roles = {"AXButton"};
  return selector;
}

class SemanticFinderTest : public ::testing::Test {
protected:
  // The order of these members matters: the desktop is built from the executor, and the finder
  // from the desktop and the executor's clock, so each must be declared after what it uses.
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  AccessibilitySemanticFinder finder{desktop, main.clock().monotonicClock()};
  vesk::platform::SimulatedApplication &app = desktop.launch("com.example.chat", "Chat");

  // A root whose children are `count` buttons, each titled by its index.
  SimulatedElementRef rootWithButtons(int count) {
    auto root = simulatedElement("AXWindow");
    // Titles follow the order of the children, so "Button 0" is the first one a breadth-first
    // search meets.
    for (int index = 0; index < count; ++index)
      root->child(simulatedElement("AXButton")->title("Button " + std::to_string(index)));
    app.root()->child(root);
    return root;
  }

  std::vector<std::string> titles(const AccessibilitySemanticSearchResult &result) {
    std::vector<std::string> out;
    for (const auto &match : result.matches) {
      auto title = desktop.copyAttributeValue(match, "AXTitle");
      // A match without a readable text title becomes "?", which makes the comparison fail visibly
      // instead of dereferencing nothing.
      out.push_back(title && title->text() ? *title->text() : "?");
    }
    return out;
  }
};

TEST_F(SemanticFinderTest, InvalidArgumentsEndTheSearchBeforeItReadsAnything) {
  auto root = rootWithButtons(2)->reference();
  AccessibilitySemanticSelector invalid;
  invalid.roles = {""};
  // Never stops anything; its mere presence beside exactlyOne is what the search must refuse.
  AccessibilityShouldStop stop = [](AccessibilitySemanticNode &, std::int64_t) { return false; };
  struct Case {
    const char *name;
    AccessibilitySemanticSelector selector;
    AccessibilitySearchLimits limits;
    Cardinality cardinality;
    std::int64_t prefetchFromDepth;
    bool withStop;
  };
  // Each row spoils one argument and keeps the others valid, so a failure points to a single
  // check. The limits are depth first, then budget.
  const Case cases[] = {
      {"visited 0", buttons(), {4, 0}, Cardinality::first(), 0, false},
      {"depth -1", buttons(), {-1, 10}, Cardinality::first(), 0, false},
      {"prefetch depth -1", buttons(), {4, 10}, Cardinality::first(), -1, false},
      {"up to 0", buttons(), {4, 10}, Cardinality::upTo(0), 0, false},
      {"invalid selector", invalid, {4, 10}, Cardinality::first(), 0, false},
      {"exactly one with a stop callback", buttons(), {4, 10}, Cardinality::exactlyOne(), 0, true},
  };
  for (const auto &c : cases) {
    desktop.clearAccessibilityCalls();
    auto result = finder.search(root, c.selector, c.limits, c.cardinality, Policy::all, {},
                                c.prefetchFromDepth, {}, c.withStop ? stop : AccessibilityShouldStop{});
    EXPECT_EQ(result.outcome, Outcome::invalidSelector) << c.name;
    EXPECT_TRUE(result.matches.empty()) << c.name;
    // Elapsed time is exactly 0 because the manual clock stands still, while attempts keeps its
    // default of 1.
    EXPECT_EQ(result.metrics, (AccessibilitySearchMetrics{0, 0, 0, 0, 1, false})) << c.name;
    EXPECT_TRUE(desktop.accessibilityCalls().empty()) << c.name;
  }

  // With both the selector and the root unusable, the selector is reported; the missing root shows
  // only once the selector is valid.
  EXPECT_EQ(finder.search(std::nullopt, invalid, {4, 10}, Cardinality::first(), Policy::all).outcome,
            Outcome::invalidSelector);
  EXPECT_EQ(finder.search(std::nullopt, buttons(), {4, 10}, Cardinality::first(), Policy::all).outcome,
            Outcome::rootUnavailable);
}

TEST_F(SemanticFinderTest, OutcomesFollowCardinalityMatchesAndBudget) {
  struct Case {
    const char *name;
    int buttons;
    std::int64_t maxVisited;
    Cardinality cardinality;
    Outcome outcome;
    std::vector<std::string> matches;
    std::int64_t visited;
    bool exhausted;
  };
  // Visited counts include the root, so finding "Button 0" takes 2. In "up to 3, budget ends after
  // two", the root and two buttons use the budget of 3 while a fourth entry waits in the queue, so
  // the budget counts as exhausted. In "whole tree exactly in budget", the queue holds just 3
  // entries and nothing waits, so the same budget gives a plain match.
  const Case cases[] = {
      {"first finds the first", 3, 10, Cardinality::first(), Outcome::matched, {"Button 0"}, 2, false},
      {"first on the last budgeted element", 3, 2, Cardinality::first(), Outcome::matched, {"Button 0"}, 2, true},
      {"first with nothing in budget", 3, 1, Cardinality::first(), Outcome::budgetExhausted, {}, 1, true},
      {"first without buttons", 0, 10, Cardinality::first(), Outcome::noMatch, {}, 1, false},
      {"exactly one of one", 1, 10, Cardinality::exactlyOne(), Outcome::matched, {"Button 0"}, 2, false},
      {"exactly one of two", 2, 10, Cardinality::exactlyOne(), Outcome::ambiguous, {"Button 0", "Button 1"}, 3, false},
      {"exactly one, budget ran out after one", 3, 2, Cardinality::exactlyOne(), Outcome::budgetExhausted, {"Button 0"}, 2, true},
      {"exactly one of none", 0, 10, Cardinality::exactlyOne(), Outcome::noMatch, {}, 1, false},
      {"up to 3 of 4 stops at the third", 4, 10, Cardinality::upTo(3), Outcome::matched, {"Button 0", "Button 1", "Button 2"}, 4, false},
      {"up to 3, budget ends after two", 4, 3, Cardinality::upTo(3), Outcome::budgetExhausted, {"Button 0", "Button 1"}, 3, true},
      {"up to 3 of 2", 2, 10, Cardinality::upTo(3), Outcome::matched, {"Button 0", "Button 1"}, 3, false},
      {"whole tree exactly in budget", 2, 3, Cardinality::upTo(3), Outcome::matched, {"Button 0", "Button 1"}, 3, false},
      {"up to 3 of none", 0, 10, Cardinality::upTo(3), Outcome::noMatch, {}, 1, false},
  };
  for (const auto &c : cases) {
    // Each case gets its own window under the application. The search starts at that window, so
    // the buttons of earlier cases stay out of its results.
    auto root = rootWithButtons(c.buttons);
    auto result = finder.search(root->reference(), buttons(), {4, c.maxVisited}, c.cardinality, Policy::all);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(titles(result), c.matches) << c.name;
    EXPECT_EQ(result.metrics.visitedCount, c.visited) << c.name;
    EXPECT_EQ(result.metrics.budgetExhausted, c.exhausted) << c.name;
    EXPECT_EQ(result.metrics.attempts, 1) << c.name;
  }
}

TEST_F(SemanticFinderTest, DepthZeroExaminesOnlyTheRoot) {
  auto root = rootWithButtons(2);
  auto result = finder.search(root->reference(), AccessibilitySemanticSelector::any(), {0, 10},
                              Cardinality::upTo(5), Policy::all);
  EXPECT_EQ(result.outcome, Outcome::matched);
  EXPECT_EQ(result.metrics.visitedCount, 1);
  EXPECT_EQ(result.firstMatch(), root->reference());
  // Children at the depth limit are not even queued, so the two buttons leave no trace here: the
  // search ended by depth, not by budget.
  EXPECT_FALSE(result.metrics.budgetExhausted);
}

TEST_F(SemanticFinderTest, AnElementReachedTwiceIsExaminedOnce) {
  auto root = rootWithButtons(0);
  auto shared = simulatedElement("AXButton")->title("Shared");
  auto group = simulatedElement("AXGroup")->child(shared);
  root->child(group);
  // Lists the shared button directly under the root as well as inside the group. It is queued from
  // the root's list first; when the group is expanded it is already known and is skipped, which
  // leaves three examined elements: root, group and button.
  root->attribute("AXChildren", AccessibilityValue::elements({group->reference(), shared->reference()}));
  auto result = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::upTo(5), Policy::all);
  EXPECT_EQ(titles(result), std::vector<std::string>{"Shared"});
  EXPECT_EQ(result.metrics.visitedCount, 3);
}

TEST_F(SemanticFinderTest, VisibleChildrenAreFollowedEvenWhenEmptyAndChildrenOtherwise) {
  auto root = rootWithButtons(0);
  auto hiddenRow = simulatedElement("AXGroup")->child(simulatedElement("AXButton")->title("Hidden"));
  // An empty visible list is set on purpose: it must keep the search out of this row, although its
  // AXChildren holds a button. The other row sets no visible list and is entered through
  // AXChildren.
  hiddenRow->visibleChildren({});
  auto plainRow = simulatedElement("AXGroup")->child(simulatedElement("AXButton")->title("Plain"));
  root->children({hiddenRow, plainRow});
  auto visible = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::upTo(5), Policy::visiblePreferred);
  EXPECT_EQ(titles(visible), std::vector<std::string>{"Plain"});
  auto all = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::upTo(5), Policy::all);
  EXPECT_EQ(titles(all), (std::vector<std::string>{"Hidden", "Plain"}));
}

TEST_F(SemanticFinderTest, ARoleFilterFetchesLabelsOnlyForElementsOfTheRightRole) {
  // As the sidebar toggle search does: buttons by a label over four
  // attributes, through the visible children.
  auto root = simulatedElement("AXWindow");
  root->children({simulatedElement("AXStaticText")->title("Chats"),
                  simulatedElement("AXButton")->description("Toggle Sidebar")});
  app.root()->child(root);
  AccessibilitySemanticSelector selector = buttons();
  // The button has no title, so the first non-empty label is its description. "Toggle Sidebar"
  // satisfies the lower-case query, so case does not count in this match.
  selector.label = AccessibilityLabelQuery{AccessibilityStringMatch::exact("toggle sidebar"),
                                           {"AXTitle", "AXDescription", "AXHelp", "AXValue"},
                                           AccessibilityLabelComposition::firstNonEmpty};
  desktop.clearAccessibilityCalls();
  auto result = finder.search(root->reference(), selector, {12, 512}, Cardinality::first(), Policy::visiblePreferred);
  EXPECT_EQ(result.outcome, Outcome::matched);

  std::vector<std::vector<std::string>> batches;
  // Keeps only the batch reads; single reads, such as a fallback to AXChildren, are left out of
  // this comparison.
  for (const auto &call : desktop.accessibilityCalls())
    if (call.kind == AccessibilityCall::Kind::copyMultipleAttributeValues)
      batches.push_back(call.names);
  const std::vector<std::string> roleAndChildren{"AXRole", "AXVisibleChildren"};
  const std::vector<std::string> label{"AXTitle", "AXDescription", "AXHelp", "AXValue"};
  // The window, the static text and the button each fetch role and children together. Only the
  // button passes the role filter, so the four label attributes are fetched once, not three times.
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{roleAndChildren, roleAndChildren,
                                                            roleAndChildren, label}));
  // The metric counts calls to the service, so a batch of several names adds one.
  EXPECT_EQ(result.metrics.attributeReadCount,
            static_cast<std::int64_t>(desktop.accessibilityCalls().size()));
}

TEST_F(SemanticFinderTest, ShallowNodesPrefetchOnlyTheirRole) {
  auto root = rootWithButtons(2);
  desktop.clearAccessibilityCalls();
  // The last argument starts full prefetching at depth 1, so the root at depth 0 gets only its
  // role in advance. The extra names come from an ordered set, which fixes AXPosition before
  // AXSize in the batch expected below.
  auto result = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::upTo(5), Policy::all,
                              {"AXPosition", "AXSize"}, 1);
  EXPECT_EQ(result.outcome, Outcome::matched);
  const auto &calls = desktop.accessibilityCalls();
  ASSERT_FALSE(calls.empty());
  // The root: its role alone, then its children on their own.
  EXPECT_EQ(calls[0].kind, AccessibilityCall::Kind::copyAttributeValue);
  EXPECT_EQ(calls[0].names, std::vector<std::string>{"AXRole"});
  EXPECT_EQ(calls[1].names, std::vector<std::string>{"AXChildren"});
  // Each button: role, the extra attributes and its children in one batch.
  EXPECT_EQ(calls[2].names, (std::vector<std::string>{"AXRole", "AXPosition", "AXSize", "AXChildren"}));
}

TEST_F(SemanticFinderTest, CallbacksSteerTheSearch) {
  auto root = simulatedElement("AXWindow");
  auto sidebar = simulatedElement("AXGroup")->identifier("sidebar")->children(
      {simulatedElement("AXButton")->title("In sidebar")});
  auto content = simulatedElement("AXGroup")->children(
      {simulatedElement("AXStaticText")->title("Text"), simulatedElement("AXButton")->title("In content")});
  root->children({sidebar, content});
  app.root()->child(root);

  // The sidebar group itself is still examined; only its children are kept out. A node without an
  // identifier compares unequal to "sidebar" and is entered.
  auto outsideSidebar = [](AccessibilitySemanticNode &node, std::int64_t) {
    return node.attribute("AXIdentifier") != "sidebar";
  };
  auto result = finder.search(root->reference(), buttons(), {4, 20}, Cardinality::upTo(5), Policy::all, {}, 0,
                              outsideSidebar);
  EXPECT_EQ(titles(result), std::vector<std::string>{"In content"});

  // Runs only on nodes that the selector already matched, so the groups and the text never reach
  // it.
  auto rejectContent = [](AccessibilitySemanticNode &node) { return node.attribute("AXTitle") != "In content"; };
  result = finder.search(root->reference(), buttons(), {4, 20}, Cardinality::upTo(5), Policy::all, {}, 0, {}, {},
                         rejectContent);
  EXPECT_EQ(titles(result), std::vector<std::string>{"In sidebar"});

  // The stop callback sees every examined node, role-filtered ones too.
  std::vector<std::pair<std::string, std::int64_t>> seen;
  auto stopAtText = [&](AccessibilitySemanticNode &node, std::int64_t matchCount) {
    seen.emplace_back(node.attribute("AXRole").value_or(""), matchCount);
    return node.attribute("AXRole") == "AXStaticText";
  };
  result = finder.search(root->reference(), buttons(), {4, 20}, Cardinality::upTo(5), Policy::all, {}, 0, {},
                         stopAtText);
  // The walk goes level by level: window, both groups, then their children. The button in the
  // sidebar already reports 1, because the count includes the node being examined. The stop at the
  // text comes before "In content" is reached.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"AXWindow", 0}, {"AXGroup", 0}, {"AXGroup", 0}, {"AXButton", 1}, {"AXStaticText", 1}}));
  // A stop by callback has no outcome of its own: one match was found and the budget of 20 was not
  // used up, so the result is a plain match.
  EXPECT_EQ(result.outcome, Outcome::matched);
  EXPECT_EQ(result.metrics.visitedCount, 5);
}

TEST_F(SemanticFinderTest, ReadFailuresAreCountedAndNeverEndTheSearch) {
  auto root = rootWithButtons(1);
  // The failed batch leaves this button without a role, so it does not pass the role filter. It
  // still counts as visited, and the button after it is found as usual.
  root->child(simulatedElement("AXButton")->failBatchReads());
  root->child(simulatedElement("AXButton")->title("Last"));
  auto result = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::upTo(5), Policy::all);
  EXPECT_EQ(titles(result), (std::vector<std::string>{"Button 0", "Last"}));
  // Its batch of role and children failed as a whole.
  EXPECT_EQ(result.metrics.attributeFailureCount, 2);
  EXPECT_EQ(result.metrics.visitedCount, 4);

  // The finder checks only that a root was passed, not that it answers. any() accepts this
  // element, so the search ends as matched after one node rather than as rootUnavailable.
  auto gone = finder.search(desktop.applicationElement(31337), AccessibilitySemanticSelector::any(), {4, 10},
                            Cardinality::first(), Policy::all);
  EXPECT_EQ(gone.outcome, Outcome::matched);
  EXPECT_EQ(gone.metrics.visitedCount, 1);
}

TEST_F(SemanticFinderTest, ElapsedTimeIsMeasuredOnTheInjectedClock) {
  auto root = rootWithButtons(1);
  std::int64_t calls = 0;
  // The window fails the role filter and first() ends the search at the button, so this runs once.
  // Its advance of 7 ms is then the whole elapsed time: 7,000,000 ns.
  auto slowAccept = [&](AccessibilitySemanticNode &) {
    ++calls;
    main.clock().advance(std::chrono::milliseconds(7));
    return true;
  };
  auto result = finder.search(root->reference(), buttons(), {4, 10}, Cardinality::first(), Policy::all, {}, 0, {},
                              {}, slowAccept);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.metrics.elapsedNanoseconds, 7'000'000u);
  EXPECT_EQ(result.metrics.elapsedMilliseconds(), 7u);
  EXPECT_EQ(vesk::core::enumName(result.outcome), "matched");
  EXPECT_EQ(vesk::core::enumFromName<Outcome>("budgetExhausted"), Outcome::budgetExhausted);
  // Names are compared with their case, so a capital letter gives no value.
  EXPECT_FALSE(vesk::core::enumFromName<Outcome>("Matched"));
}

} // namespace
