/*
 * Checks the snapshot, handle and write rules of AccessibilityAutomation against a simulated
 * desktop instead of live applications. A test typically launches an application, builds its
 * element tree, takes a snapshot and then compares the nodes, or uses their handles for actions
 * and writes. Node positions matter throughout: handles are picked by index in visiting order, so
 * a change to a test's tree shifts what its indexes mean. Snapshots taken through one automation
 * object share its handle table, which an accepted snapshot replaces, so the order of calls within
 * a test is part of what it checks.
 */
#include "automation/AccessibilityAutomation.h"

#include <gtest/gtest.h>

#include "automation/AccessibilityElementOperations.h"
#include "core/JsonCoding.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::domain::ClientValue;
using vesk::platform::AccessibilityPackedValue;
using vesk::platform::AccessibilityPoint;
using vesk::platform::AccessibilityURL;
using vesk::platform::SimulatedDesktop;
using vesk::platform::simulatedElement;

class AccessibilitySnapshotTest : public ::testing::Test {
protected:
  // Declaration order matters here: the desktop is constructed with the executor and the
  // automation with the desktop, and destruction runs in reverse, so neither outlives what it
  // refers to.
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  AccessibilityAutomation automation{desktop};

  // An application with a window holding two buttons.
  pid_t launchChat() {
    // The tree gives four nodes in visiting order: the application at index 0 (depth 0), the
    // window at 1 (depth 1), then "Send" at 2 and "Stop" at 3 (both depth 2). Tests below rely on
    // these indexes and on the total of four.
    auto &app = desktop.launch("com.example.chat", "Chat");
    app.root()->child(simulatedElement("AXWindow")->title("Chat")->children({
        // The frame gives this button a position, which the attribute test needs as an example of
        // a value that can be read but not converted.
        simulatedElement("AXButton")->title("Send")->enabled(true)->frame(10, 20, 80, 24)->actions({"AXPress"}),
        simulatedElement("AXButton")->title("Stop")->enabled(false),
    }));
    return app.processIdentifier();
  }
};

TEST_F(AccessibilitySnapshotTest, BoundsOutsideTheLimitsAreRefusedAndTheLimitsThemselvesAccepted) {
  pid_t pid = launchChat();
  // The limit counts names as passed in, before repeats are dropped. That is why 33 copies of one
  // name are refused, although they would come down to a single read.
  std::vector<std::string> names32(32, "AXTitle");
  std::vector<std::string> names33(33, "AXTitle");
  struct Case {
    const char *name;
    std::int32_t pid;
    std::int64_t maxDepth;
    std::int64_t maxVisited;
    const std::vector<std::string> *names;
    bool accepted;
  };
  // The cases hold pointers to the name lists, so these vectors must stay alive and in place until
  // the loop is done.
  const std::vector<std::string> none;
  // Each refused row breaks exactly one bound and keeps the others valid, so a failure points to
  // one check. The accepted rows sit exactly on an upper limit: depth 32, 10,000 visited, 32
  // names.
  const Case cases[] = {
      {"process 0", 0, 4, 100, &none, false},
      {"negative process", -5, 4, 100, &none, false},
      {"depth -1", pid, -1, 100, &none, false},
      {"depth 33", pid, 33, 100, &none, false},
      {"visited 0", pid, 4, 0, &none, false},
      {"visited 10001", pid, 4, 10'001, &none, false},
      {"33 names", pid, 4, 100, &names33, false},
      {"depth 32", pid, 32, 100, &none, true},
      {"visited 10000", pid, 4, 10'000, &none, true},
      {"32 names", pid, 4, 100, &names32, true},
  };
  for (const auto &c : cases) {
    auto result = automation.snapshot(c.pid, c.maxDepth, c.maxVisited, *c.names);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(result.error(), AutomationError(AutomationFailure::invalidRequest,
                                                "The Accessibility snapshot bounds are invalid"))
          << c.name;
    }
  }
}

TEST_F(AccessibilitySnapshotTest, TrustIsCheckedBeforeTheBounds) {
  desktop.setAccessibilityTrusted(false);
  // Process 0, depth -1 and a budget of 0 would each be refused as invalid bounds. Getting
  // permissionDenied instead shows that trust was tested first.
  auto result = automation.snapshot(0, -1, 0, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AutomationError(AutomationFailure::permissionDenied,
                                            "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland"));
}

TEST_F(AccessibilitySnapshotTest, NodesComeBreadthFirstWithTheirConvertibleAttributes) {
  pid_t pid = launchChat();
  auto snapshot = automation.snapshot(pid, 32, 100, {"AXRole", "AXTitle", "AXEnabled", "AXPosition"});
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->nodes.size(), 4u);
  EXPECT_EQ(snapshot->visitedCount, 4);
  EXPECT_FALSE(snapshot->budgetExhausted);
  std::vector<std::int64_t> depths;
  for (const auto &node : snapshot->nodes)
    depths.push_back(node.depth);
  EXPECT_EQ(depths, (std::vector<std::int64_t>{0, 1, 2, 2}));
  // A packed point is not converted, so the button has no "AXPosition".
  EXPECT_EQ(snapshot->nodes[2].attributes,
            (std::map<std::string, ClientValue>{{"AXRole", ClientValue::string("AXButton")},
                                                {"AXTitle", ClientValue::string("Send")},
                                                {"AXEnabled", ClientValue::boolean(true)}}));

  // Without names there is nothing to read, but the tree is still walked and its nodes still
  // returned.
  auto empty = automation.snapshot(pid, 32, 100, {});
  ASSERT_TRUE(empty);
  for (const auto &node : empty->nodes)
    EXPECT_TRUE(node.attributes.empty());
}

