/*
 * Checks the login-item controller against a real autostart entry in a temporary folder and
 * against a simulated service. Each test builds the service before the controller, which keeps a
 * reference to it, then changes something and compares the three readable values at once through
 * `Shown`. The tests on the real entry set XDG_CONFIG_HOME before they build the service, so that
 * the entry lands in the temporary folder and not in the user's own configuration.
 */
#include "VESK_Nimbo_Helper/window/LaunchAtLoginController.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/simulated/SimulatedLoginItems.h"
#include "platform/loginitems/XdgAutostartLoginItems.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::window {
namespace {

// What the Startup section would show.
struct Shown {
  bool toggleOn;
  bool approvalText;
  std::optional<std::string> message;
  friend bool operator==(const Shown &, const Shown &) = default;
};
// GoogleTest picks this up when a comparison fails, so the report shows all three values; an
// absent message prints as "none".
std::ostream &operator<<(std::ostream &out, const Shown &shown) {
  return out << "{on " << shown.toggleOn << ", approval " << shown.approvalText << ", message "
             << shown.message.value_or("none") << "}";
}
Shown shown(const LaunchAtLoginController &controller) {
  return {controller.isEnabled(), controller.requiresApproval(), controller.errorMessage()};
}

TEST(LaunchAtLogin, theToggleFollowsTheAutostartEntry) {
  // Locals go in reverse order: the controller before the service it refers to, and the temporary
  // directory last of all.
  vesk::testing::TemporaryDirectory directory;
  vesk::testing::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (directory / "config").string()};
  platform::XdgAutostartLoginItems items("com.tarnel.vesknimbo.host", "VESK Nimbo Host");
  auto entry = items.entryPath();
  LaunchAtLoginController controller(items);
  EXPECT_EQ(shown(controller), (Shown{false, false, std::nullopt}));

  controller.setEnabled(true);
  EXPECT_EQ(shown(controller), (Shown{true, false, std::nullopt}));
  auto exec = platform::readAutostartEntry(vesk::testing::readWholeFile(entry)).exec;
  // Fatal, because the next check dereferences the optional. The command is a list of arguments,
  // and here it must be the program's path alone.
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, std::vector<std::string>{platform::runningProgramPath()->string()});

  controller.setEnabled(false);
  EXPECT_EQ(shown(controller), (Shown{false, false, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(entry));

  // Hidden by the desktop's settings: shown off once the Overview is shown again.
  controller.setEnabled(true);
  // Append mode keeps the entry as the service wrote it and adds one line. The unnamed stream
  // closes at the end of the statement, so the line is on disk before `refresh` reads it.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  controller.refresh();
  EXPECT_EQ(shown(controller), (Shown{false, false, std::nullopt}));
}

TEST(LaunchAtLogin, aFailedChangeShowsTheSystemsTextUntilTheNextChange) {
  vesk::testing::TemporaryDirectory directory;
  vesk::testing::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (directory / "config").string()};
  std::filesystem::create_directories(directory / "config");
  // A file where the autostart folder should be: no mode bits needed, so
  // it fails as root too.
  std::ofstream(directory / "config" / "autostart") << "not a folder";
  platform::XdgAutostartLoginItems items("com.tarnel.vesknimbo.host", "VESK Nimbo Host");
  LaunchAtLoginController controller(items);

  controller.setEnabled(true);
  // A plain file stands where a folder is needed, so the system answers ENOTDIR. The expected text
  // is made from that errno, as its wording differs between systems.
  EXPECT_EQ(shown(controller), (Shown{false, false, core::systemErrorText(ENOTDIR)}));

  std::filesystem::remove(directory / "config" / "autostart");
  controller.setEnabled(true);
  EXPECT_EQ(shown(controller), (Shown{true, false, std::nullopt}));
}

TEST(LaunchAtLogin, anApprovalShowsOnOnceGivenAndTheOverviewIsShownAgain) {
  platform::SimulatedLoginItems items;
  items.setRequiresApproval(true);
  LaunchAtLoginController controller(items);
  int changes = 0;
  // Set after construction, so the constructor's own read is not counted. `setEnabled` tells once
  // and `refresh` once, while `openLoginItems` and `approve` tell nothing: 2 in all.
  controller.setOnChange([&] { ++changes; });

  controller.setEnabled(true);
  EXPECT_EQ(shown(controller), (Shown{false, true, std::nullopt}));
  controller.openLoginItems();
  EXPECT_EQ(items.settingsOpened(), 1u);

  items.approve();
  // The approval changed the service only; the controller shows its old copy until it is
  // refreshed.
  EXPECT_EQ(shown(controller), (Shown{false, true, std::nullopt}));
  controller.refresh();
  EXPECT_EQ(shown(controller), (Shown{true, false, std::nullopt}));
  EXPECT_EQ(changes, 2);
}

TEST(LaunchAtLogin, everyStatusReadsAsTheSectionShowsIt) {
  struct Case {
    platform::LoginItemStatus status;
    Shown expected;
  };
  const Case cases[] = {
      {platform::LoginItemStatus::enabled, {true, false, std::nullopt}},
      {platform::LoginItemStatus::requiresApproval, {false, true, std::nullopt}},
      {platform::LoginItemStatus::notRegistered, {false, false, std::nullopt}},
      {platform::LoginItemStatus::notFound, {false, false, std::nullopt}},
  };
  for (const auto &test : cases) {
    // A new pair for each status, since what is tested here is the read that the constructor
    // makes.
    platform::SimulatedLoginItems items(test.status);
    LaunchAtLoginController controller(items);
    EXPECT_EQ(shown(controller), test.expected) << static_cast<int>(test.status);
  }
  // A failure the system reports without an errno keeps its own message.
  platform::SimulatedLoginItems items;
  platform::FileError noErrno(platform::FileFailure::notFound, "The program's path cannot be read");
  items.failChanges(noErrno);
  LaunchAtLoginController controller(items);
  controller.setEnabled(true);
  EXPECT_EQ(controller.errorMessage(), noErrno.message());
}

} // namespace
} // namespace vesk::window
