// The private display the X11 backends' tests stand on: what they rely on of
// it is checked here once, so that a broken fixture fails here by name
// rather than as a puzzling backend failure.

#include <csignal>

#include <gtest/gtest.h>

#include "platform/testing/XvfbDisplay.h"

namespace vesk::platform {
namespace {

using testing::TestWindowProcess;
using testing::XvfbDisplay;

TEST(X11TestDisplay, ManagesWindowsKeepsTheDockOutOfTheWorkAreaAndEndsEverything) {
  std::vector<pid_t> started;
  {
    auto display = XvfbDisplay::start();
    if (!display)
      VESK_SKIP_OR_FAIL_XVFB(display.error());
    if (!testing::programOnPath("xdotool"))
      GTEST_SKIP() << "xdotool is not installed";
    auto &x = **display;

    EXPECT_EQ(x.rootCardinals("_NET_WORKAREA"), (std::vector<std::uint32_t>{0, 0, 1280, 760}));

    auto window = TestWindowProcess::start(x, "Fixture Window");
    ASSERT_TRUE(window) << window.error();
    started = {x.serverPid(), x.windowManagerPid(), (*window)->pid()};
    EXPECT_EQ(x.activeWindow(), (*window)->window());
    auto name = x.run({"xdotool", "getwindowname", std::to_string((*window)->window())});
    EXPECT_EQ(name.text, "Fixture Window\n");

    x.run({"xdotool", "key", "Return", "shift+a", "ctrl+Left"});
    EXPECT_EQ((*window)->waitForLines(3), (std::vector<std::string>{"Return", "Shift+a", "Control+Left"}));
  }
  for (pid_t pid : started)
    EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived the fixture";
}

} // namespace
} // namespace vesk::platform
