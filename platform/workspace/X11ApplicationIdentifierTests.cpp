#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/workspace/X11ApplicationIdentifier.h"

namespace vesk::platform {
namespace {

using namespace std::string_literals;

TEST(X11ApplicationIdentifier, WindowClassReadsInstanceAndClassWithOrWithoutTheLastNul) {
  struct Case {
    const char *name;
    std::string bytes;
    std::optional<WindowClass> expected;
  };
  const Case cases[] = {
      {"both ended", "gedit\0Gedit\0"s, WindowClass{"gedit", "Gedit"}},
      {"last NUL missing", "xterm\0XTerm"s, WindowClass{"xterm", "XTerm"}},
      {"instance only", "lonely"s, WindowClass{"lonely", ""}},
      {"empty instance", "\0Class\0"s, WindowClass{"", "Class"}},
      {"extra strings ignored", "a\0B\0c\0"s, WindowClass{"a", "B"}},
      {"empty", ""s, std::nullopt},
      {"two NULs", "\0\0"s, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseWindowClass(c.bytes), c.expected);
  }
}

TEST(X11ApplicationIdentifier, DesktopFileIdIsThePathBelowApplicationsWithDashes) {
  struct Case {
    const char *path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/usr/share/applications/org.gnome.TextEditor.desktop", "org.gnome.TextEditor.desktop"},
      {"/usr/share/applications/kde4/konsole.desktop", "kde4-konsole.desktop"},
      {"/home/u/.local/share/applications/a/b/c.desktop", "a-b-c.desktop"},
      {"/opt/app/cursor.desktop", "cursor.desktop"},
      {"cursor.desktop", "cursor.desktop"},
      {"/usr/share/applications/.desktop", std::nullopt},
      {"/usr/share/applications/readme.txt", std::nullopt},
      {"/usr/share/applications/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktopFileId(c.path), c.expected);
  }
}

TEST(X11ApplicationIdentifier, LaunchedDesktopFileCountsOnlyForTheProcessTheLauncherStarted) {
  const std::string file = "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Editor.desktop\0"s;
  struct Case {
    const char *name;
    std::string environment;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"file and this pid", "HOME=/h\0"s + file + "GIO_LAUNCHED_DESKTOP_FILE_PID=4242\0"s,
       "org.example.Editor.desktop"},
      {"file without a pid", file, "org.example.Editor.desktop"},
      {"inherited from another process", file + "GIO_LAUNCHED_DESKTOP_FILE_PID=17\0"s, std::nullopt},
      {"pid that is not a number", file + "GIO_LAUNCHED_DESKTOP_FILE_PID=42x\0"s, std::nullopt},
      {"empty pid", file + "GIO_LAUNCHED_DESKTOP_FILE_PID=\0"s, std::nullopt},
      {"the first of a repeated name counts",
       file + "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/other.desktop\0"s, "org.example.Editor.desktop"},
      {"a longer name is another variable", "GIO_LAUNCHED_DESKTOP_FILE_X=/a/applications/x.desktop\0"s,
       std::nullopt},
      {"cut short by the read bound", "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.exa"s, std::nullopt},
      {"not a desktop file", "GIO_LAUNCHED_DESKTOP_FILE=/bin/sh\0"s, std::nullopt},
      {"none", "PATH=/bin\0"s, std::nullopt},
      {"empty", ""s, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchedDesktopFileId(c.environment, 4242), c.expected);
  }
}

TEST(X11ApplicationIdentifier, TheLaunchedEntryThenTheLookupThenTheWindowClassName) {
  const DesktopEntryLookup finds = [](const WindowClass &windowClass) -> std::optional<std::string> {
    if (windowClass.className == "Cursor")
      return "cursor.desktop";
    return std::nullopt;
  };
  struct Case {
    const char *name;
    std::optional<std::string> launched;
    std::optional<WindowClass> windowClass;
    DesktopEntryLookup lookup;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"launched entry first", "a.desktop", WindowClass{"cursor", "Cursor"}, finds, "a.desktop"},
      {"then the lookup", std::nullopt, WindowClass{"cursor", "Cursor"}, finds, "cursor.desktop"},
      {"then the class", std::nullopt, WindowClass{"xterm", "XTerm"}, finds, "XTerm"},
      {"no lookup given", std::nullopt, WindowClass{"cursor", "Cursor"}, nullptr, "Cursor"},
      {"the instance when the class is empty", std::nullopt, WindowClass{"tool", ""}, finds, "tool"},
      {"an empty launched id does not count", "", WindowClass{"xterm", "XTerm"}, finds, "XTerm"},
      {"nothing at all", std::nullopt, std::nullopt, finds, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runningApplicationIdentifier(c.launched, c.windowClass, c.lookup), c.expected);
  }
}

TEST(X11ApplicationIdentifier, AWindowWithoutAClassIsKnownByItsProgramsName) {
  struct Case {
    const char *name;
    std::optional<std::string> launched;
    std::optional<WindowClass> windowClass;
    std::optional<std::string> executable;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no class: the program", std::nullopt, std::nullopt, "xev", "xev"},
      {"a class wins over the program", std::nullopt, WindowClass{"xterm", "XTerm"}, "xterm", "XTerm"},
      {"the launched entry wins over the program", "a.desktop", std::nullopt, "xev", "a.desktop"},
      {"an empty program name does not count", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runningApplicationIdentifier(c.launched, c.windowClass, nullptr, c.executable), c.expected);
  }
}

TEST(X11ApplicationIdentifier, ReadsAProgramsNameAndNothingForAnEndedOne) {
  auto own = readExecutableName(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_FALSE(readExecutableName(0));
  EXPECT_FALSE(readExecutableName(-1));
  // A process that has ended and been waited for has no entry left.
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(readExecutableName(child));
}

TEST(X11ApplicationIdentifier, TerminalsPasteOnTheirOwnKeysAndEveryOtherWindowOnCommandV) {
  struct Case {
    std::optional<WindowClass> windowClass;
    PasteKey expected;
  };
  const Case cases[] = {
      {WindowClass{"xterm", "XTerm"}, PasteKey::shiftInsert},
      {WindowClass{"uxterm", "UXTerm"}, PasteKey::shiftInsert},
      {WindowClass{"urxvt", "URxvt"}, PasteKey::shiftInsert},
      {WindowClass{"xedit", "Xedit"}, PasteKey::shiftInsert},
      {WindowClass{"gnome-terminal-server", "Gnome-terminal"}, PasteKey::commandShiftV},
      {WindowClass{"xfce4-terminal", "Xfce4-terminal"}, PasteKey::commandShiftV},
      {WindowClass{"konsole", "konsole"}, PasteKey::commandShiftV},
      {WindowClass{"kitty", "kitty"}, PasteKey::commandShiftV},
      {WindowClass{"Alacritty", "Alacritty"}, PasteKey::commandShiftV},
      {WindowClass{"tilix", ""}, PasteKey::commandShiftV},
      {WindowClass{"gedit", "Gedit"}, PasteKey::commandV},
      {WindowClass{"vesk-test-window", "VeskTestWindow"}, PasteKey::commandV},
      // A name that only begins like a terminal's is not one.
      {WindowClass{"xterminal-notes", "XTerminalNotes"}, PasteKey::commandV},
      {std::nullopt, PasteKey::commandV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.windowClass ? c.windowClass->className + "/" + c.windowClass->instance : "no class");
    EXPECT_EQ(pasteKeyForWindowClass(c.windowClass), c.expected);
  }
}

TEST(X11ApplicationIdentifier, ReadsThisProcesssEnvironmentAndNothingForAnEndedOne) {
  auto environment = readProcessEnvironment(::getpid());
  ASSERT_TRUE(environment);
  EXPECT_NE(environment->find("PATH="), std::string::npos);
  EXPECT_LE(environment->size(), maximumProcessEnvironmentBytes);
  EXPECT_FALSE(readProcessEnvironment(0));
  EXPECT_FALSE(readProcessEnvironment(-1));
}

} // namespace
} // namespace vesk::platform
