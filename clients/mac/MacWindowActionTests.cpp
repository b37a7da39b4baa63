#include <gtest/gtest.h>

#include "clients/mac/MacJoystickController.h"
#include "clients/mac/testing/MacJoystickTestSupport.h"

namespace vesk::clients {
namespace {

using namespace mac::testing;
using domain::ControllerActionFailure;
using domain::MacWindowAction;
using platform::AccessibilityRect;
using platform::Screen;
using platform::ScreenRect;
using platform::SimulatedElementRef;

AccessibilityRect rect(double x, double y, double width, double height) {
  return AccessibilityRect{{x, y}, {width, height}};
}

// A display with a 25-point menu bar along its top, in the platform's
// bottom-left coordinates.
Screen display(double x, double y, double width, double height) {
  return Screen{ScreenRect{x, y, width, height}, ScreenRect{x, y, width, height - 25}};
}

struct ScreenCase {
  const char *name;
  std::vector<Screen> screens;
  AccessibilityRect window;
  std::optional<AccessibilityRect> visible;
};

TEST(MacWindowScreens, TheCentreDecidesThenTheLargestOverlapThenThePrimaryDisplay) {
  const Screen primary = display(0, 0, 1440, 900);
  // Above the primary display: y from 900 up to 1980.
  const Screen above = display(0, 900, 1920, 1080);
  // Beside it, taller, so its top lies above the primary's.
  const Screen right = display(1440, 0, 1920, 1080);
  // Two displays with a 200-point gap between them.
  const Screen left = display(0, 0, 1000, 900);
  const Screen apart = display(1200, 0, 1000, 900);
  const ScreenCase cases[] = {
      {"one display", {primary}, rect(100, 100, 800, 600), rect(0, 25, 1440, 875)},
      {"a display above has negative y", {primary, above}, rect(100, -800, 400, 300),
       rect(0, -1055, 1920, 1055)},
      {"a window straddling two screens goes by its centre", {primary, right},
       rect(1200, 100, 600, 400), rect(1440, -155, 1920, 1055)},
      {"a centre on a shared edge belongs to the screen it starts", {primary, right},
       rect(1240, 100, 400, 400), rect(1440, -155, 1920, 1055)},
      {"a centre in a gap goes to the larger overlap", {left, apart}, rect(850, 100, 600, 200),
       rect(1200, 25, 1000, 875)},
      {"a centre on a maximum edge is outside", {left, apart}, rect(700, 100, 600, 200),
       rect(0, 25, 1000, 875)},
      {"equal overlaps go to the earlier screen", {left, apart}, rect(800, 100, 600, 200),
       rect(0, 25, 1000, 875)},
      {"no overlap goes to the primary display", {apart, left}, rect(9000, 9000, 100, 100),
       rect(1200, 25, 1000, 875)},
      {"no screens", {}, rect(0, 0, 10, 10), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseScreen(c.screens, c.window), c.visible);
  }
}

// The joystick with one editor in front, its focused window at
// (100, 100, 800, 600) on the default 1440 x 900 display.
class EditorDesktop : public JoystickFixture {
public:
  EditorDesktop() {
    window = editorWindow(100, 100, 800, 600);
    auto &application = desktop.launch("com.example.editor", "Editor");
    application.root()->child(window)->attribute("AXFocusedWindow", window->reference());
    root = application.root();
  }

  static SimulatedElementRef editorWindow(double x, double y, double width, double height) {
    return platform::simulatedElement("AXWindow")
        ->frame(x, y, width, height)
        ->settable("AXPosition")
        ->settable("AXSize")
        ->settable("AXMinimized");
  }

  std::optional<AccessibilityRect> frameOf(const SimulatedElementRef &element) const {
    auto position = element->attributeValue("AXPosition");
    auto size = element->attributeValue("AXSize");
    if (!position || !size || !position->packed() || !size->packed())
      return std::nullopt;
    auto point = position->packed()->point();
    auto extent = size->packed()->size();
    if (!point || !extent)
      return std::nullopt;
    return AccessibilityRect{*point, *extent};
  }

  MacControlResult act(MacWindowAction action) {
    return performNow(domain::MacJoystickActionWindow{action});
  }

  SimulatedElementRef window;
  SimulatedElementRef root;
};

class MacWindowActionTest : public ::testing::Test, public EditorDesktop {};

TEST_F(MacWindowActionTest, TilesFillHalvesOfTheVisibleFrameAndMaximiseAllOfIt) {
  const std::pair<MacWindowAction, AccessibilityRect> cases[] = {
      {MacWindowAction::tileLeft, rect(0, 25, 720, 875)},
      {MacWindowAction::tileRight, rect(720, 25, 720, 875)},
      {MacWindowAction::maximize, rect(0, 25, 1440, 875)},
  };
  for (const auto &[action, expected] : cases) {
    ASSERT_TRUE(act(action));
    EXPECT_EQ(frameOf(window), expected);
  }
}

TEST_F(MacWindowActionTest, AWindowOnADisplayAboveTilesWithinThatDisplay) {
  desktop.setScreens({display(0, 0, 1440, 900), display(0, 900, 1920, 1080)});
  window->frame(300, -900, 800, 600);
  ASSERT_TRUE(act(MacWindowAction::tileRight));
  EXPECT_EQ(frameOf(window), rect(960, -1055, 960, 1055));
}

TEST_F(MacWindowActionTest, RestoreBringsBackTheFrameFromBeforeTheFirstTileOnce) {
  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  ASSERT_TRUE(act(MacWindowAction::tileRight));
  ASSERT_TRUE(act(MacWindowAction::maximize));
  ASSERT_TRUE(act(MacWindowAction::restore));
  EXPECT_EQ(frameOf(window), rect(100, 100, 800, 600));
  // Nothing saved: a window is in front all the same, and the answer says
  // what is missing. (It said that no window was in front.)
  auto again = act(MacWindowAction::restore);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ControllerActionFailure::focusedApplicationUnavailable);
  EXPECT_EQ(again.error().detail, "Nothing tiled or maximised is known on the window in front");

