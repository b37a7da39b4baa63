// The brightness keys on RandR's backlight property. Xvfb's output has no
// backlight, but any client may give an output a property, so the tests
// make one as a driver does: an integer with its range.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/randr.h>

#include "core/Executor.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/media/SessionMediaKeys.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/x11/X11Backlight.h"

// The suite is named as the backend it tests, so it stands in a namespace
// of its own, and the backend is named there in full.
namespace vesk::platform::x11_backlight_tests {
namespace {

using testing::XvfbDisplay;

struct BacklightTestFree {
  void operator()(void *pointer) const { std::free(pointer); }
};

// The test display's only output ("screen").
xcb_randr_output_t backlightTestOutput(const XvfbDisplay &display) {
  xcb_connection_t *connection = display.connection();
  std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, BacklightTestFree> resources(
      xcb_randr_get_screen_resources_current_reply(
          connection, xcb_randr_get_screen_resources_current(connection, display.root()), nullptr));
  if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1)
    return XCB_NONE;
  return xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
}

// Gives the output a backlight property: `level` within [least, greatest].
bool backlightTestCreate(const XvfbDisplay &display, xcb_randr_output_t output, const std::string &name,
                         std::int32_t least, std::int32_t greatest, std::int32_t level) {
  xcb_connection_t *connection = display.connection();
  const xcb_atom_t property = display.atom(name);
  const std::int32_t range[] = {least, greatest};
  std::unique_ptr<xcb_generic_error_t, BacklightTestFree> refused(xcb_request_check(
      connection, xcb_randr_configure_output_property_checked(connection, output, property, 0, 1, 2, range)));
  if (refused)
    return false;
  refused.reset(xcb_request_check(connection, xcb_randr_change_output_property_checked(
                                                  connection, output, property, XCB_ATOM_INTEGER, 32,
                                                  XCB_PROP_MODE_REPLACE, 1, &level)));
  return !refused;
}

void backlightTestDelete(const XvfbDisplay &display, xcb_randr_output_t output, const std::string &name) {
  xcb_connection_t *connection = display.connection();
  std::free(xcb_request_check(connection, xcb_randr_delete_output_property_checked(connection, output,
                                                                                    display.atom(name))));
}

std::optional<std::int32_t> backlightTestLevel(const XvfbDisplay &display, xcb_randr_output_t output,
                                               const std::string &name) {
  xcb_connection_t *connection = display.connection();
  std::unique_ptr<xcb_randr_get_output_property_reply_t, BacklightTestFree> reply(xcb_randr_get_output_property_reply(
      connection,
      xcb_randr_get_output_property(connection, output, display.atom(name), XCB_ATOM_ANY, 0, 1, 0, 0), nullptr));
  if (!reply || reply->format != 32 || reply->num_items != 1)
    return std::nullopt;
  return *reinterpret_cast<const std::int32_t *>(xcb_randr_get_output_property_data(reply.get()));
}

// Waits until what `connection` queued so far has reached the server: a
// round trip on the connection's own thread, after the queued work.
void backlightTestSettle(XcbConnection &connection) {
  connection.call<void>([](xcb_connection_t &raw) { std::free(xcb_get_input_focus_reply(&raw, xcb_get_input_focus(&raw), nullptr)); });
}

// The bare server, and its only output, which the tests give a backlight.
class X11Backlight : public testing::X11DesktopTest<X11Backlight> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb}; }

protected:
  void setUpDesktop() override {
    output = backlightTestOutput(*display_);
    ASSERT_NE(output, XCB_NONE);
  }

  xcb_randr_output_t output = XCB_NONE;
};

TEST_F(X11Backlight, EachStepMovesASixteenthOfTheRangeFromWhereTheLastLeftItAndStopsAtItsEnds) {
  auto &x = *display_;

  struct Case {
    const char *name;
    std::int32_t least, greatest, level;
    int direction, presses;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"Backlight", 0, 160, 80, 1, 1, 90},
      {"Backlight", 0, 160, 80, -1, 1, 70},
      // Steps in a row, each from the level the last one set.
      {"Backlight", 100, 1700, 900, -1, 3, 600},
      {"Backlight", 0, 160, 155, 1, 1, 160},
      {"Backlight", 0, 160, 160, 1, 3, 160},
      {"Backlight", 0, 160, 3, -1, 2, 0},
      // A range shorter than sixteen still moves, one at a time.
      {"Backlight", 0, 7, 3, 1, 1, 4},
      // The name older drivers use.
      {"BACKLIGHT", 0, 15, 15, -1, 1, 14},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.level) + (c.direction > 0 ? " up" : " down") + " x" +
                 std::to_string(c.presses));
    backlightTestDelete(x, output, "Backlight");
    backlightTestDelete(x, output, "BACKLIGHT");
    ASSERT_TRUE(backlightTestCreate(x, output, c.name, c.least, c.greatest, c.level));
    auto backlight = platform::X11Backlight::start(connection_);
    EXPECT_EQ(backlight->output(), std::optional<std::string>("screen"));
    for (int press = 0; press < c.presses; ++press)
      backlight->step(c.direction);
    backlightTestSettle(*connection_);
    EXPECT_EQ(backlightTestLevel(x, output, c.name), c.expected);
  }

  backlightTestDelete(x, output, "Backlight");
  backlightTestDelete(x, output, "BACKLIGHT");
  auto none = platform::X11Backlight::start(connection_);
  EXPECT_EQ(none->output(), std::nullopt);
  none->step(1); // nothing to move, and nothing made
  backlightTestSettle(*connection_);
  EXPECT_EQ(backlightTestLevel(x, output, "Backlight"), std::nullopt);
}

// On the Linux desktop without logind (no system bus here), the brightness
// keys move the X output's backlight where it has one, and say that they
// cannot where it has none.
TEST_F(X11Backlight, TheDesktopsBrightnessKeysUseItWhereLogindHasNoBacklight) {
  auto &x = *display_;
  const auto noSysfs = std::filesystem::temp_directory_path() / ("vesk-no-sysfs-" + std::to_string(::getpid()));
  const auto brightnessLine = [](const Desktop &desktop) {
    for (const auto &status : desktop.serviceStatus())
      if (status.service == "Brightness")
        return status.line();
    return std::string();
  };
  core::ManualExecutor main;
  {
    auto desktop = LinuxDesktop::open(main, x.displayName(), DBusBusAddresses{}, noSysfs);
    EXPECT_EQ(brightnessLine(*desktop), "Brightness: unavailable (no backlight that logind sets for this session)");
    auto pressed = desktop->mediaKeys().press(MediaKey::brightnessUp);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().detail, "Brightness is not available: no backlight that logind sets for this session");
  }

  ASSERT_TRUE(backlightTestCreate(x, output, "Backlight", 0, 1600, 800));
  auto desktop = LinuxDesktop::open(main, x.displayName(), DBusBusAddresses{}, noSysfs);
  EXPECT_EQ(brightnessLine(*desktop), "Brightness: RandR's backlight property of X output screen");
  auto pressed = desktop->mediaKeys().press(MediaKey::brightnessUp);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(testing::eventually([&] { return backlightTestLevel(x, output, "Backlight") == 900; }));
  ASSERT_TRUE(desktop->mediaKeys().press(MediaKey::brightnessDown));
  ASSERT_TRUE(desktop->mediaKeys().press(MediaKey::brightnessDown));
  EXPECT_TRUE(testing::eventually([&] { return backlightTestLevel(x, output, "Backlight") == 700; }));
}

} // namespace
} // namespace vesk::platform::x11_backlight_tests
