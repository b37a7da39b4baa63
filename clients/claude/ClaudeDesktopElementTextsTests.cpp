/*
 * Checks how texts, menu rows and URLs read from Claude Desktop's window are interpreted, with
 * simulated elements in place of the real window. Most tests are tables: a row holds an input and
 * the result it must give, and a failing row prints its name or input. Tests that read elements
 * pass the fixture's `desktop` as the accessibility service; the focused-menu test also steers the
 * fixture's simulated application and asks its `bridge`. The others work on plain strings and need
 * no fixture.
 */
#include "clients/claude/ClaudeDesktopElementTexts.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/AccessibilitySemanticNode.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/testing/ClaudeBridgeFixture.h"

namespace {

using namespace vesk;
using clients::combinedAccessibilityText;
using clients::menuOptionTitle;
using clients::normalizedPermissionMode;
using clients::permissionPopupTitle;
using clients::strippingTrailingDigit;
using clients::claude::testing::ClaudeBridgeFixture;
using platform::AccessibilityURL;
using platform::AccessibilityValue;
using platform::SimulatedElementRef;
using platform::simulatedElement;

// GoogleTest builds a new fixture object for each test, so elements and focus set up in one test
// do not carry over to the next. Protected inheritance is enough for the test bodies, which are
// members of classes derived from this one.
class ClaudeElementTextsTest : public ::testing::Test, protected ClaudeBridgeFixture {};

// An empty string still takes its place in the join and an absent one does not: an empty title
// before "x" gives " x", while an unreadable title before "v" gives just "v".
TEST_F(ClaudeElementTextsTest, CombinedTextKeepsEveryPresentStringEmptyOnesIncluded) {
  struct Case {
    const char *name;
    SimulatedElementRef element;
    std::string expected;
  };
  // The builder calls in the four-label row run in reverse, so the expected text proves that the
  // order comes from the function and not from the element. Its double space is the separator
  // followed by the value's own leading space.
  const std::vector<Case> cases{
      {"value only", simulatedElement("AXButton")->value("Model"), "Model"},
      {"empty title counts", simulatedElement("AXButton")->title("")->value("x"), " x"},
      {"nothing exposed", simulatedElement("AXButton"), ""},
      {"all four in order, untrimmed",
       simulatedElement("AXButton")->value(" v ")->help("h")->description("d")->title("t"), "t d h  v "},
      {"a numeric value is absent", simulatedElement("AXSlider")->title("Effort")->value(AccessibilityValue(3)),
       "Effort"},
      {"an unreadable title is absent", simulatedElement("AXButton")->title("t")->failRead("AXTitle")->value("v"),
       "v"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(combinedAccessibilityText(desktop, c.element->reference()), c.expected) << c.name;
}

// Each unchanged row breaks one condition: "Fast 2" has two words, "Big Model 1" has no numeric
// character in the word before the digit, and "Model 4.5 10" ends in a word of two characters.
TEST(ClaudeElementTexts, StrippingTrailingDigitNeedsThreeWordsAndANumberBeforeTheDigit) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Model 4.5 2", "Model 4.5"},
      {"Model  4.5   2", "Model 4.5"},
      {"Model 4.5", "Model 4.5"},
      {"Fast 2", "Fast 2"},
      {"Big Model 1", "Big Model 1"},
      {"Model 4.5 10", "Model 4.5 10"},
      // An unchanged text keeps its own spacing.
      {"  Big  Model 1 ", "  Big  Model 1 "},
      // Numeric characters of any script count.
      {"Model 4.5 \u0663", "Model 4.5"},
      {"Model \u0664.\u0665 2", "Model \u0664.\u0665"},
      {"Model 4.5 x", "Model 4.5 x"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(strippingTrailingDigit(c.text), c.expected) << c.text;
}

// The digit is stripped from a row's own labels but not from a static text below it: "Model 4.5 3"
// stays whole as a static text's value and becomes "Model 4.5" as a title.
TEST_F(ClaudeElementTextsTest, MenuOptionTitlePrefersTheRowsStaticTextThenItsLabels) {
  struct Case {
    const char *name;
    SimulatedElementRef element;
    std::string expected;
  };
  // Blank and absent differ by source. A blank static text or title passes the search on, but a
  // description that is present and empty ends it, so that row gives "" although its value is "v".
  // In " Sonnet 4 5 " the trimmed text has three words and "4" is numeric, so "5" is dropped.
  const std::vector<Case> cases{
      {"static text wins, unstripped",
       simulatedElement("AXMenuItem")
           ->title("Model 4.5 3")
           ->child(simulatedElement("AXGroup")->child(simulatedElement("AXStaticText")->value(" Model 4.5 "))),
       "Model 4.5"},
      {"a static text keeps its own digit",
       simulatedElement("AXMenuItem")->title("x")->child(simulatedElement("AXStaticText")->value("Model 4.5 3")),
       "Model 4.5 3"},
      {"a blank static text falls to the stripped title",
       simulatedElement("AXMenuItem")->title(" Model 4.5 3 ")->child(simulatedElement("AXStaticText")->value("  ")),
       "Model 4.5"},
      {"a static text row never reads its descendants",
       simulatedElement("AXStaticText")->title("Own 4 2")->child(simulatedElement("AXStaticText")->value("Inner")),
       "Own 4"},
      {"an empty title falls to the first present other value",
       simulatedElement("AXMenuItem")->title(" ")->help(" Sonnet 4 5 ")->value("ignored"), "Sonnet 4"},
      {"a present empty description is taken", simulatedElement("AXMenuItem")->description("")->value("v"), ""},
      {"nothing at all", simulatedElement("AXMenuItem"), ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(menuOptionTitle(desktop, c.element->reference()), c.expected) << c.name;
}

TEST(ClaudeElementTexts, PermissionModesFromTitlesAndTitlesFromModes) {
  struct ModeCase {
    std::string title;
    std::optional<std::string> mode;
  };
  // Plan wins when a title names both plan and bypass. "Autopilot" shows that a title merely
  // beginning with "auto" is not enough, and "accept  edits" fails because its two inner spaces
  // are not collapsed.
  const std::vector<ModeCase> modes{
      {"  Auto accept edits ", "acceptEdits"},
      {"Accept edits", "acceptEdits"},
      {"Ask permissions", "default"},
      {"Manual", "default"},
      {"DEFAULT", "default"},
      {"Plan mode", "plan"},
      {"plan", "plan"},
      {"Plan mode or bypass permissions", "plan"},
      {"Bypass permissions", "bypassPermissions"},
      {"AUTO", "auto"},
      {"Auto mode", "auto"},
      {"Autopilot", std::nullopt},
      {"Default mode", std::nullopt},
      {"accept  edits", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : modes)
    EXPECT_EQ(normalizedPermissionMode(c.title), c.mode) << c.title;

  // The struct is reused the other way round here: `title` holds the mode id passed in and `mode`
  // the popup title expected back. "manual" gives none because it is a title and not an id; the id
  // behind it is "default".
  const std::vector<ModeCase> titles{
      {"default", "Manual"},          {"acceptEdits", "Accept edits"},
      {"plan", "Plan"},               {"auto", "Auto"},
      {"BYPASSPERMISSIONS", "Bypass permissions"},
      {" plan", std::nullopt},        {"manual", std::nullopt},
  };
  for (const auto &c : titles)
    EXPECT_EQ(permissionPopupTitle(c.title), c.mode) << c.title;
}

// Covers both the order of the walk and its limit on elements examined.
TEST_F(ClaudeElementTextsTest, DescendantsAreBreadthFirstWithoutTheElementAndAtMost127) {
  auto root = simulatedElement("AXGroup");
  auto first = simulatedElement("AXGroup")->title("first");
  auto second = simulatedElement("AXGroup")->title("second");
  first->child(simulatedElement("AXStaticText")->title("deep"));
  root->children({first, second});
  auto found = clients::accessibilityDescendants(desktop, root->reference());
  // The third element is the one below `first`. A depth-first walk would return it at index 1,
  // ahead of `second`.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], first->reference());
  EXPECT_EQ(found[1], second->reference());

  auto wide = simulatedElement("AXGroup");
  // 200 children exceed the limit of 128 elements examined. The starting element uses up one of
  // those and is left out of the result, which leaves 127.
  for (int index = 0; index < 200; ++index)
    wide->child(simulatedElement("AXMenuItem"));
  EXPECT_EQ(clients::accessibilityDescendants(desktop, wide->reference()).size(), 127u);
}

// The count includes the focused element: with 0 levels the menu itself has the focus, with 11 it
// is the twelfth element on the way up, and with 12 it is the thirteenth and out of reach.
TEST_F(ClaudeElementTextsTest, FocusedMenuIsFoundWithinTwelveElementsOfTheFocus) {
  claude.launch();
  EXPECT_FALSE(bridge->focusedMenu()) << "nothing focused";
  for (int levels : {0, 11, 12}) {
    auto menu = simulatedElement("AXMenu");
    // Menus from earlier rounds stay under the application. The last round must still find none,
    // so a menu elsewhere in the tree does not count; only the chain above the focus does.
    claude.applicationElement()->child(menu);
    SimulatedElementRef focused = menu;
    for (int level = 0; level < levels; ++level) {
      auto below = simulatedElement("AXGroup");
      focused->child(below);
      focused = below;
    }
    claude.focus(focused);
    auto found = bridge->focusedMenu();
    if (levels < 12)
      EXPECT_EQ(found, std::optional(menu->reference())) << levels;
    else
      EXPECT_FALSE(found) << levels;
  }
  claude.quit();
  EXPECT_FALSE(bridge->focusedMenu()) << "no process";
}

// The chain is composer, page, window. Each step changes one "AXURL" and asks again from the
// composer, so the steps build on each other and their order matters.
TEST_F(ClaudeElementTextsTest, UrlCarrierWalksUpToTheStopElementIncluded) {
  auto window = simulatedElement("AXWindow");
  auto page = simulatedElement("AXWebArea");
  auto composer = simulatedElement("AXTextArea");
  window->child(page->child(composer));
  EXPECT_FALSE(clients::urlCarrier(desktop, composer->reference(), window->reference())) << "no URL anywhere";

  window->attribute("AXURL", AccessibilityURL{"https://claude.ai/epitaxy/w"});
  EXPECT_EQ(clients::urlCarrier(desktop, composer->reference(), window->reference()),
            std::optional(window->reference()));
  // Above the stop element nothing is looked at.
  EXPECT_FALSE(clients::urlCarrier(desktop, composer->reference(), page->reference()));

  page->attribute("AXURL", "not a url");
  EXPECT_EQ(clients::urlCarrier(desktop, composer->reference(), window->reference()),
            std::optional(window->reference()))
      << "a string that does not parse carries nothing";
  // The window still carries its own URL from before, so getting the page shows that the nearest
  // carrier wins.
  page->attribute("AXURL", "https://claude.ai/epitaxy/p");
  EXPECT_EQ(clients::urlCarrier(desktop, composer->reference(), window->reference()),
            std::optional(page->reference()));
  EXPECT_EQ(clients::elementURL(desktop, "AXURL", page->reference()), "https://claude.ai/epitaxy/p");
  // A number is neither a URL value nor a string, so the attribute reads as none even though it is
  // present.
  page->attribute("AXURL", AccessibilityValue(1));
  EXPECT_FALSE(clients::elementURL(desktop, "AXURL", page->reference()));

  // A chain longer than the walk: the carrier 20 elements up is the last
  // one examined.
  for (int depth : {19, 20}) {
    // The top element is both the only carrier and the stop element. As the stop element is itself
    // tested, a missing result can only come from the walk's limit.
    auto top = simulatedElement("AXGroup")->attribute("AXURL", AccessibilityURL{"https://claude.ai/"});
    SimulatedElementRef start = top;
    for (int level = 0; level < depth; ++level) {
      auto below = simulatedElement("AXGroup");
      start->child(below);
      start = below;
    }
    // The start counts as the first element: at depth 19 the top is the twentieth and is found, at
    // depth 20 it is the twenty-first and is not.
    EXPECT_EQ(clients::urlCarrier(desktop, start->reference(), top->reference()).has_value(), depth < 20) << depth;
  }
}

// The value counts only as part of the joined text. With title "x" and value "Send" the join is "x
// send", which does not equal "send"; with "Fast" and "mode on" it is "fast mode on", which
// matches.
TEST_F(ClaudeElementTextsTest, LabelMatchesOneLabelOrAllFourJoined) {
  struct Case {
    const char *name;
    SimulatedElementRef element;
    std::string title;
    bool matches;
  };
  const std::vector<Case> cases{
      {"title, normalised", simulatedElement("AXButton")->title("  New   TASK "), "new task", true},
      {"help alone", simulatedElement("AXButton")->title("x")->help("Voice mode"), "voice mode", true},
      {"value alone is not a label", simulatedElement("AXButton")->title("x")->value("Send"), "send", false},
      {"all four joined", simulatedElement("AXButton")->title("Fast")->value("mode on"), "fast mode on", true},
      {"absent ones skipped", simulatedElement("AXButton")->description("A")->value("B"), "a b", true},
      {"nothing", simulatedElement("AXButton"), "x", false},
  };
  for (const auto &c : cases) {
    // Each row gets a node with a search counter of its own, so the rows share no counter.
    automation::AccessibilitySemanticNode node(desktop, c.element->reference(),
                                               std::make_shared<automation::AccessibilitySearchCounter>());
    EXPECT_EQ(clients::labelMatchesTitle(node, c.title), c.matches) << c.name;
  }
}

// The host must be exactly claude.ai and the path component is matched with its case. The first
// "epitaxy" decides, so the longer path gives "local_1" and not "2". An empty component after it
// gives none, and percent escapes are decoded: "local%5Fa%20b" becomes "local_a b".
TEST(ClaudeElementTexts, SessionIDIsTheComponentAfterEpitaxyOnClaudeAi) {
  using Bridge = clients::ClaudeDesktopAccessibilityBridge;
  struct Case {
    std::string url;
    std::optional<std::string> sessionID;
  };
  const std::vector<Case> cases{
      {"https://claude.ai/epitaxy/abc", "abc"},
      {"https://claude.ai/code/epitaxy/local_1/epitaxy/2", "local_1"},
      {"https://example.com/epitaxy/abc", std::nullopt},
      {"https://sub.claude.ai/epitaxy/abc", std::nullopt},
      {"https://claude.ai/epitaxy", std::nullopt},
      {"https://claude.ai/epitaxy/", std::nullopt},
      {"https://claude.ai/Epitaxy/abc", std::nullopt},
      {"https://claude.ai/epitaxy/local%5Fa%20b", "local_a b"},
      {"epitaxy/abc", std::nullopt},
      {"https://claude.ai:x/epitaxy/abc", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Bridge::sessionIDFromURL(c.url), c.sessionID) << c.url;
}

} // namespace
