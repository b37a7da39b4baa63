/*
 * Checks the editable-text test, the walk up from the focused element and the rectangle overlap
 * test. The first two run against a simulated desktop and application, while the rectangle test
 * works on plain numbers and needs neither. Each table entry has a name that is printed when its
 * expectation fails.
 */
#include "automation/AccessibilityEditableText.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "automation/testing/SimulatedElementTest.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::automation::testing::SimulatedElementTest;
using vesk::platform::AccessibilityRect;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;

class EditableTextTest : public SimulatedElementTest {};

TEST_F(EditableTextTest, OnlyATextAreaOrFieldWithWritableTextIsEditable) {
  struct Case {
    const char *name;
    std::function<SimulatedElementRef()> element;
    bool editable;
  };
  // The refused settability query must count as not settable, and since "AXSelectedText" is not
  // settable there either, both halves of the test give false. The button is turned away by its
  // role before its settable value matters.
  const Case cases[] = {
      {"a text area with a settable value", [] { return simulatedElement("AXTextArea")->settable("AXValue"); }, true},
      {"a text field with settable selected text",
       [] { return simulatedElement("AXTextField")->settable("AXSelectedText"); }, true},
      {"a text area that cannot be written", [] { return simulatedElement("AXTextArea"); }, false},
      {"a text area whose settability cannot be asked",
       [] { return simulatedElement("AXTextArea")->settable("AXValue")->failSettabilityQuery("AXValue"); }, false},
      {"a button with a settable value", [] { return simulatedElement("AXButton")->settable("AXValue"); }, false},
  };
  for (const auto &c : cases) {
    auto element = add(c.element());
    EXPECT_EQ(isEditableTextElement(desktop, element->reference()), c.editable) << c.name;
  }
}

TEST_F(EditableTextTest, TheFocusedWalkExaminesTwentyElementsTheFocusedOneFirst) {
  struct Case {
    const char *name;
    int levelsBelowTheTextArea;
    bool found;
  };
  // With 19 levels the text area is the twentieth element examined and is still found; with 20
  // levels it would be the twenty-first, and the walk has stopped.
  for (const auto &c : std::vector<Case>{{"the text area itself", 0, true},
                                         {"19 levels below it", 19, true},
                                         {"20 levels below it", 20, false}}) {
    auto textArea = add(simulatedElement("AXTextArea")->settable("AXValue"));
    SimulatedElementRef focused = textArea;
    // Each pass hangs a static text below the last one and moves the focus down to it. That role
    // never qualifies, so the walk has to climb through every level.
    for (int level = 0; level < c.levelsBelowTheTextArea; ++level) {
      auto inner = simulatedElement("AXStaticText");
      focused->child(inner);
      focused = inner;
    }
    // The same root serves every case, so the focus must point at the new chain before the walk
    // starts.
    app->root()->attribute("AXFocusedUIElement", focused->reference());
    auto found = focusedEditableText(desktop, app->root()->reference());
    EXPECT_EQ(found, c.found ? std::optional(textArea->reference()) : std::nullopt) << c.name;
  }
  // An editable element inside the focused one is not looked for.
  auto group = add(simulatedElement("AXGroup"));
  group->child(simulatedElement("AXTextArea")->settable("AXValue"));
  app->root()->attribute("AXFocusedUIElement", group->reference());
  EXPECT_FALSE(focusedEditableText(desktop, app->root()->reference()));
}

TEST(AccessibilityRects, OverlappingFramesIntersectAndTouchingOnesDoNot) {
  struct Case {
    const char *name;
    AccessibilityRect other;
    bool intersects;
  };
  // The region spans x 100 to 300 and y 100 to 200.
  const AccessibilityRect region{{100, 100}, {200, 100}};
  // A negative width extends to the left of the origin: x 120 with width -10 covers 110 to 120 and
  // overlaps, while x 100 with width -10 covers 90 to 100 and only touches.
  const Case cases[] = {
      {"inside", {{150, 120}, {10, 10}}, true},
      {"overlapping the lower edge", {{150, 190}, {10, 50}}, true},
      {"touching the right edge", {{300, 120}, {10, 10}}, false},
      {"touching the top edge", {{150, 90}, {10, 10}}, false},
      {"wholly above", {{150, 0}, {10, 50}}, false},
      {"a negative size reaching in", {{120, 90}, {-10, 20}}, true},
      {"a negative size touching the left edge", {{100, 120}, {-10, 10}}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(accessibilityRectsIntersect(c.other, region), c.intersects) << c.name;
    // Swapping the arguments puts the negative size on the other side, so both parameters have to
    // be standardized.
    EXPECT_EQ(accessibilityRectsIntersect(region, c.other), c.intersects) << c.name;
  }
}

} // namespace
