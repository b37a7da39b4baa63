/*
 * Runs the frame, children and title helpers against simulated elements and checks both their
 * answers and the calls they cost. The desktop keeps a log of the calls made to it, and a counter
 * keeps the reads and failures of the semantic nodes. Frames and children are fetched both
 * directly and through a node, so the two paths are held to the same result; titles are checked on
 * the direct path alone. Where calls are counted, the order of the steps matters, since a further
 * read would change the log.
 */
#include "automation/AccessibilityElementOperations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/AccessibilitySemanticNode.h"
#include "automation/testing/SimulatedElementTest.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::automation::testing::SimulatedElementTest;
using vesk::platform::AccessibilityCall;
using vesk::platform::AccessibilityElement;
using vesk::platform::AccessibilityPackedValue;
using vesk::platform::AccessibilityPoint;
using vesk::platform::AccessibilityRect;
using vesk::platform::AccessibilitySize;
using vesk::platform::AccessibilityValue;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;

class ElementHelperTest : public SimulatedElementTest {
protected:
  std::size_t calls(AccessibilityCall::Kind kind) const { return desktop.accessibilityCallCount(kind); }
};

// This and the packed size below both wrap two numbers and differ only in kind, which lets the
// frame cases put one where the other belongs.
AccessibilityValue packedPoint(double x, double y) {
  return AccessibilityPackedValue{AccessibilityPoint{x, y}};
}
AccessibilityValue packedSize(double width, double height) {
  return AccessibilityPackedValue{AccessibilitySize{width, height}};
}

TEST_F(ElementHelperTest, AFrameNeedsAPackedPointAndAPackedSizeOnBothPaths) {
  struct Case {
    const char *name;
    std::function<SimulatedElementRef()> element;
    std::optional<AccessibilityRect> frame;
  };
  // Each case builds its element through a function, so the element is created when the loop
  // reaches it. The expected frame is given once and serves both the direct path and the node.
  const Case cases[] = {
      {"position and size",
       [] { return simulatedElement("AXWindow")->frame(10, 20, 300, 200); },
       AccessibilityRect{{10, 20}, {300, 200}}},
      {"a position without a size",
       [] { return simulatedElement("AXWindow")->attribute("AXPosition", packedPoint(10, 20)); },
       std::nullopt},
      {"a size without a position",
       [] { return simulatedElement("AXWindow")->attribute("AXSize", packedSize(300, 200)); },
       std::nullopt},
      {"the position is packed as a size",
       [] {
         // The numbers would make a good position, so only the packed kind can cause the refusal.
         return simulatedElement("AXWindow")
             ->attribute("AXPosition", packedSize(10, 20))
             ->attribute("AXSize", packedSize(300, 200));
       },
       std::nullopt},
      {"the size is packed as a point",
       [] {
         // The mirrored case: the position is accepted, the size is read as well, and the frame
         // fails only when a size is asked of a packed point.
         return simulatedElement("AXWindow")
             ->attribute("AXPosition", packedPoint(10, 20))
             ->attribute("AXSize", packedPoint(300, 200));
       },
       std::nullopt},
      {"the position is text",
       [] {
         // Text is not a packed value, so the helper gives up at the position although the size is
         // valid.
         return simulatedElement("AXWindow")
             ->attribute("AXPosition", "10,20")
             ->attribute("AXSize", packedSize(300, 200));
       },
       std::nullopt},
      {"the size cannot be read",
       [] { return simulatedElement("AXWindow")->frame(10, 20, 300, 200)->failRead("AXSize"); },
       std::nullopt},
      {"an element that stopped answering",
       [] {
         // The frame is set before the element stops answering, so the missing result comes from
         // the failing reads and not from absent attributes.
         auto window = simulatedElement("AXWindow")->frame(10, 20, 300, 200);
         window->stopAnswering();
         return window;
       },
       std::nullopt},
  };
  for (const auto &c : cases) {
    auto element = add(c.element());
    EXPECT_EQ(accessibilityFrame(desktop, element->reference()), c.frame) << c.name;
    auto n = node(element);
    EXPECT_EQ(n.frame(), c.frame) << c.name << " (node)";
  }
}

TEST_F(ElementHelperTest, AMissingPositionIsNotFollowedByASizeRead) {
  auto element = add(simulatedElement("AXWindow")->attribute("AXSize", packedSize(300, 200)));
  EXPECT_FALSE(accessibilityFrame(desktop, element->reference()));
  // The size is there to be read, so a single logged read shows that the helper returned early;
  // the name checked below shows that the read was the position.
  EXPECT_EQ(calls(AccessibilityCall::Kind::copyAttributeValue), 1u);
  ASSERT_EQ(desktop.accessibilityCalls().size(), 1u);
  EXPECT_EQ(desktop.accessibilityCalls()[0].names, std::vector<std::string>{"AXPosition"});
}

