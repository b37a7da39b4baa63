#pragma once

// What a window's class and process tell of its application on an X
// desktop: the key that pastes in it (below), and how the application is
// identified, so that an
// application launched from a desktop entry and the window it opens agree
// on one identifier (where the other platform compares bundle identifiers:
// a launch waiting for its application to come to the front, Return and
// dictation sent to the focused application).
//
// The rule, first that answers:
// 1. the desktop-file id the process was started from, as the launcher
//    recorded it in the process's environment (GIO_LAUNCHED_DESKTOP_FILE);
// 2. the desktop entry that a lookup finds for the window's class (its
//    StartupWMClass, or an id equal to the class);
// 3. the window's WM_CLASS class (its instance when the class is empty), so
//    that a window without any desktop entry still has an identifier;
// 4. the name of the process's executable, for a window that has no
//    WM_CLASS at all (xev's), whose process the X server still tells.
//
// Pure functions apart from readProcessEnvironment and readExecutableName;
// safe from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/workspace/Workspace.h"

namespace vesk::platform {

// A window's WM_CLASS: the instance name and the class name.
struct WindowClass {
  std::string instance;
  std::string className;
  friend bool operator==(const WindowClass &, const WindowClass &) = default;
};

// Finds the desktop-file id of the installed entry that stands for a window
// class; none when no entry does. Called on the X connection's thread.
using DesktopEntryLookup = std::function<std::optional<std::string>(const WindowClass &windowClass)>;

// A process's environment is read only this far: real ones are a few
// kilobytes, and the file is another process's, of any size. A variable past
// the bound is not seen (the rule then falls to the window class).
inline constexpr std::size_t maximumProcessEnvironmentBytes = 256 * 1024;

// WM_CLASS as stored: the instance and the class, each ended by a NUL (the
// last NUL is often missing). None when there is no instance at all.
std::optional<WindowClass> parseWindowClass(std::string_view bytes);

// The desktop-file id of a desktop entry file: its path below the last
// "applications" folder with "/" made "-" ("/usr/share/applications/kde4/
// a.desktop" is "kde4-a.desktop"), else its file name. None unless the name
// ends in ".desktop" with something before it.
std::optional<std::string> desktopFileId(std::string_view path);

// The desktop-file id a process was launched from: GIO_LAUNCHED_DESKTOP_FILE
// in its environment (NUL-separated NAME=value entries, the first of a
// repeated name counting, as getenv reads them). The launcher also records
// the process it started in GIO_LAUNCHED_DESKTOP_FILE_PID; every descendant
// inherits both, so when that names another process (a program started from
// a terminal that was itself launched from an entry) the entry is not this
// process's and none is given. An entry cut short by the read bound counts
// as absent.
std::optional<std::string> launchedDesktopFileId(std::string_view environment,
                                                 pid_t processIdentifier);

// The identifier by the rule above; none when nothing names the application.
std::optional<std::string> runningApplicationIdentifier(const std::optional<std::string> &launchedDesktopFile,
                                                        const std::optional<WindowClass> &windowClass,
                                                        const DesktopEntryLookup &lookup,
                                                        const std::optional<std::string> &executableName = std::nullopt);

// The first maximumProcessEnvironmentBytes of /proc/<pid>/environ; none when
// it cannot be read (the process has gone, or belongs to another user).
std::optional<std::string> readProcessEnvironment(pid_t processIdentifier);

// The key that pastes in a window of this class (class or instance name,
// ignoring case): the common terminals take their own (see PasteKey); any
// other window, and one without a class, takes Command-V.
PasteKey pasteKeyForWindowClass(const std::optional<WindowClass> &windowClass);

// The file name of the process's executable (/proc/<pid>/exe), else, for a
// process of another user, the command name the kernel keeps for it
// (/proc/<pid>/comm, at most 15 bytes); none when the process has gone.
std::optional<std::string> readExecutableName(pid_t processIdentifier);

} // namespace vesk::platform