  // After a restore, the next tile saves afresh.
  window->frame(50, 60, 700, 500);
  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  ASSERT_TRUE(act(MacWindowAction::restore));
  EXPECT_EQ(frameOf(window), rect(50, 60, 700, 500));
}

TEST_F(MacWindowActionTest, MinimiseSetsTheAttributeAndLeavesTheSavedFrameAlone) {
  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  ASSERT_TRUE(act(MacWindowAction::minimize));
  EXPECT_EQ(window->attributeValue("AXMinimized"), platform::AccessibilityValue(true));
  EXPECT_EQ(controller->savedWindowFrameCount(), 1u);
  ASSERT_TRUE(act(MacWindowAction::restore));
  EXPECT_EQ(frameOf(window), rect(100, 100, 800, 600));
}

TEST_F(MacWindowActionTest, EachWindowKeepsItsOwnSavedFrame) {
  auto other = editorWindow(10, 40, 300, 200);
  root->child(other);
  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  root->attribute("AXFocusedWindow", other->reference());
  ASSERT_TRUE(act(MacWindowAction::maximize));
  ASSERT_TRUE(act(MacWindowAction::restore));
  EXPECT_EQ(frameOf(other), rect(10, 40, 300, 200));
  root->attribute("AXFocusedWindow", window->reference());
  ASSERT_TRUE(act(MacWindowAction::restore));
  EXPECT_EQ(frameOf(window), rect(100, 100, 800, 600));
}

TEST_F(MacWindowActionTest, RefusedWritesGiveInternalFailure) {
  using Kind = platform::AccessibilityCall::Kind;
  auto writes = [this] {
    std::vector<std::string> names;
    for (const auto &call : desktop.accessibilityCalls())
      if (call.kind == Kind::setAttributeValue)
        names.push_back(call.names.at(0));
    return names;
  };

  // The size is refused after the position was set: the position stays, and
  // so does the saved frame.
  window->failWrite("AXSize");
  EXPECT_EQ(failureOf(act(MacWindowAction::tileLeft)), ControllerActionFailure::internalFailure);
  EXPECT_EQ(window->attributeValue("AXPosition"),
            platform::AccessibilityValue(platform::AccessibilityPackedValue{platform::AccessibilityPoint{0, 25}}));
  EXPECT_EQ(controller->savedWindowFrameCount(), 1u);

  // A refused position means the size is never tried.
  auto fixed = editorWindow(0, 0, 100, 100);
  fixed->failWrite("AXPosition")->failWrite("AXMinimized");
  root->attribute("AXFocusedWindow", fixed->reference());
  desktop.clearAccessibilityCalls();
  EXPECT_EQ(failureOf(act(MacWindowAction::maximize)), ControllerActionFailure::internalFailure);
  EXPECT_EQ(writes(), std::vector<std::string>{"AXPosition"});
  EXPECT_EQ(failureOf(act(MacWindowAction::minimize)), ControllerActionFailure::internalFailure);
}

TEST_F(MacWindowActionTest, TheMainWindowStandsInForAMissingFocusedWindow) {
  root->removeAttribute("AXFocusedWindow");
  root->attribute("AXMainWindow", window->reference());
  ASSERT_TRUE(act(MacWindowAction::maximize));
  EXPECT_EQ(frameOf(window), rect(0, 25, 1440, 875));
}

TEST(MacWindowActions, WithoutAWindowFrameOrScreenThereIsNoTarget) {
  struct Case {
    const char *name;
    std::function<void(EditorDesktop &)> arrange;
  };
  const Case cases[] = {
      {"no screens", [](EditorDesktop &t) { t.desktop.setScreens({}); }},
      {"neither window", [](EditorDesktop &t) { t.root->removeAttribute("AXFocusedWindow"); }},
      {"a focused window that is no element",
       [](EditorDesktop &t) { t.root->attribute("AXFocusedWindow", "Editor"); }},
      {"an unreadable frame", [](EditorDesktop &t) { t.window->failRead("AXSize"); }},
      {"no frontmost application",
       [](EditorDesktop &t) {
         t.desktop.terminate(t.desktop.frontmostProcess().value());
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EditorDesktop fresh;
    c.arrange(fresh);
    EXPECT_EQ(failureOf(fresh.act(MacWindowAction::tileLeft)),
              ControllerActionFailure::focusedApplicationUnavailable);
    EXPECT_EQ(fresh.controller->savedWindowFrameCount(), 0u);
  }
}

} // namespace
} // namespace vesk::clients
