/*
 * Drives a simulated Claude application through the simulated desktop's own calls, such as
 * opening, activating, reading and writing accessibility attributes and posting keys, and checks
 * what the fake answers and records. The tests share one desktop on a manual executor, so delayed
 * launches and activations come due only when a test moves the clock. A test either opens the
 * application through the desktop or launches the instance directly, then sets how it should
 * behave before acting on it. The last test stacks the composer, sidebar and controls fakes on the
 * same instance and sends keys through the whole chain.
 */
#include "clients/claude/testing/FakeClaudeDesktop.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "automation/AccessibilityElementOperations.h"
#include "automation/InputInjector.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeControls.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::claude::testing::FakeClaudeComposer;
using clients::claude::testing::FakeClaudeControls;
using clients::claude::testing::FakeClaudeDesktop;
using clients::claude::testing::FakeClaudeKey;
using clients::claude::testing::FakeClaudeLabel;
using clients::claude::testing::FakeClaudeSidebar;
using platform::AccessibilityValue;
using std::chrono::milliseconds;

using OpenResult = core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError>;

// The order of the members matters: the desktop is built on the executor, and the fake on the
// desktop and the temporary directory, so each must be declared after what it uses. Destruction
// then runs the other way round.
class FakeClaudeDesktopTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory applications;
  FakeClaudeDesktop claude{desktop, applications.path(), {40, 30, 1000, 700}};

  // The result has three layers: the outer optional says whether the completion ran, the Expected
  // whether opening succeeded, and the inner optional holds the application.
  std::optional<OpenResult> open() {
    std::optional<OpenResult> outcome;
    desktop.openApplication(claude.bundleURL(), platform::OpenConfiguration{},
                            [&outcome](OpenResult result) { outcome.emplace(std::move(result)); });
    // The completion is read right after this, so the work queued on the executor has to run
    // first.
    main.runUntilIdle();
    return outcome;
  }

  // Puts a second application in front, so that a test can tell whether Claude really came forward
  // or merely was there already.
  platform::SimulatedApplication &otherInFront() {
    auto &other = desktop.launch("com.example.editor", "Editor");
    desktop.bringToFront(other.processIdentifier());
    return other;
  }
};

// The bundle exists on disk and is known to the desktop before anything runs; only opening it
// creates a process.
TEST_F(FakeClaudeDesktopTest, OpeningTheRealBundleLaunchesAnInstanceWithItsFocusedWindow) {
  EXPECT_TRUE(std::filesystem::is_regular_file(claude.bundleURL() / "Contents" / "Info.plist"));
  EXPECT_EQ(desktop.urlForApplication(FakeClaudeDesktop::bundleIdentifier), claude.bundleURL());
  EXPECT_EQ(desktop.bundleInfo(claude.bundleURL())->string("CFBundleIdentifier"), "com.anthropic.claudefordesktop");
  EXPECT_FALSE(claude.processIdentifier());

  auto opened = open();
  // All three layers are checked before the application is read: the completion ran, it carries no
  // error, and it names an application.
  ASSERT_TRUE(opened && *opened && **opened);
  EXPECT_EQ((**opened)->processIdentifier, claude.processIdentifier());
  EXPECT_EQ((**opened)->localizedName, "Claude");
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.anthropic.claudefordesktop");

  auto application = desktop.applicationElement(*claude.processIdentifier());
  auto focusedWindow = desktop.copyAttributeValue(application, "AXFocusedWindow");
  ASSERT_TRUE(focusedWindow && focusedWindow->element());
  EXPECT_EQ(*focusedWindow->element(), claude.window()->reference());
  EXPECT_EQ(desktop.copyAttributeValue(application, "AXMainWindow"), focusedWindow);
  // This is the rectangle the fixture passed in: origin 40, 30 and size 1000 by 700.
  EXPECT_EQ(automation::accessibilityFrame(desktop, claude.window()->reference()),
            (platform::AccessibilityRect{{40, 30}, {1000, 700}}));

  // Without a focused window, only the main one is named.
  claude.setWindowFocused(false);
  // Code that looks only at the focused window finds none here, although the application still has
  // a window to offer as its main one.
  EXPECT_FALSE(desktop.copyAttributeValue(application, "AXFocusedWindow"));
  EXPECT_TRUE(desktop.copyAttributeValue(application, "AXMainWindow"));
  claude.quit();
  EXPECT_FALSE(claude.processIdentifier());
  EXPECT_FALSE(claude.window());
}

