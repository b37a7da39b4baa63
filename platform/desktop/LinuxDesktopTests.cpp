// This computer's desktop on a private X display: each service says what
// answers it, a display without DPMS says display sleep is not there, and
// the desktop's own commands take X11's neutral means, never a shortcut.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/Executor.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/EnvironmentVariable.h"

namespace vesk::platform {
namespace {

using testing::XvfbDisplay;

std::map<std::string, std::string> linesByService(const Desktop &desktop) {
  std::map<std::string, std::string> lines;
  for (const auto &status : desktop.serviceStatus())
    lines[status.service] = status.line();
  return lines;
}

TEST(LinuxDesktop, WithoutADisplayNothingOfTheDisplayAnswersAndNothingIsSimulated) {
  core::ManualExecutor main;
  auto desktop = LinuxDesktop::open(main, "", DBusBusAddresses{});
  auto lines = linesByService(*desktop);
  EXPECT_EQ(lines["Input"], "Input: unavailable (no display)");
  EXPECT_EQ(lines["Screens"], "Screens: unavailable (no display)");
  EXPECT_EQ(lines["Windows"], "Windows: unavailable (no display)");
  EXPECT_FALSE(desktop->accessibility().isProcessTrusted());
  EXPECT_FALSE(desktop->input().createKeyboardEvent(std::nullopt, 36, true));
  EXPECT_TRUE(desktop->displays().screens().empty());
  EXPECT_FALSE(desktop->workspace().frontmostApplication());
  EXPECT_FALSE(desktop->audioOutput().defaultOutputDevice());
  EXPECT_FALSE(desktop->power().create(preventUserIdleSystemSleep, powerAssertionLevelOn, "test"));

  // An open fails later, with the reason, as the interface promises.
  std::optional<std::string> failure;
  desktop->workspace().openApplication("/usr/share/applications/x.desktop", {}, [&](auto opened) {
    failure = opened ? std::string("opened") : opened.error().message();
  });
  EXPECT_FALSE(failure);
  main.runUntilIdle();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("no display"), std::string::npos) << *failure;

  auto connectionRefused = LinuxDesktop::open(main, ":999", DBusBusAddresses{});
  EXPECT_EQ(linesByService(*connectionRefused)["Input"], "Input: unavailable (cannot connect to display :999)");
}

TEST(LinuxDesktop, OnAnXDisplayInputAndScreensAreX11AndCommandsUseItsNeutralMeans) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  core::ManualExecutor main;
  auto desktop = LinuxDesktop::open(main, (*display)->displayName(), DBusBusAddresses{});
  auto lines = linesByService(*desktop);
  EXPECT_EQ(lines["Input"], "Input: X11 with XTest on " + (*display)->displayName());
  EXPECT_EQ(lines["Screens"], "Screens: X11 RandR on " + (*display)->displayName());
  // Xvfb has no DPMS.
  EXPECT_EQ(lines["Display sleep"], "Display sleep: unavailable (Display sleep is not available on this display)");
  EXPECT_FALSE(desktop->displayPower().sleepDisplays());
  ASSERT_EQ(desktop->displays().screens().size(), 1u);

  auto showing = [&] {
    auto values = (*display)->rootCardinals("_NET_SHOWING_DESKTOP");
    return values.empty() ? 0u : values.front();
  };
  ASSERT_EQ(showing(), 0u);
  auto shown = desktop->performCommand(DesktopCommand::showDesktop);
  ASSERT_TRUE(shown && *shown);
  EXPECT_TRUE(testing::eventually([&] { return showing() == 1u; }));
  shown = desktop->performCommand(DesktopCommand::showDesktop);
  ASSERT_TRUE(shown && *shown);
  EXPECT_TRUE(testing::eventually([&] { return showing() == 0u; }));

  struct Case {
    DesktopCommand command;
    std::string sentence;
  };
  for (const auto &[command, sentence] : std::vector<Case>{
           {DesktopCommand::spotlight, "Spotlight is not available on this desktop"},
           {DesktopCommand::lockScreen, "Locking the screen is not available on this desktop"}}) {
    auto performed = desktop->performCommand(command);
    ASSERT_TRUE(performed);
    ASSERT_FALSE(*performed);
    EXPECT_EQ(performed->error(), sentence);
  }
}

// A server without XTest takes no input from the host: input is not
// published available, on a Wayland session (whose XWayland the host would
// reach) as on X; nor is the screenshot's key sent.
TEST(LinuxDesktop, WithoutXTestInputIsUnavailableOnAWaylandSessionToo) {
  auto display = testing::XvfbDisplay::start(testing::XvfbOptions{.xtest = false});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  for (bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X");
    vesk::testing::ScopedEnvironmentVariable session("XDG_SESSION_TYPE", wayland ? "wayland" : "x11");
    vesk::testing::ScopedEnvironmentVariable waylandDisplay("WAYLAND_DISPLAY", wayland ? "wayland-0" : "");
    core::ManualExecutor main;
    auto desktop = LinuxDesktop::open(main, (*display)->displayName(), DBusBusAddresses{});
    EXPECT_EQ(linesByService(*desktop)["Input"],
              "Input: unavailable (the X server on " + (*display)->displayName() + " has no XTest)");
    auto shot = desktop->performCommand(DesktopCommand::screenshot);
    ASSERT_TRUE(shot);
    EXPECT_FALSE(*shot);
  }
}

} // namespace
} // namespace vesk::platform
