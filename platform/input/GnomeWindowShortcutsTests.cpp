// GNOME's window shortcuts read from the user's settings: the first
// binding of each list that the host can press. GSettings reads its
// schemas and its backend once per process, so the reading runs in a
// child of its own with a private schema and a key file of settings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/input/GnomeWindowShortcuts.h"
#include "test_support/ChildTestRun.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using namespace acceleratorModifiers;

std::string described(const core::Expected<GtkAccelerator, std::string> &read) {
  if (!read)
    return read.error();
  return std::to_string(read->modifiers) + " " + std::to_string(read->keyCode);
}

TEST(GnomeWindowShortcuts, TheFirstBindingTheHostCanPressIsTheOneReadInTheChild) {
  if (!std::getenv("VESK_WINDOW_SHORTCUTS_CHILD"))
    GTEST_SKIP() << "runs in a child process";
  // Key codes: Left 123, Right 124, Down 125, Up 126.
  const std::string superBit = std::to_string(super);
  EXPECT_EQ(described(readGnomeWindowShortcut(WindowShortcut::tileLeft)), superBit + " 123");
  EXPECT_EQ(described(readGnomeWindowShortcut(WindowShortcut::tileRight)), superBit + " 124");
  EXPECT_EQ(described(readGnomeWindowShortcut(WindowShortcut::maximize)), superBit + " 126");
  EXPECT_EQ(described(readGnomeWindowShortcut(WindowShortcut::unmaximize)),
            "org.gnome.desktop.wm.keybindings unmaximize: the shortcut's modifier <Hyper> has no key the host "
            "can press");
  EXPECT_EQ(described(readGnomeWindowShortcut(WindowShortcut::minimize)),
            "org.gnome.desktop.wm.keybindings minimize: the shortcut is removed");
}

TEST(GnomeWindowShortcuts, AFirstBindingTheHostCannotPressIsPassedOverForALaterOne) {
  vesk::testing::TemporaryDirectory folder;
  const auto schemas = folder / "schemas";
  std::filesystem::create_directories(schemas);
  std::ofstream(schemas / "vesk-window-shortcuts.gschema.xml")
      << "<schemalist>"
         "<schema id=\"org.gnome.mutter.keybindings\" path=\"/org/gnome/mutter/keybindings/\">"
         "<key name=\"toggle-tiled-left\" type=\"as\"><default>['&lt;Super&gt;Left']</default></key>"
         "<key name=\"toggle-tiled-right\" type=\"as\"><default>['&lt;Super&gt;Right']</default></key>"
         "</schema>"
         "<schema id=\"org.gnome.desktop.wm.keybindings\" path=\"/org/gnome/desktop/wm/keybindings/\">"
         "<key name=\"maximize\" type=\"as\"><default>['&lt;Super&gt;Up']</default></key>"
         "<key name=\"unmaximize\" type=\"as\"><default>['&lt;Super&gt;Down']</default></key>"
         "<key name=\"minimize\" type=\"as\"><default>['&lt;Super&gt;h']</default></key>"
         "</schema></schemalist>\n";
  ASSERT_EQ(std::system(("glib-compile-schemas '" + schemas.string() + "'").c_str()), 0);
  const auto keyFile = folder / "config" / "glib-2.0" / "settings" / "keyfile";
  std::filesystem::create_directories(keyFile.parent_path());
  // Tile left: a keypad key first; tile right: GNOME's own list as it
  // stands; maximise: a modifier without a key here first; restore: none
  // the host can press (the reason is the one that cannot be pressed, not
  // the removed one beside it); minimise: every binding removed.
  std::ofstream(keyFile) << "[org/gnome/mutter/keybindings]\n"
                            "toggle-tiled-left=['<Super>KP_5', '<Super>Left']\n"
                            "[org/gnome/desktop/wm/keybindings]\n"
                            "maximize=['<Hyper>Up', '<Super>Up']\n"
                            "unmaximize=['disabled', '<Hyper>Down']\n"
                            "minimize=['', 'disabled']\n";
  vesk::testing::expectTestPassesInChild(
      "VESK_WINDOW_SHORTCUTS_CHILD=1 GSETTINGS_BACKEND=keyfile GSETTINGS_SCHEMA_DIR='" + schemas.string() +
          "' XDG_CONFIG_HOME='" + (folder / "config").string() + "'",
      "GnomeWindowShortcuts.TheFirstBindingTheHostCanPressIsTheOneReadInTheChild");
}

} // namespace
} // namespace vesk::platform