// Refusal shows in the answer itself, unlike an application that accepts and then stays behind.
TEST_F(FakeClaudeDesktopTest, ARefusedActivationAnswersFalseAndLeavesTheOtherApplicationInFront) {
  auto &instance = claude.launch();
  auto &other = otherInFront();
  claude.refuseActivation();

  EXPECT_FALSE(desktop.activate(instance.processIdentifier(), platform::activationOptions::activateAllWindows));
  // Half a second of virtual time would bring out an activation that was merely late.
  main.advance(milliseconds(500));
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
  // Opening it still brings it forward.
  auto opened = open();
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(desktop.frontmostProcess(), instance.processIdentifier());
}

// An accepted activation answers true at once, before the application is in front, so the answer
// alone does not prove that it came forward.
TEST_F(FakeClaudeDesktopTest, ADelayedActivationComesForwardAfterItsDelayOnTheVirtualClock) {
  auto &instance = claude.launch();
  auto &other = otherInFront();
  claude.acceptActivation(milliseconds(40));

  EXPECT_TRUE(desktop.activate(instance.processIdentifier(), platform::activationOptions::activateAllWindows));
  // Stepping to 39 ms and then one more pins the change to exactly 40 ms, neither earlier nor
  // later.
  main.advance(milliseconds(39));
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
  main.advance(milliseconds(1));
  EXPECT_EQ(desktop.frontmostProcess(), instance.processIdentifier());

  // One that never comes forward stays behind, however it is asked.
  desktop.bringToFront(other.processIdentifier());
  claude.setComesForward(false);
  // The request is still answered with true; only the frontmost process shows that nothing came of
  // it.
  EXPECT_TRUE(desktop.activate(instance.processIdentifier(), platform::activationOptions::none));
  main.advance(milliseconds(500));
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
}

TEST_F(FakeClaudeDesktopTest, ALaunchCompletesLaterOrFailsWithTheSystemsDescription) {
  // The failure is used up by one launch: the second opening in this test succeeds without any
  // reset.
  claude.failNextLaunch("The application is damaged");
  auto failed = open();
  // The completion did run, but with an error. A missing completion would fail this check as well.
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().detail, "The application is damaged");
  EXPECT_FALSE(claude.processIdentifier());

  claude.setLaunchDelay(milliseconds(300));
  std::optional<OpenResult> outcome;
  // Called directly and not through the fixture's helper, because the clock must stop at 299 ms to
  // show that neither the completion nor the process is there yet.
  desktop.openApplication(claude.bundleURL(), platform::OpenConfiguration{},
                          [&outcome](OpenResult result) { outcome.emplace(std::move(result)); });
  main.advance(milliseconds(299));
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(claude.processIdentifier());
  main.advance(milliseconds(1));
  ASSERT_TRUE(outcome && *outcome && **outcome);
  EXPECT_EQ((**outcome)->processIdentifier, claude.processIdentifier());
}

// The log follows the process a stroke is aimed at. The other application is in front throughout,
// so being frontmost is not what gets a key logged.
TEST_F(FakeClaudeDesktopTest, KeysPostedToItsProcessAreLoggedWithCodeAndFlagsAndOthersAreNot) {
  auto &instance = claude.launch();
  auto &other = otherInFront();
  const auto claudeProcess = automation::AutomationTarget::process(instance.processIdentifier());

  ASSERT_TRUE(automation::InputInjector::postKeyStroke(desktop, automation::InjectedKeyStroke{36}, claudeProcess));
  // The flags after the key code are set so that control and shift are held, as the expected entry
  // below shows.
  ASSERT_TRUE(automation::InputInjector::postKeyStroke(
      desktop, automation::InjectedKeyStroke{48, false, true, false, true}, claudeProcess));
  const auto otherProcess = automation::AutomationTarget::process(other.processIdentifier());
  // Neither this stroke, aimed at the other process, nor the global one after it may turn up in
  // Claude's log.
  ASSERT_TRUE(automation::InputInjector::postKeyStroke(desktop, automation::InjectedKeyStroke{9, true}, otherProcess));
  ASSERT_TRUE(automation::InputInjector::postKeyStroke(desktop, automation::InjectedKeyStroke{53},
                                                       automation::AutomationTarget::global()));

  // One entry is expected per stroke, in the order of posting, and a stroke without modifiers has
  // flags of 0.
  const std::vector<FakeClaudeKey> expected{
      {36, 0}, {48, platform::eventFlags::control | platform::eventFlags::shift}};
  EXPECT_EQ(claude.receivedKeys(), expected);

  // Refused posts reach nobody.
  claude.refuseKeyPosts();
  // The poster is told of the refusal, and the unchanged log shows that the key was not recorded
  // either.
  EXPECT_FALSE(automation::InputInjector::postKeyStroke(desktop, automation::InjectedKeyStroke{53}, claudeProcess));
  EXPECT_EQ(claude.receivedKeys(), expected);
  claude.refuseKeyPosts(false);
  EXPECT_TRUE(automation::InputInjector::postKeyStroke(desktop, automation::InjectedKeyStroke{53}, claudeProcess));
  EXPECT_EQ(claude.receivedKeys().back(), (FakeClaudeKey{53, 0}));
}

