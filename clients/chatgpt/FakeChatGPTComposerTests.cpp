/*
 * Drives the fake composer the way an outside caller would, by posted key strokes, Accessibility
 * actions and Accessibility writes. Each test builds a fresh fixture, so no focus, menu or record
 * carries over. Direct calls on the composer only set the scene, such as moving the focus or
 * turning pastes off. The lists of sends and actions grow over a test, so comparing them whole
 * checks the order as well.
 */
#include "clients/chatgpt/testing/FakeChatGPTComposer.h"

#include <gtest/gtest.h>

#include "automation/InputInjector.h"
#include "core/Executor.h"

namespace {

using vesk::automation::AutomationTarget;
using vesk::automation::InjectedKeyStroke;
using vesk::automation::InputInjector;
using vesk::clients::chatgpt::testing::FakeChatGPTComposer;
using vesk::clients::chatgpt::testing::FakeChatGPTWindow;
using vesk::clients::chatgpt::testing::FakeComposerSend;

// Each member uses the ones above it, so the order matters: on the way out the composer goes
// first, while the window and desktop it refers to still exist.
struct FakeComposerFixture {
  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop{main};
  FakeChatGPTWindow window{desktop, {100, 50, 1200, 800}};
  FakeChatGPTComposer composer{window, desktop};

  // A failed ASSERT_TRUE leaves only this helper; the calling test carries on.
  void press(std::uint16_t keyCode, bool command = false) {
    InjectedKeyStroke stroke;
    stroke.keyCode = keyCode;
    stroke.command = command;
    ASSERT_TRUE(InputInjector::postKeyStroke(desktop, stroke, AutomationTarget::process(window.processIdentifier())));
  }
};

TEST(FakeChatGPTComposer, TakesThePasteboardTextOnlyIntoTheFocusedTextAreaAndSendsOnReturn) {
  FakeComposerFixture fake;
  fake.desktop.setString("hello", vesk::platform::plainTextPasteboardType);
  fake.press(9); // V without Command types nothing
  fake.press(9, true);
  EXPECT_EQ(fake.composer.text(), "hello");

  auto button = fake.composer.addButton("Voice");
  fake.composer.focus(button);
  fake.press(9, true);
  EXPECT_EQ(fake.composer.text(), "hello");

  // The focus goes back to the text area first, so that the ignored paste is the only reason left
  // for the text to stay the same.
  fake.composer.focus(fake.composer.textArea());
  fake.composer.setTakesPastes(false);
  fake.press(9, true);
  EXPECT_EQ(fake.composer.text(), "hello");

  // The first Return sends "hello" and empties the text area, so the second one sends an empty
  // text.
  fake.press(36, true);
  fake.press(36);
  EXPECT_EQ(fake.composer.sent(), (std::vector<FakeComposerSend>{{"hello", true}, {"", false}}));
}

TEST(FakeChatGPTComposer, AMenuOpensOnItsActionMovesWithArrowsPicksWithReturnAndClosesWithEscape) {
  FakeComposerFixture fake;
  auto menu = fake.composer.addMenu({"Low", "Medium", "High"});
  ASSERT_TRUE(fake.desktop.performAction(menu->reference(), "AXShowMenu"));
  EXPECT_TRUE(FakeChatGPTComposer::isMenuOpen(menu));
  // The highlight goes 0, 1, 2 and then stays at 2, the last of three entries; Up brings it to 1,
  // "Medium".
  fake.press(125);
  fake.press(125);
  fake.press(125);
  EXPECT_EQ(fake.composer.highlighted(menu), "High");
  fake.press(126);
  fake.press(36);
  EXPECT_FALSE(FakeChatGPTComposer::isMenuOpen(menu));
  EXPECT_EQ(menu->attributeValue("AXTitle"), vesk::platform::AccessibilityValue("Medium"));
  EXPECT_TRUE(fake.composer.sent().empty());

  ASSERT_TRUE(fake.desktop.performAction(menu->reference(), "AXPress"));
  EXPECT_EQ(fake.composer.highlighted(menu), "Medium");
  fake.press(53);
  EXPECT_FALSE(FakeChatGPTComposer::isMenuOpen(menu));
  EXPECT_EQ(fake.composer.performedActions(), (std::vector<std::string>{"AXShowMenu", "AXPress"}));
}

TEST(FakeChatGPTComposer, FocusFollowsWritesOfAXFocusedUnlessIgnored) {
  FakeComposerFixture fake;
  auto button = fake.composer.addButton("Voice");
  EXPECT_TRUE(fake.desktop.setAttributeValue(button->reference(), "AXFocused", true));
  EXPECT_EQ(fake.composer.focusedElement(), button);
  EXPECT_EQ(fake.window.application()->attributeValue("AXFocusedUIElement"),
            vesk::platform::AccessibilityValue(button->reference()));
  // The write still reports success, so only the focus itself shows that it was ignored.
  fake.composer.setIgnoresFocusWrites(true);
  EXPECT_TRUE(fake.desktop.setAttributeValue(fake.composer.textArea()->reference(), "AXFocused", true));
  EXPECT_EQ(fake.composer.focusedElement(), button);
}

} // namespace
