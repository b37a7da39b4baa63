#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "clients/mac/MacCommandControllers.h"
#include "clients/mac/MacJoystickController.h"
#include "core/EnumNames.h"
#include "core/Executor.h"
#include "platform/accessibility/X11WindowAccessibility.h"
#include "platform/input/X11InputEvents.h"
#include "platform/screens/X11Screens.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::clients {
namespace {

using domain::ControllerActionFailure;
using domain::MacWindowAction;
using platform::testing::eventually;

struct ServerFrame {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ServerFrame &, const ServerFrame &) = default;
};

std::string describe(const std::optional<ServerFrame> &frame) {
  if (!frame)
    return "none";
  return std::to_string(frame->x) + "," + std::to_string(frame->y) + " " + std::to_string(frame->width) + "x" +
         std::to_string(frame->height);
}

// Freshly opened windows, whose manager has not yet told the host anything
// of their borders: xclock, whose window has an X border of 1 px (the
// manager takes it away and keeps it in mind when it places the window),
// the test window with such a border, and the test window without one.
struct FreshWindow {
  const char *name;
  platform::testing::TestWindowOptions options;
  bool clock = false;
};
const FreshWindow freshWindows[] = {
    {"xclock", {}, true},
    {"a window with an X border", {.border = 1}},
    {"the test window", {}},
};

// xclock is x11-apps'; a machine without it tries the others.
bool canOpen(const FreshWindow &fresh) { return !fresh.clock || platform::testing::programOnPath("xclock"); }

// The joystick's window actions on a private X display with openbox and a
// dock: the controller over the X11 workspace, window Accessibility and
// screens, as the host wires them, and the test window in front.
class MacWindowActionsOnX11 : public platform::testing::X11DesktopTest<MacWindowActionsOnX11> {
public:
  static platform::testing::X11DesktopTestOptions desktopOptions() { return {.input = true, .clientWindows = true}; }

protected:
  void setUpDesktop() override {
    workspace = std::make_unique<platform::X11Workspace>(clientWindows_, main);
    accessibility = std::make_unique<platform::X11WindowAccessibility>(
        clientWindows_, [input = input_] { return input->trusted(); });
    screens = std::make_unique<platform::X11Screens>(monitors_);
    controller = std::make_unique<MacJoystickController>(main, macJoystickEffects(*accessibility, *input_),
                                                         *accessibility, *workspace, *screens,
                                                         std::chrono::milliseconds(150));
    openFresh("Editor");
  }

  void TearDown() override {
    controller.reset();
    accessibility.reset();
    workspace.reset();
  }

  // A freshly opened test window in front, in place of the one before.
  void openFresh(const std::string &title, platform::testing::TestWindowOptions options = {}) {
    endFront();
    testWindow_ = openWindow(title, options);
    ASSERT_TRUE(testWindow_);
    front_ = testWindow_->window();
    ASSERT_TRUE(eventually([&] {
      auto front = workspace->frontmostApplication();
      return front && front->processIdentifier == testWindow_->pid();
    }));
  }

  void openFresh(const FreshWindow &fresh) {
    if (fresh.clock)
      openFreshClock();
    else
      openFresh(fresh.name, fresh.options);
  }