TEST_F(AccessibilitySnapshotTest, TheBudgetIsExhaustedOnlyWhenElementsAreLeftOver) {
  pid_t pid = launchChat();
  struct Case {
    std::int64_t maxDepth;
    std::int64_t maxVisited;
    std::int64_t visited;
    bool exhausted;
  };
  // The budget is compared only when another element is queued. With a budget of 4, the index
  // reaches 4 together with the queue's size and the walk ends normally; with 3, the second button
  // is still waiting, so the budget counts as exhausted. Children below the depth limit are never
  // queued, so depth 1 stops at two nodes with budget to spare.
  const Case cases[] = {
      {32, 1, 1, true},   // an application with children
      {32, 4, 4, false},  // exactly the whole tree
      {32, 3, 3, true},
      {0, 1, 1, false},   // depth 0 holds only the application element
      {1, 10, 2, false},
  };
  for (const auto &c : cases) {
    auto snapshot = automation.snapshot(pid, c.maxDepth, c.maxVisited, {"AXRole"});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->visitedCount, c.visited) << c.maxDepth << "/" << c.maxVisited;
    EXPECT_EQ(static_cast<std::int64_t>(snapshot->nodes.size()), c.visited);
    EXPECT_EQ(snapshot->budgetExhausted, c.exhausted) << c.maxDepth << "/" << c.maxVisited;
  }

  // The same budget of 1 that ran out for the chat application is enough here, since an
  // application without children leaves nothing queued.
  auto &lonely = desktop.launch("com.example.empty", "Empty");
  auto single = automation.snapshot(lonely.processIdentifier(), 32, 1, {});
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->budgetExhausted);
}

TEST_F(AccessibilitySnapshotTest, AnElementReachedTwiceIsVisitedTwiceWithTwoHandles) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  auto shared = simulatedElement("AXButton")->title("Shared");
  // Setting "AXChildren" directly lets the same element be listed twice. The walk does not look
  // for elements it has already met, so a tree that loops back on itself would be ended only by
  // the depth and visit limits.
  auto group = simulatedElement("AXGroup")->attribute("AXChildren",
                                                      vesk::platform::AccessibilityValue::elements({shared->reference(), shared->reference()}));
  app.root()->child(group);
  auto snapshot = automation.snapshot(app.processIdentifier(), 32, 100, {"AXTitle"});
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->nodes.size(), 4u);
  EXPECT_NE(snapshot->nodes[2].id, snapshot->nodes[3].id);
}

TEST_F(AccessibilitySnapshotTest, AnApplicationThatDoesNotAnswerGivesOneBareNode) {
  // No application was launched under this process number. The application element is queued
  // before anything is read from it, so unanswered reads leave a node without attributes rather
  // than failing the snapshot.
  auto snapshot = automation.snapshot(31337, 32, 100, {"AXRole", "AXTitle"});
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->nodes.size(), 1u);
  EXPECT_TRUE(snapshot->nodes[0].attributes.empty());
  EXPECT_FALSE(snapshot->budgetExhausted);
}

