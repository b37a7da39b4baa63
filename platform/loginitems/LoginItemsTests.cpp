/*
 * Checks the login item kept as an autostart file, and the simulated one. The file tests share a
 * fixture that points the configuration directory into a temporary directory, so they write real
 * entries without touching the user's own. They register, read the file back and compare both its
 * text and the reported status; the simulated item is driven through approval, refusal and its
 * call counts.
 */
#include "platform/simulated/SimulatedLoginItems.h"
#include "platform/loginitems/XdgAutostartLoginItems.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

struct AutostartEntries : ::testing::Test {
  vesk::testing::TemporaryDirectory directory;
  // Declared after `directory`, since members are initialised in order and this one's value is
  // built from its path.
  vesk::testing::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (directory / "config").string()};
  std::filesystem::path program = "/opt/VESK Nimbo/bin/vesk-nimbo-host";

  XdgAutostartLoginItems items() {
    // The lambda reads `program` at each call, so a test can change the path after the item was
    // made.
    return XdgAutostartLoginItems("com.tarnel.vesknimbo.host", "VESK Nimbo Host", [this] { return program; });
  }
  std::filesystem::path entry() const { return directory / "config" / "autostart" / "com.tarnel.vesknimbo.host.desktop"; }
};

TEST_F(AutostartEntries, registeringWritesAnEntryThatRunsTheProgram) {
  auto login = items();
  EXPECT_EQ(login.entryPath(), entry());
  EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
  ASSERT_TRUE(login.registerItem());
  EXPECT_EQ(login.status(), LoginItemStatus::enabled);
  EXPECT_EQ(vesk::testing::readWholeFile(entry()), "[Desktop Entry]\n"
                                                  "Type=Application\n"
                                                  "Name=VESK Nimbo Host\n"
                                                  "Exec=\"/opt/VESK Nimbo/bin/vesk-nimbo-host\"\n");
  // The entry has to come out readable by others and writable by its owner alone.
  EXPECT_EQ(vesk::testing::permissionBits(entry()), 0644u);

  ASSERT_TRUE(login.unregisterItem());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
  // Nothing to delete is no failure.
  EXPECT_TRUE(login.unregisterItem());
}

// Each path goes through quoting, percent doubling and string escapes and must come back as a
// single argument. "/opt/100%/host" is written with "100%%"; "$HOME" gets one backslash from
// quoting, which the string escapes double. The path with a leading space keeps it because the
// opening quote comes first in the value.
TEST_F(AutostartEntries, anyProgramPathReadsBackAsOneArgument) {
  const std::string paths[] = {
      "/opt/VESK Nimbo/host",  "/opt/say \"hi\"/host", "/opt/$HOME/host", "/opt/back\\slash/host",
      "/opt/100%/host",        "/opt/%f %%/host",      "/opt/`id`/host",  "/opt/tab\there/host",
      "/opt/'single'/host",    " /leading space",      "/opt/a\\\\\"$`%/host",
  };
  auto login = items();
  for (const auto &path : paths) {
    program = path;
    ASSERT_TRUE(login.registerItem()) << path;
    auto read = readAutostartEntry(vesk::testing::readWholeFile(entry()));
    EXPECT_EQ(read.exec, std::vector<std::string>{path}) << path;
    EXPECT_EQ(read.name, "VESK Nimbo Host");
    EXPECT_FALSE(read.hidden);
  }
}

TEST_F(AutostartEntries, aPathWithALineBreakOrNoPathIsRefused) {
  auto login = items();
  for (const std::string path : {"/opt/two\nlines/host", "/opt/carriage\rreturn/host"}) {
    program = path;
    auto registered = login.registerItem();
    ASSERT_FALSE(registered) << path;
    EXPECT_EQ(registered.error().errorNumber, EINVAL);
    // The refusal comes before anything is written, so no partial entry is left behind.
    EXPECT_FALSE(std::filesystem::exists(entry()));
  }
  XdgAutostartLoginItems lost("com.tarnel.vesknimbo.host", "VESK Nimbo Host",
                              [] { return std::optional<std::filesystem::path>(); });
  // Without a program path the status is notFound whatever the autostart folder holds.
  EXPECT_EQ(lost.status(), LoginItemStatus::notFound);
  EXPECT_EQ(lost.registerItem().error().kind, FileFailure::notFound);
}

TEST_F(AutostartEntries, anEntryThatSaysHiddenIsNotRegistered) {
  struct Case {
    std::string text;
    LoginItemStatus status;
  };
  // Hidden counts only as the exact word "true" inside "[Desktop Entry]": "True", a comment and
  // another group's key leave the entry enabled, while blanks around "=" and a carriage return do
  // not matter. The last text is 28 bytes of lines plus 65536 of filler, 65564 in all and over the
  // read limit, so its "Hidden=true" is not seen and it counts as enabled.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=host\nHidden=true\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\r\nHidden = true\r\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\nHidden=false\n", LoginItemStatus::enabled},
      {"[Desktop Entry]\nHidden=True\n", LoginItemStatus::enabled},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=host\n", LoginItemStatus::enabled},
      {"# Hidden=true\n[Desktop Entry]\n", LoginItemStatus::enabled},
      {"", LoginItemStatus::enabled},
      {"[Desktop Entry]\nHidden=true\n" + std::string(maximumAutostartEntryBytes, '#'), LoginItemStatus::enabled},
  };
  // An output stream creates no folders, so the autostart folder has to exist before the cases are
  // written.
  std::filesystem::create_directories(entry().parent_path());
  auto login = items();
  for (const auto &test : cases) {
    std::ofstream(entry(), std::ios::binary | std::ios::trunc) << test.text;
    EXPECT_EQ(login.status(), test.status) << test.text.substr(0, 60);
  }
  // Registering again writes a visible entry over a hidden one.
  std::ofstream(entry(), std::ios::binary | std::ios::trunc) << cases[0].text;
  ASSERT_TRUE(login.registerItem());
  EXPECT_EQ(login.status(), LoginItemStatus::enabled);
}

TEST(SimulatedLoginItems, registrationsWaitForApprovalAndFailuresChangeNothing) {
  SimulatedLoginItems items;
  items.setRequiresApproval(true);
  ASSERT_TRUE(items.registerItem());
  EXPECT_EQ(items.status(), LoginItemStatus::requiresApproval);
  items.approve();
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);

  // The failure stays set until it is cleared with nullopt, and the status must be the same after
  // the refused call as before it.
  items.failChanges(FileError(FileFailure::ioFailure, "refused", EPERM));
  EXPECT_EQ(items.unregisterItem().error().errorNumber, EPERM);
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);
  items.failChanges(std::nullopt);
  ASSERT_TRUE(items.unregisterItem());
  EXPECT_EQ(items.status(), LoginItemStatus::notRegistered);
  items.openSettings();
  EXPECT_EQ(items.settingsOpened(), 1u);
  EXPECT_EQ(items.registrations(), 1u);
  // Two, because the refused call is counted along with the one that succeeded.
  EXPECT_EQ(items.unregistrations(), 2u);
}

} // namespace
} // namespace vesk::platform
