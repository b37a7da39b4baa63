#include "platform/screens/X11Screens.h"

#include <gtest/gtest.h>

#include "platform/input/X11InputEvents.h"
#include "platform/power/X11DisplayPower.h"
#include "platform/testing/XvfbDisplay.h"

namespace vesk::platform {
namespace {

using testing::eventually;
using testing::XvfbDisplay;

std::string describeScreens(const std::vector<Screen> &screens) {
  std::string text;
  for (const auto &screen : screens)
    for (const auto &rect : {screen.frame, screen.visibleFrame})
      text += "(" + std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " + std::to_string(rect.width) + ", " +
              std::to_string(rect.height) + ") ";
  return text;
}

struct X11ScreensOnDisplay {
  std::shared_ptr<XcbConnection> connection;
  std::shared_ptr<X11Monitors> monitors;
  X11Screens screens;
};

std::unique_ptr<X11ScreensOnDisplay> screensOn(const XvfbDisplay &display) {
  auto connection = XcbConnection::open(display.displayName());
  if (!connection)
    return nullptr;
  auto monitors = X11Monitors::start(*connection);
  return std::unique_ptr<X11ScreensOnDisplay>(new X11ScreensOnDisplay{*connection, monitors, X11Screens(monitors)});
}

TEST(X11Screens, OneMonitorsVisibleFrameLeavesOutTheDock) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto on = screensOn(**display);
  ASSERT_TRUE(on);
  // The dock takes the bottom 40 pixels; y grows up from the bottom edge.
  EXPECT_EQ(on->screens.screens(), (std::vector<Screen>{{{0, 0, 1280, 800}, {0, 40, 1280, 760}}}));

  // The copy follows the work area: the dock's strut grows.
  const std::uint32_t strut[12] = {0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1279};
  auto &x = **display;
  auto clients = x.rootCardinals("_NET_CLIENT_LIST");
  ASSERT_EQ(clients.size(), 1u); // the dock
  xcb_change_property(x.connection(), XCB_PROP_MODE_REPLACE, clients[0], x.atom("_NET_WM_STRUT_PARTIAL"),
                      XCB_ATOM_CARDINAL, 32, 12, strut);
  xcb_flush(x.connection());
  EXPECT_TRUE(eventually([&] {
    return on->screens.screens() == std::vector<Screen>{{{0, 0, 1280, 800}, {0, 100, 1280, 700}}};
  }));
}

TEST(X11Screens, TwoMonitorsListThePrimaryFirstInItsCoordinates) {
  // A screen 2560x1000: "left" 1280x600 at the root's corner, the primary
  // "right" 1280x800 at (1280, 200), and the screen's own monitor, which
  // Xvfb keeps. The dock's strut covers the bottom 40 pixels of the screen,
  // which "left" does not reach.
  auto display = XvfbDisplay::start({.width = 2560, .height = 1000});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto &x = **display;
  auto on = screensOn(x);
  ASSERT_TRUE(on);
  auto input = X11InputEvents::start(on->monitors);

  auto set = x.setMonitors({{"right", 1280, 200, 1280, 800}, {"left", 0, 0, 1280, 600}});
  ASSERT_TRUE(set) << set.error();
  const std::vector<Screen> expected = {
      {{0, 0, 1280, 800}, {0, 40, 1280, 760}},
      {{-1280, 400, 1280, 600}, {-1280, 400, 1280, 600}},
      {{-1280, 0, 2560, 1000}, {-1280, 40, 2560, 960}},
  };
  ASSERT_TRUE(eventually([&] { return on->screens.screens() == expected; }))
      << describeScreens(on->screens.screens());

  // Event coordinates start at the primary's top left too.
  auto move = input->createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {10, 20}, 0);
  ASSERT_TRUE(move);
  input->postToSystem(*move);
  ASSERT_TRUE(eventually([&] { return x.pointer() == std::pair{1290, 220}; }));
  auto null = input->createNullEvent(std::nullopt);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->location, (EventLocation{10, 20}));
  // Left of and above the primary is negative.
  move = input->createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {-1270, -190}, 0);
  input->postToSystem(*move);
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair{10, 10}; }));
}

TEST(X11Screens, NoneAfterTheServerGoesAndDisplaySleepIsUnavailableWithoutDpms) {
  auto display = XvfbDisplay::start({.windowManager = false, .dockHeight = 0});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto on = screensOn(**display);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->screens.screens(), (std::vector<Screen>{{{0, 0, 1280, 800}, {0, 0, 1280, 800}}}));

  // Debian's Xvfb has no DPMS. The force-off path needs a server with it
  // and is not tested: Xorg on the dummy driver runs here without root (its
  // own -config, -logfile and -displayfd), but Debian 12's dummy driver
  // (0.4.0) gives its screen no power-management hook, and Xorg then leaves
  // the DPMS extension out too.
  auto power = X11DisplayPower::start(on->connection);
  EXPECT_EQ(power->unavailableReason(), "Display sleep is not available on this display");
  EXPECT_FALSE(power->sleepDisplays());

  (*display)->killServer();
  EXPECT_TRUE(eventually([&] { return on->screens.screens().empty(); }));
  EXPECT_FALSE(power->sleepDisplays());
}

} // namespace
} // namespace vesk::platform
