#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "clients/mac/MacJoystickController.h"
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
using platform::testing::TestWindowProcess;
using platform::testing::eventually;

using ServerFrame = platform::testing::XvfbDisplay::Frame;

std::string describe(const std::optional<ServerFrame> &frame) {
  if (!frame)
    return "none";
  return std::to_string(frame->x) + "," + std::to_string(frame->y) + " " + std::to_string(frame->width) + "x" +
         std::to_string(frame->height);
}

// The joystick's window actions on a private X display with openbox and a
// dock: the controller over the X11 workspace, window Accessibility and
// screens, as the host wires them, and the test window in front.
class MacWindowActionsOnX11 : public platform::testing::X11DesktopTest<MacWindowActionsOnX11> {
protected:
  void SetUp() override {
    X11DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    auto monitors = platform::X11Monitors::start(connection_);
    events = platform::X11InputEvents::start(monitors);
    auto windows = platform::X11ClientWindows::start(monitors);
    ASSERT_TRUE(windows) << windows.error();
    workspace = std::make_unique<platform::X11Workspace>(*windows, main);
    accessibility = std::make_unique<platform::X11WindowAccessibility>(
        *windows, [events = events] { return events->trusted(); });
    screens = std::make_unique<platform::X11Screens>(monitors);
    controller = std::make_unique<MacJoystickController>(main, macJoystickEffects(*accessibility, *events),
                                                         *accessibility, *workspace, *screens,
                                                         std::chrono::milliseconds(150));
    testWindow = openWindow("Editor");
    ASSERT_TRUE(testWindow);
    ASSERT_TRUE(eventually([&] {
      auto front = workspace->frontmostApplication();
      return front && front->processIdentifier == testWindow->pid();
    }));
  }

  void TearDown() override {
    controller.reset();
    accessibility.reset();
    workspace.reset();
  }

  // The outer frame (decoration included) as the server has it, in root
  // coordinates; the primary monitor is at the root's corner here.
  std::optional<ServerFrame> serverFrame() {
    // Only once the manager has said how it decorates the window.
    if (display_->cardinals(testWindow->window(), "_NET_FRAME_EXTENTS").size() != 4)
      return std::nullopt;
    return display_->outerFrame(testWindow->window());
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

  core::ManualExecutor main;
  std::shared_ptr<platform::X11InputEvents> events;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<platform::X11WindowAccessibility> accessibility;
  std::unique_ptr<platform::X11Screens> screens;
  std::unique_ptr<MacJoystickController> controller;
  std::unique_ptr<TestWindowProcess> testWindow;
};

TEST_F(MacWindowActionsOnX11, TilesWithinTheWorkAreaAndRestoresTheFrameFromBeforeTheFirstTile) {
  const ServerFrame area = workArea();
  ASSERT_LT(area.height, 800) << "the dock's strut takes the bottom of the screen";
  ASSERT_TRUE(eventually([&] { return serverFrame().has_value(); }));
  const ServerFrame before = *serverFrame();

  ASSERT_TRUE(controller->performWindowAction(MacWindowAction::tileLeft));
  EXPECT_TRUE(settlesAt({area.x, area.y, area.width / 2, area.height})) << describe(serverFrame());
  ASSERT_TRUE(controller->performWindowAction(MacWindowAction::tileRight));
  EXPECT_TRUE(settlesAt({area.x + area.width / 2, area.y, area.width / 2, area.height})) << describe(serverFrame());
  ASSERT_TRUE(controller->performWindowAction(MacWindowAction::maximize));
  EXPECT_TRUE(settlesAt(area)) << describe(serverFrame());

  ASSERT_TRUE(controller->performWindowAction(MacWindowAction::restore));
  EXPECT_TRUE(settlesAt(before)) << describe(serverFrame()) << " vs " << describe(before);
  auto again = controller->performWindowAction(MacWindowAction::restore);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ControllerActionFailure::focusedApplicationUnavailable);
}

TEST_F(MacWindowActionsOnX11, MinimiseLeavesTheWindowIconic) {
  ASSERT_TRUE(controller->performWindowAction(MacWindowAction::minimize));
  EXPECT_TRUE(eventually([&] {
    return display_->iconic(testWindow->window());
  }));
}

} // namespace
} // namespace vesk::clients
