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
    testWindow_ = openWindow("Editor");
    ASSERT_TRUE(testWindow_);
    ASSERT_TRUE(eventually([&] {
      auto front = workspace->frontmostApplication();
      return front && front->processIdentifier == testWindow_->pid();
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
    if (display_->cardinals(testWindow_->window(), "_NET_FRAME_EXTENTS").size() != 4)
      return std::nullopt;
    auto frame = display_->outerFrame(testWindow_->window());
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

  core::ManualExecutor main;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<platform::X11WindowAccessibility> accessibility;
  std::unique_ptr<platform::X11Screens> screens;
  std::unique_ptr<MacJoystickController> controller;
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
    return display_->iconic(testWindow_->window());
  }));
}

} // namespace
} // namespace vesk::clients