  // xclock, freshly opened: its window never takes the focus, and is in
  // front on top.
  void openFreshClock() {
    endFront();
    auto clock = display_->spawn({"xclock"});
    ASSERT_TRUE(clock) << clock.error();
    clock_ = std::move(*clock);
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] {
      window = display_->clientWindowTitled("xclock");
      auto front = workspace->frontmostApplication();
      return window && front && front->processIdentifier == clock_.pid();
    }));
    front_ = *window;
  }

  void endFront() {
    if (testWindow_)
      testWindow_->end();
    clock_.end();
    front_ = XCB_WINDOW_NONE;
  }

  // The outer frame (decoration included) as the server has it, in root
  // coordinates; the primary monitor is at the root's corner here.
  std::optional<ServerFrame> serverFrame() {
    // Only once the manager has said how it decorates the window.
    if (display_->cardinals(front_, "_NET_FRAME_EXTENTS").size() != 4)
      return std::nullopt;
    auto frame = display_->outerFrame(front_);
    if (!frame)
      return std::nullopt;
    return ServerFrame{int(frame->x), int(frame->y), int(frame->width), int(frame->height)};
  }

  bool settlesAt(const ServerFrame &expected) {
    return eventually([&] { return serverFrame() == expected; });
  }

  ServerFrame workArea() {
    auto area = display_->rootCardinals("_NET_WORKAREA");
    if (area.size() < 4)
      return {};
    return ServerFrame{int(area[0]), int(area[1]), int(area[2]), int(area[3])};
  }

  ServerFrame leftHalf() {
    const ServerFrame area = workArea();
    return {area.x, area.y, area.width / 2, area.height};
  }
  ServerFrame rightHalf() {
    const ServerFrame area = workArea();
    return {area.x + area.width / 2, area.y, area.width / 2, area.height};
  }

  // A window action on the window in front, answered once the server
  // told which it is.
  MacControlResult act(MacWindowAction action) {
    std::optional<MacControlResult> answered;
    controller->performWindowAction(action, [&answered](MacControlResult result, auto) { answered = result; });
    if (!eventually([&] {
          main.runUntilIdle();
          return answered.has_value();
        }))
      return core::fail(ControllerActionFailure::internalFailure, "no answer");
    return *answered;
  }

  core::ManualExecutor main;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<platform::X11WindowAccessibility> accessibility;
  std::unique_ptr<platform::X11Screens> screens;
  std::unique_ptr<MacJoystickController> controller;
  // The window the actions act on: the test window's, or xclock's.
  xcb_window_t front_ = XCB_WINDOW_NONE;
  platform::testing::FixtureProcess clock_;
};

TEST_F(MacWindowActionsOnX11, TilesWithinTheWorkAreaAndRestoresTheFrameFromBeforeTheFirstTile) {
  const ServerFrame area = workArea();
  ASSERT_LT(area.height, 800) << "the dock's strut takes the bottom of the screen";
  for (const auto &fresh : freshWindows) {
    if (!canOpen(fresh))
      continue;
    SCOPED_TRACE(fresh.name);
    openFresh(fresh);
    ASSERT_TRUE(eventually([&] { return serverFrame().has_value(); }));
    const ServerFrame before = *serverFrame();

    // The first tile already lands exactly, and so does the same tile again.
    ASSERT_TRUE(act(MacWindowAction::tileLeft));
    EXPECT_TRUE(settlesAt(leftHalf())) << describe(serverFrame());
    ASSERT_TRUE(act(MacWindowAction::tileLeft));
    EXPECT_TRUE(settlesAt(leftHalf())) << describe(serverFrame());
    ASSERT_TRUE(act(MacWindowAction::tileRight));
    EXPECT_TRUE(settlesAt(rightHalf())) << describe(serverFrame());
    ASSERT_TRUE(act(MacWindowAction::maximize));
    EXPECT_TRUE(settlesAt(area)) << describe(serverFrame());

    ASSERT_TRUE(act(MacWindowAction::restore));
    EXPECT_TRUE(settlesAt(before)) << describe(serverFrame()) << " vs " << describe(before);
    auto again = act(MacWindowAction::restore);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ControllerActionFailure::focusedApplicationUnavailable);
    EXPECT_EQ(again.error().detail, "Nothing tiled or maximised is known on the window in front");
  }
}

TEST_F(MacWindowActionsOnX11, AFreshWindowsFirstTileRightOrMaximiseLandsExactly) {
  struct Action {
    MacWindowAction action;
    ServerFrame expected;
  };
  const Action actions[] = {{MacWindowAction::tileRight, rightHalf()}, {MacWindowAction::maximize, workArea()}};
  for (const auto &fresh : freshWindows)
    for (const auto &[action, expected] : actions) {
      if (!canOpen(fresh))
        continue;
      SCOPED_TRACE(std::string(fresh.name) + ", " + std::string(core::enumName(action)));
      openFresh(fresh);
      ASSERT_TRUE(eventually([&] { return serverFrame().has_value(); }));
      ASSERT_TRUE(act(action));
      EXPECT_TRUE(settlesAt(expected)) << describe(serverFrame());
    }
}

