// The real program on this computer's desktop: a private X display with a
// window manager and a test window, driven by the controller tool. Effects
// are read back from X itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::linux_desktop_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::TestWindowProcess;
using platform::testing::XvfbDisplay;
using testing::HostProcess;
using testing::payloadLine;

domain::ClientAction macAction(std::string behaviorID, domain::ClientInteraction interaction = {}) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = std::move(behaviorID);
  action.interaction = std::move(interaction);
  return action;
}

domain::ClientRealtimeAction realtime(std::string behaviorID, domain::ClientInteraction interaction) {
  domain::ClientRealtimeAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = std::move(behaviorID);
  action.interaction = std::move(interaction);
  return action;
}

// The window's width as X reports it (without the window manager's frame).
int widthOf(const XvfbDisplay &display, xcb_window_t window) {
  auto info = display.run({"xwininfo", "-id", std::to_string(window)});
  auto at = info.text.find("Width: ");
  return at == std::string::npos ? -1 : std::stoi(info.text.substr(at + 7));
}

bool recorded(const TestWindowProcess &window, const std::string &line) {
  return eventually([&] {
    auto lines = window.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

TEST(LinuxDesktopHost, TheJoystickMovesTheXPointerKeysReachTheFocusedWindowAndATileMovesIt) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto window = TestWindowProcess::start(**display, "Notes");
  ASSERT_TRUE(window) << window.error();
  vesk::testing::TemporaryDirectory home;
  // The host's own window stays off this display, so the test window keeps
  // the focus.
  HostProcess host(home.path(), {"DISPLAY=" + (*display)->displayName(), "QT_QPA_PLATFORM=offscreen"},
                   HostProcess::Desktop::thisComputers);
  EXPECT_EQ(host.waitForLine("Desktop: "), "this computer's");
  EXPECT_EQ(host.waitForLine("Input: "), "X11 with XTest on " + (*display)->displayName());
  EXPECT_EQ(host.waitForLine("Windows: "), "EWMH on " + (*display)->displayName());
  auto device = testing::pairedControllerTool(host, home.path(), "phone-X", "X Phone");
  ASSERT_TRUE(device);
  device->writeLine(payloadLine(Payload::Hello{testing::helloFrom("phone-X")}));
  ASSERT_TRUE(testing::waitForPayload<Payload::ClientState>(
      *device, 0, [](const auto &state) { return state.clientID == domain::ClientID::mac(); }));

  // The joystick pushed right moves the pointer right until released.
  const auto start = (*display)->pointer();
  const int startX = start.first;
  const int startY = start.second;
  domain::ClientInteraction push;
  push.type = domain::ClientInteractionType::joystickMove;
  push.x = 1;
  push.y = 0;
  device->writeLine(payloadLine(Payload::ClientRealtime{realtime("mac.joystick.pointer", push)}));
  EXPECT_TRUE(eventually([&] { return (*display)->pointer().first > startX + 20; }));
  domain::ClientInteraction release;
  release.type = domain::ClientInteractionType::joystickRelease;
  device->writeLine(payloadLine(Payload::ClientRealtime{realtime("mac.joystick.pointer", release)}));
  EXPECT_EQ((*display)->pointer().second, startY);

  // Return reaches the focused window, named as the workspace knows it.
  auto returned = testing::sendAction(*device, macAction("mac.return"));
  ASSERT_TRUE(returned);
  EXPECT_TRUE(returned->success) << returned->detail.value_or("");
  EXPECT_TRUE(recorded(**window, "Return"));
  // An arrow of the joystick's arrows reaches it too.
  domain::ClientInteraction up;
  up.type = domain::ClientInteractionType::select;
  up.optionID = "up";
  device->writeLine(payloadLine(Payload::ClientRealtime{realtime("mac.joystick.arrows", up)}));
  EXPECT_TRUE(recorded(**window, "Up"));
  device->writeLine(payloadLine(Payload::ClientRealtime{realtime("mac.joystick.arrows", release)}));

  // Tiled left: the left half of the work area, which the dock shortens.
  domain::ClientInteraction tile;
  tile.type = domain::ClientInteractionType::select;
  tile.optionID = "tileLeft";
  auto tiled = testing::sendAction(*device, macAction("mac.joystick", tile));
  ASSERT_TRUE(tiled);
  EXPECT_TRUE(tiled->success) << tiled->detail.value_or("");
  EXPECT_EQ(tiled->detail, "Window tiled left");
  const auto workArea = (*display)->rootCardinals("_NET_WORKAREA");
  ASSERT_GE(workArea.size(), 4u);
  const int halfWidth = static_cast<int>(workArea[2]) / 2;
  EXPECT_TRUE(eventually([&] {
    const auto position = (*display)->rootPosition((*window)->window());
    const int x = position.first;
    const int y = position.second;
    const int width = widthOf(**display, (*window)->window());
    // The frame's borders take a few pixels of the half.
    return x >= static_cast<int>(workArea[0]) && x < static_cast<int>(workArea[0] + 20) &&
           y >= static_cast<int>(workArea[1]) && y < static_cast<int>(workArea[1] + 40) && width <= halfWidth &&
           width > halfWidth - 20;
  })) << widthOf(**display, (*window)->window()) << " of " << halfWidth;

  // Spotlight is not the focused window's shortcut here: a sentence says so.
  domain::ClientInteraction activate;
  auto spotlight = testing::sendAction(*device, macAction("mac.spotlight", activate));
  ASSERT_TRUE(spotlight);
  EXPECT_FALSE(spotlight->success);
  EXPECT_EQ(spotlight->detail, "Spotlight is not available on this desktop");
  const auto lines = (*window)->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Control+space"), 0);

  int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace vesk::host::linux_desktop_host_tests
