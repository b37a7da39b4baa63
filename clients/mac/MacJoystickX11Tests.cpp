#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "clients/mac/MacJoystickController.h"
#include "clients/mac/testing/MacJoystickTestSupport.h"
#include "core/Executor.h"
#include "platform/accessibility/X11WindowAccessibility.h"
#include "platform/screens/X11Screens.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/workspace/X11Workspace.h"

namespace vesk::clients {
namespace {

using platform::testing::eventually;

// The joystick's pointer on a private X display, wired as the host wires
// it: the ticks on the virtual clock, the motions through XTest, the
// pointer the server's.
class MacJoystickOnX11 : public platform::testing::X11DesktopTest<MacJoystickOnX11> {
public:
  static platform::testing::X11DesktopTestOptions desktopOptions() {
    return {.sharedBySuite = true, .input = true, .clientWindows = true};
  }

protected:
  void setUpDesktop() override {
    workspace = std::make_unique<platform::X11Workspace>(clientWindows_, main);
    accessibility = std::make_unique<platform::X11WindowAccessibility>(
        clientWindows_, [input = input_] { return input->trusted(); });
    screens = std::make_unique<platform::X11Screens>(monitors_);
    controller = std::make_unique<MacJoystickController>(main, macJoystickEffects(*accessibility, *input_),
                                                         *accessibility, *workspace, *screens,
                                                         std::chrono::milliseconds(150));
  }

  void TearDown() override {
    controller.reset();
    accessibility.reset();
    workspace.reset();
  }

  core::ManualExecutor main;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<platform::X11WindowAccessibility> accessibility;
  std::unique_ptr<platform::X11Screens> screens;
  std::unique_ptr<MacJoystickController> controller;
};

// A mouse or another program moves the pointer while the joystick is held:
// the next tick moves on from where the pointer now is, and does not put it
// back where the joystick had it.
TEST_F(MacJoystickOnX11, AHeldJoystickMovesOnFromWhereAnotherProgramPutThePointer) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(display_->warpPointer(100, 100));
  // Full deflection: 13.44 points a tick, 13 pixels and then 13 more with
  // the fractions carried.
  ASSERT_TRUE(controller->handleRealtimeInput(mac::testing::pointer(1, 0)));
  main.advance(16ms);
  ASSERT_TRUE(eventually([&] { return display_->pointer() == std::pair{113, 100}; }));

  ASSERT_TRUE(display_->warpPointer(600, 400));
  ASSERT_TRUE(controller->handleRealtimeInput(mac::testing::pointer(1, 0)));
  main.advance(16ms);
  EXPECT_TRUE(eventually([&] { return display_->pointer() == std::pair{613, 400}; }))
      << display_->pointer().first << "," << display_->pointer().second;
  EXPECT_TRUE(controller->isPointerMoving());
  (void)controller->stopMotion();
}

} // namespace
} // namespace vesk::clients