TEST_F(AccessibilitySnapshotTest, AttributeValuesConvertByTheFirstRuleThatFits) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  // The order of conversion is text, boolean, number, URL. The numbers 1 and 0 are therefore taken
  // as booleans before the number rule is reached, while 2 and 0.5 fall through to it. The point,
  // the NaN and the element reference fit no rule and are dropped, just like the name that does
  // not exist.
  app.root()
      ->attribute("one", 1)
      ->attribute("zero", 0)
      ->attribute("two", 2)
      ->attribute("half", 0.5)
      ->attribute("flag", false)
      ->attribute("link", AccessibilityURL{"https://example.com/a"})
      ->attribute("point", AccessibilityPackedValue{AccessibilityPoint{1, 2}})
      ->attribute("notANumber", std::nan(""))
      ->attribute("window", app.root()->reference());
  // Depth 0 and a budget of 1 keep the snapshot to the application element, which carries all the
  // values under test.
  auto snapshot = automation.snapshot(app.processIdentifier(), 0, 1,
                                      {"one", "zero", "two", "half", "flag", "link", "point",
                                       "notANumber", "window", "missing"});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->nodes[0].attributes,
            (std::map<std::string, ClientValue>{{"one", ClientValue::boolean(true)},
                                                {"zero", ClientValue::boolean(false)},
                                                {"two", ClientValue::number(2)},
                                                {"half", ClientValue::number(0.5)},
                                                {"flag", ClientValue::boolean(false)},
                                                {"link", ClientValue::string("https://example.com/a")}}));
  // A snapshot must always encode for the adapter's reply.
  EXPECT_TRUE(vesk::json::encode(*snapshot, vesk::json::Style::plain));
}

TEST_F(AccessibilitySnapshotTest, SnapshotsRoundTripThroughJsonWithUpperCaseHandles) {
  pid_t pid = launchChat();
  // A budget of 3 cuts the four-node tree short, so the encoded flag is true and differs from the
  // field's default.
  auto snapshot = automation.snapshot(pid, 32, 3, {"AXTitle", "AXEnabled"});
  ASSERT_TRUE(snapshot);
  auto text = vesk::json::encode(*snapshot, vesk::json::Style::plain);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(snapshot->nodes[0].id.string()), std::string::npos);
  EXPECT_NE(text->find("\"budgetExhausted\":true"), std::string::npos);
  auto decoded = vesk::json::decode<AccessibilitySnapshot>(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *snapshot);
  // The text lacks "budgetExhausted". Decoding must fail rather than fall back on the member's
  // default of false.
  EXPECT_FALSE(vesk::json::decode<AccessibilitySnapshot>(R"({"nodes":[],"visitedCount":0})"));
}

TEST_F(AccessibilitySnapshotTest, HandlesLiveUntilTheNextAcceptedSnapshot) {
  pid_t pid = launchChat();
  int presses = 0;
  // The counter proves that the action reached the element itself; returning true reports it as
  // successful.
  desktop.application(pid)->root()->find("Send")->onAction("AXPress", [&](auto &) {
    ++presses;
    return true;
  });
  auto first = automation.snapshot(pid, 32, 100, {"AXTitle"});
  ASSERT_TRUE(first);
  const auto sendHandle = first->nodes[2].id;

  // A refused snapshot leaves the handles alone.
  ASSERT_FALSE(automation.snapshot(pid, 33, 100, {}));
  EXPECT_TRUE(automation.perform("AXPress", sendHandle));
  EXPECT_EQ(presses, 1);

  // The tree has not changed, yet the old handle expires: an accepted snapshot empties the table
  // and gives every visited element a new random handle.
  ASSERT_TRUE(automation.snapshot(pid, 32, 100, {}));
  const AutomationError expired(AutomationFailure::targetUnavailable,
                                "The Accessibility handle has expired");
  EXPECT_EQ(automation.perform("AXPress", sendHandle).error(), expired);
  EXPECT_EQ(automation.setAttribute("AXValue", ClientValue::string("x"), sendHandle).error(), expired);

  // A new snapshot is needed because the earlier handles are already gone; only a live handle can
  // show that clearing removes it.
  auto third = automation.snapshot(pid, 32, 100, {});
  automation.clearHandles();
  EXPECT_EQ(automation.perform("AXPress", third->nodes[0].id).error(), expired);
}