TEST_F(FakeClaudeDesktopTest, ItTakesItsOwnLinksAndRefusesOthers) {
  EXPECT_TRUE(desktop.openURL("claude://code/new"));
  EXPECT_FALSE(desktop.openURL("codex://threads/new"));
  // Only the accepted link is recorded; the refused one leaves no trace.
  EXPECT_EQ(claude.openedURLs(), std::vector<std::string>{"claude://code/new"});
}

// Focus can be moved in two ways: by writing "AXFocused" on the element, or by writing
// "AXFocusedUIElement" on the application. Both must end in the same state.
TEST_F(FakeClaudeDesktopTest, ItsFocusMovesOnWritesUnlessItIgnoresThem) {
  claude.launch();
  auto field = platform::simulatedElement("AXTextArea");
  auto send = FakeClaudeDesktop::button("Send");
  claude.makeFocusable(field);
  claude.makeFocusable(send);
  claude.window()->children({field, send});
  auto application = claude.applicationElement()->reference();

  EXPECT_TRUE(desktop.setAttributeValue(field->reference(), "AXFocused", true));
  EXPECT_EQ(claude.focusedElement(), field);
  EXPECT_TRUE(desktop.setAttributeValue(application, "AXFocusedUIElement", send->reference()));
  EXPECT_EQ(claude.focusedElement(), send);
  // Moving the focus to one element clears it on the one that had it, so the two never claim it
  // together here.
  EXPECT_EQ(field->attributeValue("AXFocused"), AccessibilityValue(false));
  EXPECT_EQ(desktop.copyAttributeValue(application, "AXFocusedUIElement"), AccessibilityValue(send->reference()));

  // Ignored writes still answer true by either way. A caller finds out only by reading the focus
  // back, which is what the checks below do.
  claude.setIgnoresFocusWrites(true);
  EXPECT_TRUE(desktop.setAttributeValue(field->reference(), "AXFocused", true));
  EXPECT_TRUE(desktop.setAttributeValue(application, "AXFocusedUIElement", field->reference()));
  EXPECT_EQ(claude.focusedElement(), send);
  EXPECT_EQ(field->attributeValue("AXFocused"), AccessibilityValue(false));
  EXPECT_EQ(desktop.copyAttributeValue(application, "AXFocusedUIElement"), AccessibilityValue(send->reference()));

  // A refused write is the element's own fault.
  claude.setIgnoresFocusWrites(false);
  // Here the write itself answers false, in contrast to the ignored writes above, and the focus
  // stays on the send button.
  field->failWrite("AXFocused");
  EXPECT_FALSE(desktop.setAttributeValue(field->reference(), "AXFocused", true));
  EXPECT_EQ(claude.focusedElement(), send);
}

