#include "platform/screens/X11Screens.h"

#include <gtest/gtest.h>

#include "platform/input/X11InputEvents.h"
#include "platform/power/X11DisplayPower.h"
#include "platform/testing/X11TestDesktop.h"

namespace vesk::platform {
namespace {

using testing::eventually;
using testing::X11TestDesktop;

std::string describeScreens(const std::vector<Screen> &screens) {
  std::string text;
  for (const auto &screen : screens)
    for (const auto &rect : {screen.frame, screen.visibleFrame})
      text += "(" + std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " + std::to_string(rect.width) + ", " +
              std::to_string(rect.height) + ") ";
  return text;
}

TEST(X11Screens, OneMonitorsVisibleFrameLeavesOutTheDock) {
  auto x = X11TestDesktop::start();
  if (!x)
    VESK_SKIP_OR_FAIL_XVFB(x.error());
  X11Screens screens(X11Monitors::start(x->connection));
  // The dock takes the bottom 40 pixels; y grows up from the bottom edge.
  EXPECT_EQ(screens.screens(), (std::vector<Screen>{{{0, 0, 1280, 800}, {0, 40, 1280, 760}}}));

  // The copy follows the work area: the dock's strut grows.
  const std::uint32_t strut[12] = {0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1279};
  auto &display = *x->display;
  auto clients = display.rootCardinals("_NET_CLIENT_LIST");
  ASSERT_EQ(clients.size(), 1u); // the dock
  xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, clients[0], display.atom("_NET_WM_STRUT_PARTIAL"),
                      XCB_ATOM_CARDINAL, 32, 12, strut);
  xcb_flush(display.connection());
  EXPECT_TRUE(eventually([&] {
    return screens.screens() == std::vector<Screen>{{{0, 0, 1280, 800}, {0, 100, 1280, 700}}};
  }));
}

TEST(X11Screens, TwoMonitorsListThePrimaryFirstInItsCoordinates) {
  // A screen 2560x1000: "left" 1280x600 at the root's corner, the primary
  // "right" 1280x800 at (1280, 200), and the screen's own monitor, which
  // Xvfb keeps. The dock's strut covers the bottom 40 pixels of the screen,
  // which "left" does not reach.
  auto x = X11TestDesktop::start({.width = 2560, .height = 1000});
  if (!x)
    VESK_SKIP_OR_FAIL_XVFB(x.error());
  auto &display = *x->display;
  auto monitors = X11Monitors::start(x->connection);
  X11Screens screens(monitors);
  auto input = X11InputEvents::start(monitors);

  auto set = display.setMonitors({{"right", 1280, 200, 1280, 800}, {"left", 0, 0, 1280, 600}});
  ASSERT_TRUE(set) << set.error();
  const std::vector<Screen> expected = {
      {{0, 0, 1280, 800}, {0, 40, 1280, 760}},
      {{-1280, 400, 1280, 600}, {-1280, 400, 1280, 600}},
      {{-1280, 0, 2560, 1000}, {-1280, 40, 2560, 960}},
  };
  ASSERT_TRUE(eventually([&] { return screens.screens() == expected; })) << describeScreens(screens.screens());

  // Event coordinates start at the primary's top left too.
  auto move = input->createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {10, 20}, 0);
  ASSERT_TRUE(move);
  input->postToSystem(*move);
  ASSERT_TRUE(eventually([&] { return display.pointer() == std::pair{1290, 220}; }));
  auto null = input->createNullEvent(std::nullopt);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->location, (EventLocation{10, 20}));
  // Left of and above the primary is negative.
  move = input->createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {-1270, -190}, 0);
  input->postToSystem(*move);
  EXPECT_TRUE(eventually([&] { return display.pointer() == std::pair{10, 10}; }));
}

TEST(X11Screens, NoneAfterTheServerGoesAndDisplaySleepIsUnavailableWithoutDpms) {
  auto x = X11TestDesktop::start(testing::bareXvfb);
  if (!x)
    VESK_SKIP_OR_FAIL_XVFB(x.error());
  X11Screens screens(X11Monitors::start(x->connection));
  EXPECT_EQ(screens.screens(), (std::vector<Screen>{{{0, 0, 1280, 800}, {0, 0, 1280, 800}}}));

  // Debian's Xvfb has no DPMS. The force-off path needs a server with it
  // and is not tested: Xorg on the dummy driver runs here without root (its
  // own -config, -logfile and -displayfd), but Debian 12's dummy driver
  // (0.4.0) gives its screen no power-management hook, and Xorg then leaves
  // the DPMS extension out too.
  auto power = X11DisplayPower::start(x->connection);
  EXPECT_EQ(power->unavailableReason(), "the X server on " + x->connection->displayName() + " has no DPMS");
  EXPECT_FALSE(power->sleepDisplays());

  x->display->killServer();
  EXPECT_TRUE(eventually([&] { return screens.screens().empty(); }));
  EXPECT_FALSE(power->sleepDisplays());
}

} // namespace
} // namespace vesk::platform