// A window with neither WM_CLASS nor _NET_WM_PID (xev's): the X server
// tells its process, and its program's name names the application, which
// takes Return and a tile.
TEST_F(MacWindowActionsOnX11, AWindowWithNeitherClassNorPidIsNamedByItsProgramAndTakesReturnAndATile) {
  openFresh("Events", {.anonymous = true});
  auto front = workspace->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->localizedName, "vesk-test-window");
  EXPECT_EQ(front->bundleIdentifier, "vesk-test-window");

  MacReturnKeyController returnKey([input = input_] { return input->trusted(); },
                                   MacReturnKeyController::frontmostTargetProvider(*workspace),
                                   MacReturnKeyController::returnPoster(*input_));
  std::optional<MacActionResult<MacReturnTarget>> pressed;
  returnKey.pressReturn(std::nullopt, [&pressed](MacActionResult<MacReturnTarget> result) { pressed = result; });
  ASSERT_TRUE(eventually([&] {
    main.runUntilIdle();
    return pressed.has_value();
  }));
  ASSERT_TRUE(*pressed) << pressed->error().message();
  EXPECT_EQ((*pressed)->applicationName, "vesk-test-window");
  EXPECT_EQ((*pressed)->processIdentifier, testWindow_->pid());
  EXPECT_EQ(testWindow_->waitForLines(1), std::vector<std::string>{"Return"});

  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  EXPECT_TRUE(settlesAt(leftHalf())) << describe(serverFrame());
}

TEST_F(MacWindowActionsOnX11, MinimiseLeavesTheWindowIconic) {
  ASSERT_TRUE(act(MacWindowAction::minimize));
  EXPECT_TRUE(eventually([&] {
    return display_->iconic(testWindow_->window());
  }));
}

// xclock (a window that never takes the focus) opened on top of the
// focused window: a tile goes to xclock, the window on top, while Return
// goes by the focus to the focused window, whose application the answer
// names.
TEST_F(MacWindowActionsOnX11, AWindowOnTopThatTakesNoFocusTakesTheTileAndTheFocusedOneReturn) {
  if (!platform::testing::programOnPath("xclock"))
    GTEST_SKIP() << "xclock is not installed (the Debian package x11-apps)";
  auto clock = display_->spawn({"xclock"});
  ASSERT_TRUE(clock) << clock.error();
  clock_ = std::move(*clock);
  std::optional<xcb_window_t> clockWindow;
  ASSERT_TRUE(eventually([&] {
    clockWindow = display_->clientWindowTitled("xclock");
    auto front = workspace->frontmostApplication();
    return clockWindow && front && front->processIdentifier == clock_.pid();
  }));

  MacReturnKeyController returnKey([input = input_] { return input->trusted(); },
                                   MacReturnKeyController::frontmostTargetProvider(*workspace),
                                   MacReturnKeyController::returnPoster(*input_));
  std::optional<MacActionResult<MacReturnTarget>> pressed;
  returnKey.pressReturn(std::nullopt, [&pressed](MacActionResult<MacReturnTarget> result) { pressed = result; });
  ASSERT_TRUE(eventually([&] {
    main.runUntilIdle();
    return pressed.has_value();
  }));
  ASSERT_TRUE(*pressed) << pressed->error().message();
  EXPECT_EQ((*pressed)->processIdentifier, testWindow_->pid());
  EXPECT_EQ((*pressed)->applicationName, "VeskTestWindow");
  EXPECT_EQ(testWindow_->waitForLines(1), std::vector<std::string>{"Return"});

  front_ = *clockWindow;
  ASSERT_TRUE(act(MacWindowAction::tileLeft));
  EXPECT_TRUE(settlesAt(leftHalf())) << describe(serverFrame());
}

} // namespace
} // namespace vesk::clients