TEST_F(ElementHelperTest, ANodeReadsItsFrameOnceAndCountsTheReads) {
  auto element = add(simulatedElement("AXWindow")->frame(1, 2, 3, 4));
  auto n = node(element);
  EXPECT_EQ(n.frame(), (AccessibilityRect{{1, 2}, {3, 4}}));
  EXPECT_EQ(n.frame(), (AccessibilityRect{{1, 2}, {3, 4}}));
  // One frame takes two reads, position and size. The second request adds none because the node
  // keeps its answer; without that the log would hold four.
  EXPECT_EQ(calls(AccessibilityCall::Kind::copyAttributeValue), 2u);
  EXPECT_EQ(counter->attributeReads, 2);
  EXPECT_EQ(counter->attributeFailures, 0);
}

TEST_F(ElementHelperTest, LimitedChildrenCostOneCountAndOneRangedReadOfTheLimit) {
  auto list = simulatedElement("AXList");
  std::vector<AccessibilityElement> rows;
  // The list is far longer than the limit, so the result cannot come out right by returning every
  // child.
  for (int index = 0; index < 500; ++index) {
    auto row = simulatedElement("AXRow");
    list->child(row);
    rows.push_back(row->reference());
  }
  add(list);
  // Comparing references, not just the size, also checks that the children keep their order.
  const std::vector<AccessibilityElement> firstSix(rows.begin(), rows.begin() + 6);

  EXPECT_EQ(accessibilityChildren(desktop, list->reference(), 6), firstSix);
  EXPECT_EQ(calls(AccessibilityCall::Kind::attributeValueCount), 1u);
  EXPECT_EQ(calls(AccessibilityCall::Kind::copyAttributeValues), 1u);
  // The total rules out calls of any other kind, which the two counts above would not reveal.
  EXPECT_EQ(desktop.accessibilityCalls().size(), 2u) << "no whole-list read besides";

  // The node reads through the same helper, counts both calls and keeps
  // the answer for that limit.
  desktop.clearAccessibilityCalls();
  auto n = node(list);
  auto children = n.limitedChildren(6);
  std::vector<AccessibilityElement> seen;
  for (const auto &child : children)
    seen.push_back(child.element());
  EXPECT_EQ(seen, firstSix);
  // The limit is the same as before, so this is answered from what the node kept, and the log
  // below still holds only one count and one ranged copy.
  EXPECT_EQ(n.limitedChildren(6).size(), 6u);
  EXPECT_EQ(desktop.accessibilityCalls().size(), 2u);
  // The counter treats the count and the ranged copy as one read each.
  EXPECT_EQ(counter->attributeReads, 2);
}

TEST_F(ElementHelperTest, ChildrenTable) {
  struct Case {
    const char *name;
    std::function<SimulatedElementRef()> element;
    // The ranged reads are expected of the direct path, and the failures of the node path, which
    // is the one that counts them.
    std::int64_t limit;
    std::size_t children;
    std::size_t rangedReads;
    std::int64_t nodeFailures;
  };
  auto withRows = [](int count) {
    auto list = simulatedElement("AXList");
    for (int index = 0; index < count; ++index)
      list->child(simulatedElement("AXRow"));
    return list;
  };
  // An element with no children is an ordinary answer and counts no failure, while a null
  // "AXChildren" counts one. Neither leads to a ranged read. A ranged read that fails has already
  // been made, so that case expects one read and one failure.
  const Case cases[] = {
      {"a limit above the count returns all", [&] { return withRows(3); }, 10, 3, 1, 0},
      {"a limit equal to the count", [&] { return withRows(3); }, 3, 3, 1, 0},
      {"no children: no ranged read", [] { return simulatedElement("AXStaticText"); }, 5, 0, 0, 0},
      {"a limit below 1 reads nothing", [&] { return withRows(3); }, 0, 0, 0, 0},
      {"no \"AXChildren\" at all",
       [] { return simulatedElement("AXGroup")->attribute("AXChildren", vesk::platform::AccessibilityNull{}); },
       5, 0, 0, 1},
      {"a failing count", [&] { return withRows(3)->failValueCount("AXChildren"); }, 5, 0, 0, 1},
      {"a failing ranged read", [&] { return withRows(3)->failRangedRead("AXChildren"); }, 5, 0, 1, 1},
      {"children that are not elements",
       [] {
         // The list has two entries, so the count succeeds and the ranged copy is made; it is then
         // refused because the entries are texts.
         return simulatedElement("AXGroup")->attribute(
             "AXChildren", AccessibilityValue::List{AccessibilityValue("a"), AccessibilityValue("b")});
       },
       5, 0, 1, 1},
  };
  for (const auto &c : cases) {
    auto element = add(c.element());
    EXPECT_EQ(accessibilityChildren(desktop, element->reference(), c.limit).size(), c.children) << c.name;
    // The calls are compared before the node is used, because the node would repeat them on the
    // same element and raise the numbers.
    EXPECT_EQ(calls(AccessibilityCall::Kind::copyAttributeValues), c.rangedReads) << c.name;
    // A plain copy of the attribute would bring over the whole list, so none is allowed, even in
    // the cases that fail.
    EXPECT_EQ(calls(AccessibilityCall::Kind::copyAttributeValue), 0u) << c.name;

    // A new counter for each case keeps earlier failures out of the comparison. It has to be in
    // place before the node is made.
    counter = std::make_shared<AccessibilitySearchCounter>();
    auto n = node(element);
    EXPECT_EQ(n.limitedChildren(c.limit).size(), c.children) << c.name << " (node)";
    EXPECT_EQ(counter->attributeFailures, c.nodeFailures) << c.name << " (node)";
  }
}

