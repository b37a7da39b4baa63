/*
 * Pins down how texts are normalised and compared, when a selector is valid, and how nodes read,
 * cache and count. The first tests run tables of cases through functions that need no element. The
 * SemanticNodeTest tests build simulated elements, wrap them in nodes and check the results, and
 * many also check the cost, through the shared counter or the desktop's log of calls. The counter
 * runs on through a whole test, over all its nodes, so an expected number includes the reads made
 * above it.
 */
#include "automation/AccessibilitySemanticSelector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "automation/testing/SimulatedElementTest.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::automation::testing::SimulatedElementTest;
using vesk::platform::AccessibilityCall;
using vesk::platform::AccessibilityRect;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;
using Constraint = AccessibilityAttributeConstraint;

// Lower-casing can lengthen a text: U+0130 becomes "i" followed by U+0307. It does not turn "ss"
// into a sharp s, so STRASSE keeps both letters.
TEST(AccessibilityStringMatch, NormalisationTrimsLowerCasesAndCollapsesWhiteSpace) {
  struct Case {
    const char *text;
    const char *normal;
  };
  const Case cases[] = {
      {"  Open\tSidebar \n", "open sidebar"},
      {"\u00A0Send  Message\n", "send message"}, // a no-break space is white space
      {" \t\n ", ""},
      {"", ""},
      {"A\u2003\u2028B", "a b"},           // em space and line separator
      {"STRASSE", "strasse"},
      {"\u0130stanbul", "i\u0307stanbul"}, // full lower-case mapping of dotted I
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(AccessibilityStringMatch::normalize(c.text), c.normal) << c.text;
}

// The rows go from the four kinds of match, through canonical equivalence, to the limits of the
// comparison. In the last row the sharp s stays as it is while "STRASSE" becomes "strasse", so the
// two differ; full case folding would have made them equal.
TEST(AccessibilityStringMatch, MatchesCompareNormalFormsUnderCanonicalEquivalenceOnly) {
  using M = AccessibilityStringMatch;
  struct Case {
    const char *name;
    M match;
    const char *value;
    bool matches;
  };
  const Case cases[] = {
      {"exact ignores case and padding", M::exact("Send"), "  SEND ", true},
      {"exact is not a prefix test", M::exact("Send"), "Sender", false},
      {"contains across collapsed spaces", M::contains("new task"), "Create New   Task", true},
      {"contains misses", M::contains("new task"), "Create Task", false},
      {"oneOf finds a later entry", M::oneOf({"Stop", "Cancel"}), "cancel", true},
      {"oneOf misses", M::oneOf({"Stop", "Cancel"}), "Close", false},
      {"containsAny finds a later entry", M::containsAny({"approve", "allow"}), "Always Allow", true},
      {"containsAny misses", M::containsAny({"approve", "allow"}), "Deny", false},
      {"composed equals decomposed", M::exact("Caf\u00E9"), "Cafe\u0301", true},
      {"decomposed contains composed", M::contains("\u00E9t\u00E9"), "L'e\u0301te\u0301 dernier", true},
      {"no compatibility folding of ligatures", M::exact("file"), "\uFB01le", false},
      {"no compatibility folding of full-width letters", M::exact("AB"), "\uFF21\uFF22", false},
      {"no case folding beyond lower-casing", M::exact("stra\u00DFe"), "STRASSE", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.match.matches(c.value), c.matches) << c.name;
}

TEST(AccessibilitySemanticSelector, ValidityFollowsTheFormOfEachPart) {
  using M = AccessibilityStringMatch;
  // Rows that pass {} as the third field get the enumerator with value 0, firstNonEmpty.
  auto withLabel = [](AccessibilityLabelQuery label) {
    AccessibilitySemanticSelector selector;
    selector.label = std::move(label);
    return selector;
  };
  auto withConstraint = [](Constraint constraint) {
    AccessibilitySemanticSelector selector;
    selector.constraints.push_back(std::move(constraint));
    return selector;
  };
  // Each bound is fine alone; it is the pair, 10 against 5, that is refused.
  AccessibilityFrameConstraint crossedWidths;
  crossedWidths.minimumWidth = 10;
  crossedWidths.maximumWidth = 5;
  AccessibilityFrameConstraint notANumber;
  notANumber.maximumHeight = std::nan("");
  // Infinity is not below 0, so the finiteness test alone has to refuse it.
  AccessibilityFrameConstraint infinite;
  infinite.minimumWidth = std::numeric_limits<double>::infinity();
  AccessibilityFrameConstraint negative;
  negative.minimumHeight = -1;
  // The rectangle has no validity rule: negative origins and sizes are accepted, because the
  // intersection test standardizes both rectangles before comparing them.
  AccessibilityFrameConstraint onlyIntersects;
  onlyIntersects.intersects = AccessibilityRect{{-10, -10}, {-5, -5}};

  AccessibilitySemanticSelector emptyRole;
  emptyRole.roles = {""};
  // Contrast with the blank identifier below: a role name has only to be non-empty, while a match
  // text must have a non-empty normal form.
  AccessibilitySemanticSelector spaceRole;
  spaceRole.roles = {" "};
  AccessibilitySemanticSelector emptyAction;
  emptyAction.anyActions = {""};
  AccessibilitySemanticSelector blankIdentifier;
  blankIdentifier.identifier = M::exact(" \t ");

  struct Case {
    const char *name;
    AccessibilitySemanticSelector selector;
    bool valid;
  };
  const Case cases[] = {
      {"empty selector", AccessibilitySemanticSelector{}, true},
      {"empty role name", emptyRole, false},
      {"role of one space", spaceRole, true},
      {"empty action name", emptyAction, false},
      {"identifier of white space only", blankIdentifier, false},
      {"oneOf without entries", withLabel({M::oneOf({}), {"AXTitle"}, {}}), false},
      {"containsAny with a blank entry", withLabel({M::containsAny({"ok", " "}), {"AXTitle"}, {}}), false},
      {"label without attributes", withLabel({M::exact("Send"), {}, {}}), false},
      {"label with an empty attribute name", withLabel({M::exact("Send"), {"AXTitle", ""}, {}}), false},
      {"label over two attributes", withLabel({M::exact("Send"), {"AXTitle", "AXDescription"}, {}}), true},
      {"string constraint without a name", withConstraint({Constraint::String{"", M::exact("x")}}), false},
      {"string constraint with an invalid match", withConstraint({Constraint::String{"AXValue", M::contains("")}}), false},
      {"settable constraint without a name", withConstraint({Constraint::Settable{"", true}}), false},
      {"frame with crossed widths", withConstraint({Constraint::Frame{crossedWidths}}), false},
      {"frame with a NaN bound", withConstraint({Constraint::Frame{notANumber}}), false},
      {"frame with an infinite bound", withConstraint({Constraint::Frame{infinite}}), false},
      {"frame with a negative bound", withConstraint({Constraint::Frame{negative}}), false},
      {"frame with only a rectangle", withConstraint({Constraint::Frame{onlyIntersects}}), true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.selector.isValid(), c.valid) << c.name;
}

TEST(AccessibilitySemanticSelector, AttributeNamesComeInAFixedOrderWithoutRepeats) {
  AccessibilitySemanticSelector selector;
  selector.roles = {"AXButton"};
  selector.label = AccessibilityLabelQuery{AccessibilityStringMatch::exact("Send"),
                                           {"AXTitle", "AXDescription", "AXTitle"},
                                           AccessibilityLabelComposition::firstNonEmpty};
  selector.identifier = AccessibilityStringMatch::exact("send-button");
  // Set before `enabled` on purpose of the check below: the order of the result follows the code
  // of attributeNames, not the order of assignment.
  selector.focused = true;
  selector.enabled = true;
  selector.constraints = {Constraint{Constraint::Settable{"AXValue", true}},
                          Constraint{Constraint::Frame{}},
                          Constraint{Constraint::Present{"AXDescription"}},
                          Constraint{Constraint::BoolNot{"AXSelected", true}}};
  // The label gives two names, its repeated "AXTitle" being dropped. The settable constraint adds
  // no "AXValue", the frame adds position and size, and "AXDescription" from the present
  // constraint is in the list already. The role is left out although the selector has one.
  EXPECT_EQ(selector.attributeNames(),
            (std::vector<std::string>{"AXTitle", "AXDescription", "AXIdentifier", "AXEnabled",
                                      "AXFocused", "AXPosition", "AXSize", "AXSelected"}));
}

// Each call of matches wraps the element in a new node, so it starts with an empty cache and reads
// again, while the counter carries on. The node needs a name because the selector takes it by
// non-const reference.
class SemanticNodeTest : public SimulatedElementTest {
protected:
  bool matches(const AccessibilitySemanticSelector &selector, const SimulatedElementRef &element) {
    auto n = node(element);
    return selector.matches(n);
  }
};

TEST_F(SemanticNodeTest, AFailedBatchCountsOneReadAndAFailurePerNameAndIsNeverRetried) {
  auto button = add(simulatedElement("AXButton")->title("Send")->failBatchReads());
  auto n = node(button);
  // Three uncached names travel in one call, so the failure costs one read but counts against all
  // three names.
  n.prefetch({"AXTitle", "AXDescription", "AXHelp"});
  EXPECT_EQ(counter->attributeReads, 1);
  EXPECT_EQ(counter->attributeFailures, 3);

  // With the log emptied, any later entry would be a new call. None appears, so the getters and
  // the second prefetch, which gives its names in another order, are answered from the cached
  // failures.
  desktop.clearAccessibilityCalls();
  EXPECT_FALSE(n.attribute("AXTitle"));
  EXPECT_FALSE(n.attribute("AXHelp"));
  n.prefetch({"AXDescription", "AXTitle"});
  EXPECT_TRUE(desktop.accessibilityCalls().empty());
  EXPECT_EQ(counter->attributeReads, 1);
  EXPECT_EQ(counter->attributeFailures, 3);
}

TEST_F(SemanticNodeTest, ABatchKeepsWhatItDeliveredAndCountsWhatItDidNot) {
  auto button = add(simulatedElement("AXButton")->title("Send")->failRead("AXHelp"));
  auto short_ = add(simulatedElement("AXButton")->title("Stop")->shortenBatchReads());
  auto n = node(button);
  // "AXTitle" is asked for twice but sent once, and the cache fills both places. "AXHelp" is set
  // to fail and "AXDescription" was not set on the element, which makes two failures within one
  // read.
  EXPECT_EQ(n.attributes({"AXTitle", "AXHelp", "AXDescription", "AXTitle"}),
            (std::vector<std::optional<std::string>>{"Send", std::nullopt, std::nullopt, "Send"}));
  EXPECT_EQ(counter->attributeReads, 1);
  EXPECT_EQ(counter->attributeFailures, 2);

  // A batch that answers with the wrong number of values fails as a whole.
  auto s = node(short_);
  s.prefetch({"AXRole", "AXTitle"});
  // Running totals: one read and two failures from the first node, plus one read and two failures
  // here, since both names of the short batch are lost.
  EXPECT_EQ(counter->attributeReads, 2);
  EXPECT_EQ(counter->attributeFailures, 4);
  EXPECT_FALSE(s.attribute("AXRole"));

  // A single name is read on its own, and a cached one not at all.
  auto t = node(button);
  // A new node for the same button has nothing cached. The first prefetch has one name to read;
  // the second finds "AXRole" cached and is left with "AXTitle" alone. Both therefore use the
  // single read, which brings the total from 2 to 4.
  t.prefetch({"AXRole"});
  t.prefetch({"AXRole", "AXTitle"});
  EXPECT_EQ(desktop.accessibilityCallCount(AccessibilityCall::Kind::copyAttributeValue), 2u);
  EXPECT_EQ(counter->attributeReads, 4);
}

TEST_F(SemanticNodeTest, TypedReadsShareOneCachedValue) {
  auto check = add(simulatedElement("AXCheckBox")->value(1)->title("Fast"));
  auto n = node(check);
  // The number 1 reads as true. This first getter makes the call, and the next two on "AXValue"
  // reuse its result.
  EXPECT_EQ(n.boolAttribute("AXValue"), true);
  EXPECT_FALSE(n.attribute("AXValue")); // a number is not text, and not a failure either
  EXPECT_TRUE(n.hasAttribute("AXValue"));
  // A text is not a list of elements, so this gives nothing, yet the read itself succeeded. Four
  // getters on two names thus cost two reads and no failure.
  EXPECT_FALSE(n.elementsAttribute("AXTitle"));
  EXPECT_EQ(counter->attributeReads, 2);
  EXPECT_EQ(counter->attributeFailures, 0);
}

TEST_F(SemanticNodeTest, LimitedChildrenReadACountAndThenARange) {
  auto list = simulatedElement("AXList");
  for (int index = 0; index < 10; ++index)
    list->child(simulatedElement("AXRow"));
  add(list);
  auto n = node(list);
  // A limit below 1 returns before any call, which the count of 0 confirms.
  EXPECT_TRUE(n.limitedChildren(0).empty());
  EXPECT_EQ(counter->attributeReads, 0);
  EXPECT_EQ(n.limitedChildren(3).size(), 3u);
  // The first use of a limit costs two calls, one for the count and one for the range.
  EXPECT_EQ(counter->attributeReads, 2);
  EXPECT_EQ(n.limitedChildren(3).size(), 3u);
  // 3 is answered from the cache, but 20 is a new key and costs two more calls, 4 in all. The list
  // has 10 rows, so 10 nodes come back.
  EXPECT_EQ(n.limitedChildren(20).size(), 10u);
  EXPECT_EQ(counter->attributeReads, 4);

  auto broken = add(simulatedElement("AXList")->failValueCount("AXChildren"));
  auto b = node(broken);
  EXPECT_TRUE(b.limitedChildren(3).empty());
  EXPECT_TRUE(b.limitedChildren(3).empty());
  // The failed count ends the first attempt without a range being asked for, and its empty result
  // is cached for this limit. Two calls of limitedChildren therefore add one read to the 4 above.
  EXPECT_EQ(counter->attributeReads, 5);
  EXPECT_EQ(counter->attributeFailures, 1);
}

TEST_F(SemanticNodeTest, LabelsComposeFromTheirAttributesInOrder) {
  // The title can be read but is empty, so firstNonEmpty has to pass over it to reach the
  // description.
  auto close = add(simulatedElement("AXButton")->title("")->description("Close"));
  auto titled = add(simulatedElement("AXButton")->title("New")->description("Task"));
  auto label = [](AccessibilityStringMatch match, AccessibilityLabelComposition composition) {
    AccessibilitySemanticSelector selector;
    selector.label = AccessibilityLabelQuery{std::move(match), {"AXTitle", "AXDescription"}, composition};
    return selector;
  };
  using M = AccessibilityStringMatch;
  using C = AccessibilityLabelComposition;
  EXPECT_TRUE(matches(label(M::exact("close"), C::firstNonEmpty), close));
  EXPECT_TRUE(matches(label(M::exact("close"), C::joined), close)); // " Close" normalises to close
  EXPECT_TRUE(matches(label(M::exact("new task"), C::joined), titled));
  // The title "New" is already a usable label, so the description does not take part.
  EXPECT_FALSE(matches(label(M::exact("new task"), C::firstNonEmpty), titled));
}

TEST_F(SemanticNodeTest, FlagsAndBooleanConstraintsNeedAReadableValue) {
  auto bare = add(simulatedElement("AXButton"));
  AccessibilitySemanticSelector enabled;
  enabled.enabled = true;
  AccessibilitySemanticSelector boolConstraint;
  boolConstraint.constraints = {Constraint{Constraint::Bool{"AXEnabled", true}}};
  AccessibilitySemanticSelector boolNot;
  boolNot.constraints = {Constraint{Constraint::BoolNot{"AXEnabled", true}}};
  AccessibilitySemanticSelector present;
  present.constraints = {Constraint{Constraint::Present{"AXEnabled"}}};
  // The element has no "AXEnabled", so the boolean read gives nothing. Nothing is unequal to true,
  // which fails the flag and the Bool constraint but satisfies BoolNot.
  EXPECT_FALSE(matches(enabled, bare));
  EXPECT_FALSE(matches(boolConstraint, bare));
  EXPECT_TRUE(matches(boolNot, bare));
  EXPECT_FALSE(matches(present, bare));

  auto disabled = add(simulatedElement("AXButton")->enabled(false));
  EXPECT_FALSE(matches(boolNot, add(simulatedElement("AXButton")->enabled(true))));
  EXPECT_TRUE(matches(boolNot, disabled));
  // Asking for false needs a value that really reads as false, which this element has; a missing
  // one would fail here as well.
  enabled.enabled = false;
  EXPECT_TRUE(matches(enabled, disabled));
}

TEST_F(SemanticNodeTest, ActionsThatCannotBeReadMatchNoActionTest) {
  auto mute = add(simulatedElement("AXButton")->actions({"AXPress"})->failActionNames());
  AccessibilitySemanticSelector anyPress;
  anyPress.anyActions = {"AXPress"};
  // The element does have "AXPress", but its action names cannot be read, so the node sees an
  // empty list and no wanted action is found.
  EXPECT_FALSE(matches(anyPress, mute));
  EXPECT_EQ(counter->attributeFailures, 1);

  auto menu = add(simulatedElement("AXMenuButton")->actions({"AXPress", "AXShowMenu"}));
  AccessibilitySemanticSelector required;
  required.requiredActions = {"AXPress", "AXShowMenu"};
  EXPECT_TRUE(matches(required, menu));
  // Two of three names are no longer enough: a single missing required action fails the test.
  required.requiredActions.insert("AXCancel");
  EXPECT_FALSE(matches(required, menu));
}

TEST_F(SemanticNodeTest, FrameConstraintsNeedAReadablePositionAndSize) {
  auto framed = add(simulatedElement("AXGroup")->frame(0, 0, 300, 40));
  auto sizeless = add(simulatedElement("AXGroup")->attribute("AXPosition", vesk::platform::AccessibilityPackedValue{vesk::platform::AccessibilityPoint{0, 0}}));
  // "AXPosition" is readable and packed but holds a size, so no point can be taken from it. This
  // separates a value of the wrong kind from the missing size above.
  auto swapped = add(simulatedElement("AXGroup")
                         ->attribute("AXPosition", vesk::platform::AccessibilityPackedValue{vesk::platform::AccessibilitySize{1, 1}})
                         ->attribute("AXSize", vesk::platform::AccessibilityPackedValue{vesk::platform::AccessibilitySize{1, 1}}));
  auto frame = [](AccessibilityFrameConstraint constraint) {
    AccessibilitySemanticSelector selector;
    selector.constraints = {Constraint{Constraint::Frame{constraint}}};
    return selector;
  };
  // A minimum of 0 admits every width, so whether these three match depends only on the frame
  // being readable.
  AccessibilityFrameConstraint anyWidth;
  anyWidth.minimumWidth = 0;
  EXPECT_TRUE(matches(frame(anyWidth), framed));
  EXPECT_FALSE(matches(frame(anyWidth), sizeless));
  EXPECT_FALSE(matches(frame(anyWidth), swapped));

  struct Case {
    const char *name;
    AccessibilityFrameConstraint constraint;
    bool matches;
  };
  AccessibilityFrameConstraint inside, beside, touching, narrow, exactBounds;
  // The frame covers x 0 to 300 and y 0 to 40, and this rectangle lies within it, at x 100 to 110
  // and y 10 to 20.
  inside.intersects = AccessibilityRect{{100, 10}, {10, 10}};
  beside.intersects = AccessibilityRect{{400, 0}, {10, 10}};
  // Starts at x 300, exactly where the frame ends, so the strict comparison asks 300 < 300 and
  // finds no overlap.
  touching.intersects = AccessibilityRect{{300, 0}, {10, 10}};
  // One less than the frame's width of 300, the closest whole number that must still reject it.
  narrow.maximumWidth = 299;
  exactBounds.minimumWidth = 300;
  exactBounds.maximumWidth = 300;
  exactBounds.minimumHeight = 40;
  exactBounds.maximumHeight = 40;
  const Case cases[] = {
      {"overlapping rectangle", inside, true},
      {"rectangle beside it", beside, false},
      {"rectangle touching its edge", touching, false},
      {"too wide", narrow, false},
      {"bounds are inclusive", exactBounds, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(matches(frame(c.constraint), framed), c.matches) << c.name;
}

TEST_F(SemanticNodeTest, MatchingStopsAtTheFirstFailingTestInOrder) {
  auto button = add(simulatedElement("AXButton")->title("Send")->identifier("send")->enabled(true)->actions({"AXPress"}));
  AccessibilitySemanticSelector selector;
  // The one field that does not fit the button; the label, flag and action below would all match,
  // so their reads would show in the log if matching went on.
  selector.roles = {"AXLink"};
  selector.label = AccessibilityLabelQuery{AccessibilityStringMatch::exact("Send"), {"AXTitle"}, {}};
  selector.enabled = true;
  selector.anyActions = {"AXPress"};

  // A wrong role costs one read and nothing else.
  EXPECT_FALSE(matches(selector, button));
  ASSERT_EQ(desktop.accessibilityCalls().size(), 1u);
  EXPECT_EQ(desktop.accessibilityCalls()[0].names, std::vector<std::string>{"AXRole"});

  selector.roles = {"AXButton"};
  // The role and label now pass, and the identifier "send" is not "submit". Matching has to end
  // there, before the enabled flag and the actions.
  selector.identifier = AccessibilityStringMatch::exact("submit");
  desktop.clearAccessibilityCalls();
  EXPECT_FALSE(matches(selector, button));
  // The loop looks for the two later reads instead of counting calls, so it does not depend on how
  // the role, label and identifier are read.
  for (const auto &call : desktop.accessibilityCalls()) {
    EXPECT_NE(call.kind, AccessibilityCall::Kind::copyActionNames);
    EXPECT_NE(call.names, std::vector<std::string>{"AXEnabled"});
  }

  // Both sides normalise to "send", so the identifier passes and the remaining flag and action
  // tests run as well.
  selector.identifier = AccessibilityStringMatch::exact("SEND");
  EXPECT_TRUE(matches(selector, button));
  EXPECT_TRUE(matches(AccessibilitySemanticSelector::any(), button));
}

TEST_F(SemanticNodeTest, StringAndSettableConstraintsTreatUnreadableAttributesAsEmptyOrFalse) {
  auto field = add(simulatedElement("AXTextArea")->value("Draft")->settable("AXValue")->failSettabilityQuery("AXSelectedText"));
  AccessibilitySemanticSelector selector;
  // The constraints are tested in this order and all must hold. The failed query for
  // "AXSelectedText" reads as not settable, which is what the second one wants, and is the one
  // failure counted. The third finds "draft" in the normal form of "Draft".
  selector.constraints = {Constraint{Constraint::Settable{"AXValue", true}},
                          Constraint{Constraint::Settable{"AXSelectedText", false}},
                          Constraint{Constraint::String{"AXValue", AccessibilityStringMatch::contains("draft")}}};
  EXPECT_TRUE(matches(selector, field));
  EXPECT_EQ(counter->attributeFailures, 1);

  AccessibilitySemanticSelector emptyPlaceholder;
  // The attribute was not set on the element, so the match sees the empty text, which does not
  // equal "reply".
  emptyPlaceholder.constraints = {
      Constraint{Constraint::String{"AXPlaceholderValue", AccessibilityStringMatch::exact("Reply")}}};
  EXPECT_FALSE(matches(emptyPlaceholder, field));
}

} // namespace
