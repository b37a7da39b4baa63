/*
 * Drives the accessibility bridge against a simulated desktop and a virtual clock, so waits cost
 * no real time and can be asserted to the exact millisecond. The larger tests are tables: a case
 * arranges a fresh fixture, one bridge call runs, and the outcome is compared with what the fake
 * application and desktop recorded. The activation tests also stop the task or destroy the bridge
 * in the middle of a wait. The rest set up small element trees and read back performed actions,
 * posted keys, focus, snapshot titles and cached state.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeBridgeFixture.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopBridgeError;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudeDesktopResult;
using clients::ClaudeMenuOption;
using clients::ClaudeOpenNavigationSession;
using clients::claude::testing::ClaudeBridgeFixture;
using clients::claude::testing::FakeClaudeDesktop;
using clients::claude::testing::FakeClaudeKey;
using platform::AccessibilityValue;
using platform::SimulatedElement;
using platform::SimulatedElementRef;
using platform::simulatedElement;
using std::chrono::milliseconds;

// The protected base lets test bodies use `claude`, `desktop`, `main` and `bridge` directly.
// Several table tests build a local ClaudeBridgeFixture `f` per case instead, and must then use
// `f` alone, because the inherited fixture is a separate desktop.
class ClaudeBridgeTest : public ::testing::Test, protected ClaudeBridgeFixture {};

// ---- Bringing Claude Desktop forward -------------------------------------

struct ActivationCase {
  const char *name;
  // Runs before the counting hook is installed, so nothing it does adds to `frontmostChecks`.
  std::function<void(ClaudeBridgeFixture &)> arrange;
  // None: success.
  std::optional<ClaudeDesktopControlFailure> failure;
  // Virtual time, compared for equality: one wait more or less in the bridge's polling changes it.
  milliseconds elapsed;
  // Requests to bring a running application forward, counted even when the application refuses.
  // Launches are counted separately in `opens`.
  std::size_t activations;
  std::size_t opens;
  // How often the bridge asked which application is in front.
  int frontmostChecks;
};

// The table pins two polling loops. After an accepted activation come up to 12 checks 25 ms apart,
// and after a launch up to 10 checks 50 ms apart. Both check at once before waiting, so n checks
// cost n - 1 waits. A running Claude also gets one check before anything is asked of it.
TEST_F(ClaudeBridgeTest, ActivatingClaudeChecksOnTheVirtualClockAndLaunchesWhenItMust) {
  const std::vector<ActivationCase> cases{
      {"already frontmost: nothing asked, launched or waited for",
       [](ClaudeBridgeFixture &f) { f.claude.launch(); }, std::nullopt, milliseconds(0), 0, 0, 1},
      {"running behind: accepted and in front at the first check",
       [](ClaudeBridgeFixture &f) {
         f.claude.launch();
         f.otherApplicationInFront();
       },
       std::nullopt, milliseconds(0), 1, 0, 2},
      {"in front only after 40 ms: found at the third check",
       [](ClaudeBridgeFixture &f) {
         f.claude.launch();
         f.otherApplicationInFront();
         // The checks fall at 0, 25 and 50 ms, so a change at 40 ms is seen at 50. With the check
         // made before the request, that is 4 in all.
         f.claude.acceptActivation(milliseconds(40));
       },
       std::nullopt, milliseconds(50), 1, 0, 4},
      {"activation refused: launched at once, without the 25 ms checks",
       [](ClaudeBridgeFixture &f) {
         f.claude.launch();
         f.otherApplicationInFront();
         // A refusal makes polling pointless, so the launch follows with no time spent: one check
         // before the request and one after the launch.
         f.claude.refuseActivation();
       },
       std::nullopt, milliseconds(0), 1, 1, 2},
      {"accepted but never in front: twelve checks, then the launch",
       [](ClaudeBridgeFixture &f) {
         f.claude.launch();
         f.otherApplicationInFront();
         // 2000 ms lies beyond both loops together. Twelve checks have 11 gaps of 25 ms (275 ms),
         // ten checks have 9 gaps of 50 ms (450 ms), and the check before the request brings the
         // count to 23.
         f.claude.acceptActivation(milliseconds(2000));
       },
       ClaudeDesktopControlFailure::actionFailed, milliseconds(275 + 450), 1, 1, 1 + 12 + 10},
      {"not running: launched, then in front at once",
       [](ClaudeBridgeFixture &f) { f.otherApplicationInFront(); }, std::nullopt, milliseconds(0), 0, 1, 1},
      {"a slow launch: its completion is awaited",
       [](ClaudeBridgeFixture &f) { f.claude.setLaunchDelay(milliseconds(300)); }, std::nullopt, milliseconds(300),
       0, 1, 1},
      {"launched, in front after 120 ms: found at the fourth check",
       [](ClaudeBridgeFixture &f) {
         f.otherApplicationInFront();
         // The checks after a launch fall at 0, 50, 100 and 150 ms, so 120 ms is noticed at 150.
         // Claude was not running, so no check came before the launch.
         f.claude.acceptActivation(milliseconds(120));
       },
       std::nullopt, milliseconds(150), 0, 1, 4},
      {"launched but never in front: ten checks, then actionFailed",
       [](ClaudeBridgeFixture &f) {
         f.otherApplicationInFront();
         // Nine gaps of 50 ms make the 450 ms; the launch itself succeeds, and the failure comes
         // from the checks running out.
         f.claude.setComesForward(false);
       },
       ClaudeDesktopControlFailure::actionFailed, milliseconds(450), 0, 1, 10},
      {"not installed and not running",
       [](ClaudeBridgeFixture &f) { f.desktop.uninstall(FakeClaudeDesktop::bundleIdentifier); },
       ClaudeDesktopControlFailure::desktopMissing, milliseconds(0), 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture per case keeps request lists, clock and running applications from leaking into the
    // next row.
    ClaudeBridgeFixture f;
    c.arrange(f);
    int frontmostChecks = 0;
    // Still answers from the fake desktop, so the bridge behaves as it would with its default hook
    // and only the counting is added.
    f.bridge->frontmostBundleIdentifier = [&f, &frontmostChecks]() -> std::optional<std::string> {
      ++frontmostChecks;
      auto frontmost = f.desktop.frontmostApplication();
      return frontmost ? frontmost->bundleIdentifier : std::nullopt;
    };

    auto finished = f.finish(f.bridge->activateClaude());

    if (c.failure) {
      // A fatal assertion, because the next line reads the error, which exists only on failure. It
      // leaves the whole test, so later rows do not run after it.
      ASSERT_FALSE(finished.value);
      EXPECT_EQ(finished.value.error().kind(), c.failure);
    } else {
      EXPECT_TRUE(finished.value) << finished.value.error().description();
      EXPECT_EQ(f.desktop.frontmostApplication()->bundleIdentifier, FakeClaudeDesktop::bundleIdentifier);
    }
    EXPECT_EQ(finished.elapsed, c.elapsed);
    EXPECT_EQ(frontmostChecks, c.frontmostChecks);
    // The count is settled first; otherwise the loop below would pass without looking at anything
    // when the list is empty.
    ASSERT_EQ(f.desktop.activationRequests().size(), c.activations);
    for (const auto &request : f.desktop.activationRequests())
      EXPECT_EQ(request.options, platform::activationOptions::activateAllWindows);
    ASSERT_EQ(f.desktop.openRequests().size(), c.opens);
    for (const auto &request : f.desktop.openRequests()) {
      EXPECT_EQ(request.applicationURL, f.claude.bundleURL());
      // The launch must ask for the front and must not start a second copy: in the refused and
      // never-in-front rows Claude is already running when it is opened.
      EXPECT_TRUE(request.configuration.activates);
      EXPECT_FALSE(request.configuration.createsNewApplicationInstance);
    }
  }
}

TEST_F(ClaudeBridgeTest, ALaunchErrorIsPassedOnWithItsOwnDescription) {
  otherApplicationInFront();
  claude.failNextLaunch("The application \u201cClaude\u201d is damaged");

  auto finished = finish(bridge->activateClaude());

  ASSERT_FALSE(finished.value);
  const ClaudeDesktopBridgeError &error = finished.value.error();
  // No control failure stands behind this error, so `kind()` is empty. Callers that switch on the
  // kind have to handle that and fall back on the description.
  EXPECT_EQ(error.kind(), std::nullopt);
  EXPECT_EQ(error.description(), "The application \u201cClaude\u201d is damaged");
  EXPECT_TRUE(std::holds_alternative<platform::WorkspaceError>(error.cause));
  // The failed launch must leave no process behind in the fake.
  EXPECT_FALSE(claude.processIdentifier());
}

TEST_F(ClaudeBridgeTest, ACancelledActivationEndsAtItsNextWait) {
  claude.launch();
  otherApplicationInFront();
  // Far enough out that the task is still polling when the stop request comes at 30 ms.
  claude.acceptActivation(milliseconds(200));
  std::stop_source stop;
  // Three layers: the optional is empty until the task ends, TaskResult tells a cancelled task
  // from a finished one, and ClaudeDesktopResult holds the bridge's own success or failure.
  std::optional<core::TaskResult<ClaudeDesktopResult<void>>> result;
  core::start(main, bridge->activateClaude(), [&result](auto outcome) { result = std::move(outcome); },
              stop.get_token());
  main.runUntilIdle();
  // Past the check at 25 ms and short of the one at 50 ms, so the task is suspended in a wait.
  main.advance(milliseconds(30));
  ASSERT_FALSE(result);
  const std::size_t activations = desktop.activationRequests().size();

  stop.request_stop();
  // The clock is not advanced here, so the task must end because the stop request wakes its wait
  // and not because the timer ran out.
  main.runUntilIdle();

  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, core::TaskFailure::cancelled);
  EXPECT_EQ(main.pendingTimers(), 1u) << "only the application's own delayed activation is left";
  // Goes past the delayed activation at 200 ms and the last check at 275 ms, after which an
  // uncancelled task could have launched Claude.
  main.advance(milliseconds(500));
  EXPECT_EQ(desktop.activationRequests().size(), activations);
  EXPECT_TRUE(desktop.openRequests().empty());
}

TEST_F(ClaudeBridgeTest, ACommandWhoseBridgeWentDuringAWaitTouchesNothingAndFails) {
  claude.launch();
  otherApplicationInFront();
  claude.acceptActivation(milliseconds(200));
  std::optional<core::TaskResult<ClaudeDesktopResult<void>>> result;
  core::start(main, bridge->activateClaude(), [&result](auto outcome) { result = std::move(outcome); });
  main.runUntilIdle();
  // Between the first check at 0 ms and the next at 25 ms, so the bridge is destroyed while its
  // coroutine is suspended.
  main.advance(milliseconds(10));

  bridge.reset();
  // Brings the clock to 35 ms, past the wait's end at 25 ms. The coroutine resumes without its
  // bridge and must notice that before using any member.
  main.advance(milliseconds(25));

  // The task itself ends normally, since nobody cancelled it; the failure sits in the inner
  // result.
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().kind(), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_TRUE(desktop.openRequests().empty());
}

// ---- Element operations ----------------------------------------------------

enum class Operation { press, pressAncestor, activate };

// A tree for one case, and the element the operation is given.
struct ElementTree {
  // Left empty by default; the arranging code must set it, because the test takes a reference from
  // it.
  SimulatedElementRef target;
  // Each performed action, as "label:action".
  std::shared_ptr<std::vector<std::string>> performed = std::make_shared<std::vector<std::string>>();
};

// An element labelled `label` that records each performed action, refusing
// those in `refused`.
SimulatedElementRef recordingElement(const ElementTree &tree, std::string role, const std::string &label,
                                     const std::vector<std::string> &actions,
                                     const std::vector<std::string> &refused = {}) {
  // The handlers hold a copy of the shared pointer, so actions land in the same list after the
  // tree has been returned by value.
  auto element = simulatedElement(std::move(role))->title(label);
  for (const auto &action : actions) {
    const bool refuses = std::find(refused.begin(), refused.end(), action) != refused.end();
    element->onAction(action, [performed = tree.performed, label, action, refuses](SimulatedElement &) {
      // Recorded before the answer is given, so a refused action shows up too. That is how the
      // table sees a failed AXPress followed by AXPick.
      performed->push_back(label + ":" + action);
      return !refuses;
    });
  }
  return element;
}

// `count` unpressable groups above the target, the outermost under the
// window, with a pressable group above them when `pressableAt` says at
// which step up it stands.
ElementTree ancestorChain(ClaudeBridgeFixture &f, int count, std::optional<int> pressableAt) {
  ElementTree tree;
  tree.target = recordingElement(tree, "AXStaticText", "target", {});
  SimulatedElementRef below = tree.target;
  // Steps count upward from the target: step 1 is its parent. `ancestorChain(f, 3, 2)` gives
  // target, ancestor1, a pressable ancestor2 and ancestor3 under the window.
  for (int step = 1; step <= count; ++step) {
    // An empty `pressableAt` equals no step, so the whole chain stays unpressable.
    const bool pressable = pressableAt == step;
    auto group = recordingElement(tree, "AXGroup", "ancestor" + std::to_string(step),
                                  pressable ? std::vector<std::string>{"AXPress"} : std::vector<std::string>{});
    group->child(below);
    below = group;
  }
  f.claude.window()->child(below);
  return tree;
}

// One row per path through pressing, climbing and activating; `result` is the bridge's answer,
// checked together with the side effects that led to it.
struct ElementCase {
  const char *name;
  Operation operation;
  std::function<ElementTree(ClaudeBridgeFixture &)> arrange;
  bool result;
  // Compared in order, so the list also fixes which action is tried first.
  std::vector<std::string> performed;
  // Whether Return reached Claude Desktop, and who has the focus after.
  bool returnPosted;
  const char *focused;
};

// Activation has a fixed order that the rows walk through: press a near ancestor, else set the
// focus through the application, else on the element itself, and post Return only once the focus
// is set. The chains of 10 and 11 groups bracket the climb's limit of ten steps.
TEST_F(ClaudeBridgeTest, ElementOperationsPressPickFocusAndPostReturnAsTheyMay) {
  const std::vector<ElementCase> cases{
      {"press: AXPress performed", Operation::press,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree;
         // Both actions are listed and both would succeed, so a lone AXPress in the record shows
         // that the pick is a fallback and not a second step.
         tree.target = recordingElement(tree, "AXButton", "send", {"AXPress", "AXPick"});
         f.claude.window()->child(tree.target);
         return tree;
       },
       true, {"send:AXPress"}, false, nullptr},
      {"press: a failed AXPress falls back to AXPick", Operation::press,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree;
         tree.target = recordingElement(tree, "AXRow", "opus", {"AXPress", "AXPick"}, {"AXPress"});
         f.claude.window()->child(tree.target);
         return tree;
       },
       true, {"opus:AXPress", "opus:AXPick"}, false, nullptr},
      {"press: the pick's own answer is the result", Operation::press,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree;
         // With both refused, the list still shows both attempts, and the refused pick makes the
         // result false.
         tree.target = recordingElement(tree, "AXRow", "opus", {"AXPress", "AXPick"}, {"AXPress", "AXPick"});
         f.claude.window()->child(tree.target);
         return tree;
       },
       false, {"opus:AXPress", "opus:AXPick"}, false, nullptr},
      {"press: no AXPress listed, AXPick performed", Operation::press,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree;
         tree.target = recordingElement(tree, "AXRow", "opus", {"AXPick"});
         f.claude.window()->child(tree.target);
         return tree;
       },
       true, {"opus:AXPick"}, false, nullptr},
      {"press: neither listed", Operation::press,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree;
         // Some other action is listed, to show that the bridge does not perform whatever happens
         // to be on offer.
         tree.target = recordingElement(tree, "AXStaticText", "label", {"AXShowMenu"});
         f.claude.window()->child(tree.target);
         return tree;
       },
       false, {}, false, nullptr},
      {"ancestor: the tenth one up is pressed", Operation::pressAncestor,
       [](ClaudeBridgeFixture &f) { return ancestorChain(f, 10, 10); }, true, {"ancestor10:AXPress"}, false,
       nullptr},
      {"ancestor: the eleventh one up is too far", Operation::pressAncestor,
       [](ClaudeBridgeFixture &f) { return ancestorChain(f, 11, 11); }, false, {}, false, nullptr},
      {"ancestor: the chain ends at the application", Operation::pressAncestor,
       [](ClaudeBridgeFixture &f) { return ancestorChain(f, 2, std::nullopt); }, false, {}, false, nullptr},
      {"activate: an ancestor's press is enough", Operation::activate,
       [](ClaudeBridgeFixture &f) { return ancestorChain(f, 3, 2); }, true, {"ancestor2:AXPress"}, false, nullptr},
      {"activate: focused through the application, then Return", Operation::activate,
       [](ClaudeBridgeFixture &f) {
         // No group can be pressed, which forces activation on to the focus step.
         ElementTree tree = ancestorChain(f, 1, std::nullopt);
         f.claude.makeFocusable(tree.target);
         return tree;
       },
       true, {}, true, "target"},
      {"activate: the application refuses, the element takes the focus", Operation::activate,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree = ancestorChain(f, 1, std::nullopt);
         f.claude.makeFocusable(tree.target);
         // The write on the application fails, so the target can only get the focus through a
         // write on the element itself.
         f.claude.applicationElement()->failWrite("AXFocusedUIElement");
         return tree;
       },
       true, {}, true, "target"},
      {"activate: neither pressed nor focused, no Return", Operation::activate,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree = ancestorChain(f, 1, std::nullopt);
         // The target was not made focusable and the application refuses the write, so both ways
         // to the focus are closed.
         f.claude.applicationElement()->failWrite("AXFocusedUIElement");
         return tree;
       },
       false, {}, false, nullptr},
      {"activate: focused, but the key cannot be posted", Operation::activate,
       [](ClaudeBridgeFixture &f) {
         ElementTree tree = ancestorChain(f, 1, std::nullopt);
         f.claude.makeFocusable(tree.target);
         // The focus has already moved when the key fails, so the result is false while the target
         // keeps the focus: nothing is rolled back.
         f.claude.refuseKeyPosts();
         return tree;
       },
       false, {}, false, "target"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeBridgeFixture f;
    // Must come before `arrange`, which attaches elements to the window of the launched
    // application.
    auto &instance = f.claude.launch();
    ElementTree tree = c.arrange(f);
    const auto element = tree.target->reference();

    bool result = false;
    switch (c.operation) {
    case Operation::press:
      result = f.bridge->pressElement(element);
      break;
    case Operation::pressAncestor:
      result = f.bridge->pressNearestAncestor(element);
      break;
    case Operation::activate:
      result = f.bridge->activateElement(element, f.claude.applicationElement()->reference(),
                                         instance.processIdentifier());
      break;
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(*tree.performed, c.performed);
    // Compared as a whole list, so a second Return or a stray other key fails the row as well.
    const std::vector<FakeClaudeKey> returnKey{{36, 0}};
    EXPECT_EQ(f.claude.receivedKeys(), c.returnPosted ? returnKey : std::vector<FakeClaudeKey>());
    if (c.focused)
      EXPECT_EQ(f.claude.focusedElement(), tree.target);
    else
      EXPECT_EQ(f.claude.focusedElement(), nullptr);
  }
}

TEST_F(ClaudeBridgeTest, ElementsOfAClosedWindowOrAnEndedApplicationAnswerNothing) {
  auto &instance = claude.launch();
  auto send = FakeClaudeDesktop::button("Send");
  // The group can be pressed, so the climb from the button would succeed if the tree were alive.
  // Its failure below therefore comes from the destroyed window.
  auto group = simulatedElement("AXGroup")->actions({"AXPress"})->child(send);
  claude.makeFocusable(send);
  claude.window()->child(group);
  send->attribute("AXEnabled", true);
  // Taken while Claude runs, so the last call is given a reference that was once good and has gone
  // stale.
  const auto application = claude.applicationElement()->reference();
  // Shows that the press works beforehand; without this the later false answers would prove
  // nothing.
  ASSERT_TRUE(bridge->pressElement(send->reference()));

  desktop.destroy(claude.window());
  EXPECT_FALSE(bridge->pressElement(send->reference()));
  EXPECT_FALSE(bridge->pressNearestAncestor(send->reference()));
  EXPECT_EQ(clients::ClaudeDesktopAccessibilityBridge::boolAttribute(desktop, send->reference(), "AXEnabled"),
            std::nullopt);

  claude.quit();
  // With the process gone, neither the press nor the focus can succeed, so no Return may be
  // posted.
  EXPECT_FALSE(bridge->activateElement(send->reference(), application, instance.processIdentifier()));
  EXPECT_TRUE(claude.receivedKeys().empty());
}

// The answer has three states. Words are matched without regard to case or surrounding space, a
// number is true unless it is 0, and anything unrecognised gives no value instead of false.
TEST_F(ClaudeBridgeTest, ABoolAttributeReadsBoolsNumbersAndAFewWords) {
  struct Case {
    const char *name;
    std::optional<AccessibilityValue> value;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases{
      {"true", AccessibilityValue(true), true},
      {"false", AccessibilityValue(false), false},
      {"the number 1", AccessibilityValue(1.0), true},
      {"the number 0", AccessibilityValue(0.0), false},
      {"any other number", AccessibilityValue(2.0), true},
      {"\" Yes \"", AccessibilityValue(" Yes "), true},
      {"\"TRUE\\n\"", AccessibilityValue("TRUE\n"), true},
      {"\"1\"", AccessibilityValue("1"), true},
      {"\"no\"", AccessibilityValue("no"), false},
      {"\" False\"", AccessibilityValue(" False"), false},
      {"\"0\"", AccessibilityValue("0"), false},
      {"\"maybe\"", AccessibilityValue("maybe"), std::nullopt},
      {"\"\"", AccessibilityValue(""), std::nullopt},
      {"a URL", AccessibilityValue(platform::AccessibilityURL{"https://claude.ai"}), std::nullopt},
      {"a list", AccessibilityValue(AccessibilityValue::List{AccessibilityValue(true)}), std::nullopt},
      {"no value", std::nullopt, std::nullopt},
  };
  claude.launch();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto element = simulatedElement("AXCheckBox");
    // A row without a value leaves the attribute off the element altogether, which is different
    // from an empty string.
    if (c.value)
      element->attribute("AXValue", *c.value);
    claude.window()->child(element);
    EXPECT_EQ(clients::ClaudeDesktopAccessibilityBridge::boolAttribute(desktop, element->reference(), "AXValue"),
              c.expected);
  }
  // The stored value is true, so an empty answer can only come from the failed read.
  auto unreadable = simulatedElement("AXCheckBox")->attribute("AXValue", true)->failRead("AXValue");
  claude.window()->child(unreadable);
  EXPECT_EQ(clients::ClaudeDesktopAccessibilityBridge::boolAttribute(desktop, unreadable->reference(), "AXValue"),
            std::nullopt);
}

// ---- Navigation snapshot and caches ----------------------------------------

TEST_F(ClaudeBridgeTest, TheNavigationSnapshotTitlesTheSliderTheSelectedOptionOrTheControl) {
  claude.launch();
  auto popup = simulatedElement("AXPopUpButton");
  auto opus = simulatedElement("AXRow");
  auto sonnet = simulatedElement("AXRow");
  claude.window()->children({popup, opus, sonnet});
  // Opus carries the true flag, yet the row with index 1 expects "Sonnet 4.5": the title follows
  // the index passed in and not the option's flag.
  const std::vector<ClaudeMenuOption> options{{"Opus 4.5", opus->reference(), true},
                                              {"Sonnet 4.5", sonnet->reference(), false}};
  // An absent description and an empty one are different inputs. Empty text counts as an answer
  // and yields the bare "Effort", while a missing or non-text description falls through to the
  // help.
  auto slider = [&](std::optional<AccessibilityValue> description, std::optional<std::string> help) {
    auto element = simulatedElement("AXSlider");
    if (description)
      element->attribute("AXValueDescription", *description);
    if (help)
      element->help(*help);
    claude.window()->child(element);
    return ClaudeOpenNavigationSession::effortSlider("reasoning", ClaudeComposerTarget::newTask(), "Effort",
                                                     popup->reference(), element->reference());
  };
  const auto menu = ClaudeOpenNavigationSession::menu("model", ClaudeComposerTarget::session("local_1"), "Model",
                                                      popup->reference(), options);

  struct Case {
    const char *name;
    ClaudeOpenNavigationSession session;
    std::optional<std::int64_t> index;
    std::string title;
  };
  const std::vector<Case> cases{
      {"the slider's value description", slider(AccessibilityValue("High"), "Max"), std::nullopt, "Effort: High"},
      {"an empty value description", slider(AccessibilityValue(""), "Max"), std::nullopt, "Effort"},
      {"no value description: the help", slider(std::nullopt, "Low"), std::nullopt, "Effort: Low"},
      {"a value description that is no text: the help", slider(AccessibilityValue(3.0), "Low"), std::nullopt,
       "Effort: Low"},
      {"neither", slider(std::nullopt, std::nullopt), 1, "Effort"},
      {"the selected option", menu, 1, "Sonnet 4.5"},
      {"an index beyond the options", menu, 2, "Model"},
      {"a negative index", menu, -1, "Model"},
      {"no index", menu, std::nullopt, "Model"},
  };
  // The expectations that do not vary by row are checked here for slider and menu sessions alike.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = bridge->navigationSnapshot(c.session, c.index);
    EXPECT_EQ(snapshot.title, c.title);
    EXPECT_EQ(snapshot.targetID, c.session.targetID());
    EXPECT_TRUE(snapshot.isMenuOpen);
    EXPECT_EQ(snapshot.targetCount, 3);
    // The index is handed back as given, even 2 or -1 with two options. Only the title falls back,
    // so a reader of the snapshot must check the range before using the index.
    EXPECT_EQ(snapshot.selectedOptionIndex, c.index);
    const std::vector<std::string> menuTitles{"Opus 4.5", "Sonnet 4.5"};
    // A slider session has no options to name, so its list is empty.
    EXPECT_EQ(snapshot.optionTitles, c.session.slider() ? std::vector<std::string>() : menuTitles);
  }
}

TEST_F(ClaudeBridgeTest, ResettingTheSidebarCacheKeepsTheWindowContextButItsSidebar) {
  auto &instance = claude.launch();
  auto composer = simulatedElement("AXTextArea");
  auto sidebar = simulatedElement("AXGroup");
  auto row = FakeClaudeDesktop::button("Fix the build");
  claude.window()->children({sidebar->child(row), composer});
  const auto application = claude.applicationElement()->reference();
  const auto window = claude.window()->reference();
  // The window is passed a second time as the main pane, and the URL carrier is left unset;
  // neither matters to the reset.
  clients::WindowContext context(instance.processIdentifier(), application, window, composer->reference(), window,
                                 std::nullopt);
  // Set to a recognisable value so that the comparison at the end would notice the titles being
  // dropped along with the sidebar.
  context.modelTitles = {"Opus 4.5"};
  context.sidebar = sidebar->reference();
  bridge->cachedWindowContext = context;
  bridge->cachedSidebarRows = {clients::CachedSidebarRow{row->reference(), 0}};
  bridge->cachedSidebarCandidates = {"fix the build"};
  bridge->cachedSidebarProcessIdentifier = instance.processIdentifier();
  // A moment in the future, so that going back to the distant past is a visible change.
  bridge->sidebarDiscoveryRetryAfter = main.clock().wallNow() + std::chrono::seconds(10);

  bridge->resetSidebarCache();

  EXPECT_TRUE(bridge->cachedSidebarRows.empty());
  EXPECT_TRUE(bridge->cachedSidebarCandidates.empty());
  EXPECT_FALSE(bridge->cachedSidebarProcessIdentifier);
  EXPECT_EQ(bridge->sidebarDiscoveryRetryAfter, core::distantPast());
  // The expected context is the original with just the sidebar cleared. Comparing whole contexts
  // catches other compared fields that the reset might disturb.
  context.sidebar.reset();
  EXPECT_EQ(bridge->cachedWindowContext, context);

  // Without a context there is nothing more to drop.
  bridge->cachedWindowContext.reset();
  bridge->resetSidebarCache();
  EXPECT_FALSE(bridge->cachedWindowContext);
}

// ---- Construction ------------------------------------------------------------

TEST_F(ClaudeBridgeTest, ThePlatformFunctionsDefaultToTheServicesAndEveryHookIsUnset) {
  // The setting is flipped both ways after construction, which shows that the hook asks the
  // service at each call and keeps no earlier answer.
  desktop.setAccessibilityTrusted(false);
  EXPECT_FALSE(bridge->accessibilityTrusted());
  desktop.setAccessibilityTrusted(true);
  EXPECT_TRUE(bridge->accessibilityTrusted());

  EXPECT_EQ(bridge->runningApplication(), std::nullopt);
  auto &first = claude.launch();
  EXPECT_EQ(bridge->frontmostBundleIdentifier(), "com.anthropic.claudefordesktop");
  EXPECT_EQ(bridge->runningApplication(), first.processIdentifier());
  // Puts Claude behind another application. Running and frontmost are separate questions, and
  // Claude quitting next must change just the first.
  auto &other = otherApplicationInFront();
  EXPECT_EQ(bridge->frontmostBundleIdentifier(), "com.example.editor");
  claude.quit();
  EXPECT_EQ(bridge->runningApplication(), std::nullopt);
  // With both applications gone nothing is in front, and the hook answers with no value instead of
  // an empty string.
  desktop.terminate(other.processIdentifier());
  EXPECT_EQ(bridge->frontmostBundleIdentifier(), std::nullopt);

  EXPECT_TRUE(bridge->urlOpener(clients::ClaudeDesktopAccessibilityBridge::newChatURL()));
  // The opener reports failure for the web address, and the list below confirms that Claude
  // received just the one URL with its own scheme.
  EXPECT_FALSE(bridge->urlOpener("https://claude.ai/new"));
  EXPECT_EQ(claude.openedURLs(), std::vector<std::string>{"claude://claude.ai/new"});

  // An unset hook leaves the work to the bridge: `inspectVisibleComposer`, for one, skips its own
  // search whenever its provider is set.
  EXPECT_FALSE(bridge->sidebarTaskTitleProvider || bridge->sessionSlotInvoker ||
               bridge->visibleComposerTargetProvider || bridge->visibleComposerTargetPreparer ||
               bridge->visibleComposerSubmitter || bridge->composerReturnKeyPoster || bridge->approvalKeyPoster ||
               bridge->fastModeToggler || bridge->voiceChatStarter);
  EXPECT_EQ(bridge->logger.code.rawValue(), "claude.accessibility");
  EXPECT_EQ(bridge->logger.domain, observability::ObservabilityDomain::claude);
  EXPECT_EQ(bridge->selectedNavigationTargetID, "reasoning");
  EXPECT_FALSE(bridge->openNavigationSession || bridge->selectedNavigationOptionIndex || bridge->cachedWindowContext ||
               bridge->cachedSidebarProcessIdentifier || bridge->nextVoiceActionIsStop);
  // The same value that `resetSidebarCache` restores, so a new bridge and a reset one agree here.
  EXPECT_EQ(bridge->sidebarDiscoveryRetryAfter, core::distantPast());
}

// Pins the user-facing wording, and checks that the error object and the free `describe` function
// give the same text for a failure.
TEST(ClaudeDesktopControlError, EachFailureHasItsSentence) {
  const std::vector<std::pair<ClaudeDesktopControlFailure, std::string>> texts{
      {ClaudeDesktopControlFailure::desktopMissing, "Claude Desktop is not installed"},
      {ClaudeDesktopControlFailure::accessibilityDenied,
       "Allow VESK Nimbo Host to control Claude in Accessibility settings"},
      {ClaudeDesktopControlFailure::sessionUnavailable, "Claude Desktop could not open that session"},
      {ClaudeDesktopControlFailure::composerUnavailable, "Claude's visible composer could not be found"},
      {ClaudeDesktopControlFailure::composerNavigationUnavailable, "Claude's live composer menu is unavailable"},
      {ClaudeDesktopControlFailure::noApprovalRequest, "Claude is not showing an approval request"},
      {ClaudeDesktopControlFailure::fastModeRequiresUsageCredits, "Claude Fast mode requires usage credits"},
      {ClaudeDesktopControlFailure::fastToggleUnavailable, "Claude's Fast mode toggle could not be activated"},
      {ClaudeDesktopControlFailure::voiceChatUnavailable, "Claude did not expose a normal Chat with Voice mode"},
      {ClaudeDesktopControlFailure::actionFailed, "Claude Desktop did not accept the control action"},
  };
  for (const auto &[failure, text] : texts) {
    SCOPED_TRACE(text);
    const ClaudeDesktopBridgeError error(failure);
    EXPECT_EQ(error.kind(), failure);
    EXPECT_EQ(error.description(), text);
    EXPECT_EQ(describe(failure), text);
  }
  // An error passed on without the system's words still reads as a sentence.
  const ClaudeDesktopBridgeError bare{platform::WorkspaceError(platform::WorkspaceFailure::openFailed)};
  EXPECT_EQ(bare.description(), "The application could not be opened");
}

} // namespace