// A label sits in exactly one of four attributes, so code that looks for a control by its name can
// be tested against each place.
TEST_F(FakeClaudeDesktopTest, LabelsLiveWhereTheTestPutsThem) {
  struct Case {
    FakeClaudeLabel where;
    const char *attribute;
  };
  for (const Case &c : {Case{FakeClaudeLabel::title, "AXTitle"},
                        Case{FakeClaudeLabel::description, "AXDescription"},
                        Case{FakeClaudeLabel::help, "AXHelp"},
                        Case{FakeClaudeLabel::value, "AXValue"}}) {
    SCOPED_TRACE(c.attribute);
    // The button starts with a title so that moving the label has something to clear: in the last
    // three cases "Stop" must be gone from "AXTitle".
    auto button = FakeClaudeDesktop::button("Stop", FakeClaudeLabel::title);
    FakeClaudeDesktop::setLabel(button, "Use voice mode", c.where);
    for (const char *name : {"AXTitle", "AXDescription", "AXHelp", "AXValue"})
      EXPECT_EQ(button->attributeValue(name),
                std::string(name) == c.attribute ? std::optional(AccessibilityValue("Use voice mode")) : std::nullopt);
  }
  // Buttons are pressed but rows are picked, so code acting on a row has to use the other action.
  EXPECT_EQ(FakeClaudeDesktop::button("Send")->actionNames(), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(FakeClaudeDesktop::row("Opus")->actionNames(), std::vector<std::string>{"AXPick"});
  EXPECT_EQ(FakeClaudeDesktop::row("Opus")->role(), "AXRow");
}

// The sidebar's, the controls' and the composer's keys all reach their
// fake whichever of the first two was chained first, and a link that is
// gone passes its keys by without cutting off the others.
TEST_F(FakeClaudeDesktopTest, ChainedFakesEachTakeTheirOwnKeysAndPassTheRestOn) {
  // Each round launches a new instance and quits it at the end, so the second order starts without
  // the first one's fakes.
  for (const bool sidebarFirst : {true, false}) {
    SCOPED_TRACE(sidebarFirst ? "sidebar chained first" : "controls chained first");
    auto &instance = claude.launch();
    const auto process = automation::AutomationTarget::process(instance.processIdentifier());
    // A failed assertion in here leaves only the lambda; the test goes on and fails at the
    // expectations that follow.
    auto press = [&](automation::InjectedKeyStroke key) {
      ASSERT_TRUE(automation::InputInjector::postKeyStroke(desktop, key, process));
    };
    // Declared before the two optionals because both fakes take a reference to it, and it must
    // outlive them.
    FakeClaudeComposer composer{claude, desktop, main};
    // Optionals allow the two fakes to be built in either order and taken down singly in the
    // middle of the test.
    std::optional<FakeClaudeSidebar> sidebar;
    std::optional<FakeClaudeControls> controls;
    if (sidebarFirst) {
      sidebar.emplace(claude, composer, desktop, main);
      controls.emplace(claude, composer, main);
    } else {
      controls.emplace(claude, composer, main);
      sidebar.emplace(claude, composer, desktop, main);
    }
    sidebar->setRows({FakeClaudeSidebar::row("Alpha", "a", 100), FakeClaudeSidebar::row("Beta", "b", 140)});

    press(automation::InjectedKeyStroke{19, true}); // Command-2
    // Rows are counted from zero, so Command-2 lands on index 1, "Beta".
    EXPECT_EQ(sidebar->currentRow(), std::optional<std::size_t>(1));
    press(automation::InjectedKeyStroke{34, true, false, false, true}); // Command-Shift-I
    EXPECT_EQ(controls->opened("model"), 1);
    EXPECT_TRUE(controls->openMenu());
    press(automation::InjectedKeyStroke{53}); // Escape
    // Escape must reach the controls through the chain and close the menu the stroke before it
    // opened.
    EXPECT_FALSE(controls->openMenu());
    press(automation::InjectedKeyStroke{9, true}); // Command-V
    EXPECT_EQ(composer.pastesReceived(), 1);

    // Without the sidebar, the controls and the composer still take theirs.
    sidebar.reset();
    press(automation::InjectedKeyStroke{34, true, false, false, true});
    // The counts go on from before the removal: a 1 here would mean that the key was lost, a 3
    // that it arrived twice.
    EXPECT_EQ(controls->opened("model"), 2);
    press(automation::InjectedKeyStroke{9, true});
    EXPECT_EQ(composer.pastesReceived(), 2);
    controls.reset();
    // With both other fakes gone, the composer alone must still get its key.
    press(automation::InjectedKeyStroke{9, true});
    EXPECT_EQ(composer.pastesReceived(), 3);
    claude.quit();
  }
}

} // namespace