TEST_F(ElementHelperTest, TitleTable) {
  struct Case {
    const char *name;
    std::function<SimulatedElementRef()> element;
    std::optional<std::string> title;
  };
  // For the title with runs of white space, trimming leaves the a and the b with four blank
  // characters between them, which become one space. In the no-break case the narrow no-break
  // space and the ordinary space before "build" form one mixed run and also become one space.
  const Case cases[] = {
      {"the title first",
       [] { return simulatedElement("AXButton")->title("Send")->description("Send message"); }, "Send"},
      {"blanks only fall through to the description",
       [] { return simulatedElement("AXButton")->title(" \n\t \r\n")->description("Send message"); },
       "Send message"},
      {"then the value",
       [] { return simulatedElement("AXRow")->title("")->description("  ")->value("Fix the build"); },
       "Fix the build"},
      {"a numeric value gives nothing", [] { return simulatedElement("AXSlider")->value(3); }, std::nullopt},
      {"a numeric title counts as empty",
       [] { return simulatedElement("AXRow")->attribute("AXTitle", 7)->description("Seven"); }, "Seven"},
      {"runs of white space become one space",
       [] { return simulatedElement("AXRow")->title("  a \n\t b  "); }, "a b"},
      {"no-break spaces collapse",
       [] { return simulatedElement("AXRow")->title("\u00A0Fix\u00A0\u00A0the\u202F build\u00A0"); },
       "Fix the build"},
      {"line and paragraph separators collapse",
       [] { return simulatedElement("AXRow")->title("one\u2028\u2029two"); }, "one two"},
      {"an unreadable title falls through",
       [] { return simulatedElement("AXRow")->title("Hidden")->failRead("AXTitle")->description("Shown"); },
       "Shown"},
      {"nothing anywhere", [] { return simulatedElement("AXGroup"); }, std::nullopt},
      {"blanks everywhere",
       [] {
         // Three different blanks are used: a space, a no-break space and a line feed. Each
         // attribute is trimmed to nothing, so the helper runs out of sources and returns none.
         return simulatedElement("AXGroup")->title(" ")->description("\u00A0")->value("\n");
       },
       std::nullopt},
      {"inner text is kept as written", [] { return simulatedElement("AXRow")->title("Caf\u00E9 \u2014 Plan"); },
       "Caf\u00E9 \u2014 Plan"},
  };
  for (const auto &c : cases) {
    auto element = add(c.element());
    EXPECT_EQ(accessibilityTitle(desktop, element->reference()), c.title) << c.name;
  }
}

TEST_F(ElementHelperTest, ATitleStopsReadingAtTheFirstNonEmptyAttribute) {
  // All three attributes hold usable text, so reading any further than the title would show up in
  // the log.
  auto element = add(simulatedElement("AXButton")->title("Send")->description("unused")->value("unused"));
  EXPECT_EQ(accessibilityTitle(desktop, element->reference()), "Send");
  ASSERT_EQ(desktop.accessibilityCalls().size(), 1u);
  // The single logged call must name the title; the count alone would also accept one read of
  // another attribute.
  EXPECT_EQ(desktop.accessibilityCalls()[0].names, std::vector<std::string>{"AXTitle"});
}

} // namespace