TEST_F(AccessibilitySnapshotTest, RefusedActionsAndWritesFailVerification) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  // The element offers "AXConfirm" but is set to fail it, so the refusal comes from the element
  // and not from an unknown handle.
  auto field = simulatedElement("AXTextArea")->settable("AXValue")->actions({"AXConfirm"})->failAction("AXConfirm");
  app.root()->child(field);
  auto snapshot = automation.snapshot(app.processIdentifier(), 32, 100, {});
  ASSERT_TRUE(snapshot);
  const auto handle = snapshot->nodes[1].id;

  EXPECT_EQ(automation.perform("AXConfirm", handle).error(),
            AutomationError(AutomationFailure::verificationFailed, "Accessibility action AXConfirm failed"));
  EXPECT_TRUE(automation.setAttribute("AXValue", ClientValue::string("hello"), handle));
  EXPECT_EQ(field->attributeValue("AXValue"), vesk::platform::AccessibilityValue("hello"));
  EXPECT_TRUE(automation.setAttribute("AXValue", ClientValue::number(3), handle));
  EXPECT_TRUE(automation.setAttribute("AXValue", ClientValue::boolean(true), handle));

  // The three successful writes above were calls too. Clearing the record lets the later count of
  // zero speak for the unsupported values alone.
  desktop.clearAccessibilityCalls();
  const AutomationError notSet(AutomationFailure::verificationFailed,
                               "Accessibility attribute AXValue could not be set");
  // Arrays, objects and null have no platform value to be turned into, so setAttribute fails
  // before it calls the desktop, and the field keeps the true written last.
  for (const auto &value : {ClientValue::array({}), ClientValue::object({}), ClientValue::null()})
    EXPECT_EQ(automation.setAttribute("AXValue", value, handle).error(), notSet);
  EXPECT_EQ(desktop.accessibilityCallCount(vesk::platform::AccessibilityCall::Kind::setAttributeValue), 0u);
  EXPECT_EQ(field->attributeValue("AXValue"), vesk::platform::AccessibilityValue(true));

  // An element that went away keeps its handle but no longer answers.
  desktop.destroy(field);
  // The handle is still in the table, so the failure is verificationFailed and not the
  // targetUnavailable of an expired handle.
  EXPECT_EQ(automation.perform("AXConfirm", handle).error().kind, AutomationFailure::verificationFailed);
}

TEST_F(AccessibilitySnapshotTest, ElementOperationsAnswerSilently) {
  auto &app = desktop.launch("com.example.claude", "Claude");
  // This button refuses both queries. The helpers report that as an empty list and as false, so a
  // caller cannot tell a failed query from a plain negative answer.
  auto refusing = simulatedElement("AXButton")->actions({"AXPress"})->failActionNames()->failSettabilityQuery("AXValue");
  auto button = simulatedElement("AXButton")->title("Go")->actions({"AXPress", "AXShowMenu"});
  app.root()->children({refusing, button});

  EXPECT_TRUE(accessibilityActionNames(desktop, refusing->reference()).empty());
  EXPECT_EQ(accessibilityActionNames(desktop, button->reference()),
            (std::vector<std::string>{"AXPress", "AXShowMenu"}));
  EXPECT_FALSE(isAccessibilityAttributeSettable(desktop, "AXValue", refusing->reference()));
  EXPECT_EQ(accessibilityAttributeValue<std::string>(desktop, "AXTitle", button->reference()), "Go");
  // A value of another type gives nothing, as an error does.
  EXPECT_FALSE(accessibilityAttributeValue<bool>(desktop, "AXTitle", button->reference()));

  EXPECT_TRUE(AccessibilityAutomation::enableManualAccessibility(desktop, app.processIdentifier()));
  EXPECT_EQ(app.root()->attributeValue("AXManualAccessibility"), vesk::platform::AccessibilityValue(true));
  // No application runs under this process number, so the write fails and the result is false.
  EXPECT_FALSE(AccessibilityAutomation::enableManualAccessibility(desktop, 31337));
}

} // namespace
