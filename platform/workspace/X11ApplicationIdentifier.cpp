/*
 * Works out which application an X window belongs to and which key pastes in it. The two readers
 * fetch a process's environment and executable name from /proc; the parsers turn raw bytes into a
 * window class or a desktop-file id. runningApplicationIdentifier then picks among results its
 * caller has already gathered, while pasteKeyForWindowClass needs the class alone. Nothing is kept
 * between calls, and whatever cannot be read or parsed comes back as none.
 */
#include "platform/workspace/X11ApplicationIdentifier.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/UniqueFd.h"

namespace vesk::platform {

namespace {

constexpr std::string_view desktopSuffix = ".desktop";

// The value of the first entry named `name`, when that entry is whole.
std::optional<std::string_view> environmentValue(std::string_view environment, std::string_view name) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    // An entry without its NUL was cut by the read bound.
    if (end == std::string_view::npos)
      return std::nullopt;
    std::string_view entry = environment.substr(start, end - start);
    // The size test keeps the index of '=' inside the entry. Requiring '=' right after the name
    // stops GIO_LAUNCHED_DESKTOP_FILE from matching the entry GIO_LAUNCHED_DESKTOP_FILE_PID, which
    // begins with the same letters.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

} // namespace

// The bytes "xterm", NUL, "XTerm", NUL give instance "xterm" and class "XTerm". Without any NUL
// the whole text is the instance and the class stays empty.
std::optional<WindowClass> parseWindowClass(std::string_view bytes) {
  std::size_t instanceEnd = bytes.find('\0');
  std::string_view instance = bytes.substr(0, instanceEnd);
  std::string_view className;
  if (instanceEnd != std::string_view::npos) {
    std::string_view rest = bytes.substr(instanceEnd + 1);
    className = rest.substr(0, rest.find('\0'));
  }
  // One name is enough: an empty instance followed by a class still gives a result.
  if (instance.empty() && className.empty())
    return std::nullopt;
  return WindowClass{std::string(instance), std::string(className)};
}

std::optional<std::string> desktopFileId(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The size test refuses a file called just ".desktop", which has no name before the suffix.
  if (name.size() <= desktopSuffix.size() || !name.ends_with(desktopSuffix))
    return std::nullopt;
  constexpr std::string_view folder = "/applications/";
  std::size_t below = path.rfind(folder);
  if (below == std::string_view::npos)
    return std::string(name);
  // For "/usr/share/applications/kde4/a.desktop" the folder is found at 10 and is 14 long, so the
  // id starts at 24: "kde4/a.desktop", then "kde4-a.desktop".
  std::string id(path.substr(below + folder.size()));
  for (char &c : id)
    if (c == '/')
      c = '-';
  return id;
}

std::optional<std::string> launchedDesktopFileId(std::string_view environment,
                                                 pid_t processIdentifier) {
  auto file = environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE");
  if (!file)
    return std::nullopt;
  // The process check applies only where the variable is present; without it the file alone
  // decides.
  if (auto launched = environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID")) {
    long long value = 0;
    auto [end, error] = std::from_chars(launched->data(), launched->data() + launched->size(), value);
    // The value has to be a number to its last character and equal this process: "123x" or an
    // empty value gives none.
    if (error != std::errc() || end != launched->data() + launched->size() || value != processIdentifier)
      return std::nullopt;
  }
  return desktopFileId(*file);
}

std::optional<std::string> runningApplicationIdentifier(const std::optional<std::string> &launchedDesktopFile,
                                                        const std::optional<WindowClass> &windowClass,
                                                        const DesktopEntryLookup &lookup,
                                                        const std::optional<std::string> &executableName) {
  if (launchedDesktopFile && !launchedDesktopFile->empty())
    return launchedDesktopFile;
  // The executable's name counts only when there is no window class at all. A class that is
  // present but has both names empty ends in none.
  if (!windowClass) {
    if (executableName && !executableName->empty())
      return executableName;
    return std::nullopt;
  }
  // An empty lookup may be passed and is skipped, as is an entry with an empty id; the class names
  // are tried next.
  if (lookup)
    if (auto entry = lookup(*windowClass); entry && !entry->empty())
      return entry;
  if (!windowClass->className.empty())
    return windowClass->className;
  if (!windowClass->instance.empty())
    return windowClass->instance;
  return std::nullopt;
}

PasteKey pasteKeyForWindowClass(const std::optional<WindowClass> &windowClass) {
  if (!windowClass)
    return PasteKey::commandV;
  // Their WM_CLASS class or instance names, in lower case.
  struct Terminal {
    // Must be written in lower case here, since only the window's names are folded before the
    // comparison.
    std::string_view name;
    PasteKey key;
  };
  static constexpr Terminal terminals[] = {
      // VTE's (GNOME Terminal and Console, Tilix, Terminator, the Xfce, MATE
      // and LXDE terminals, Guake, Tilda, Sakura, ROXTerm, Ptyxis), then
      // Konsole, kitty and Alacritty: Control-Shift-V.
      {"gnome-terminal", PasteKey::commandShiftV},
      {"gnome-terminal-server", PasteKey::commandShiftV},
      {"org.gnome.terminal", PasteKey::commandShiftV},
      {"kgx", PasteKey::commandShiftV},
      {"org.gnome.console", PasteKey::commandShiftV},
      {"tilix", PasteKey::commandShiftV},
      {"terminator", PasteKey::commandShiftV},
      {"xfce4-terminal", PasteKey::commandShiftV},
      {"mate-terminal", PasteKey::commandShiftV},
      {"lxterminal", PasteKey::commandShiftV},
      {"guake", PasteKey::commandShiftV},
      {"tilda", PasteKey::commandShiftV},
      {"sakura", PasteKey::commandShiftV},
      {"roxterm", PasteKey::commandShiftV},
      {"ptyxis", PasteKey::commandShiftV},
      {"konsole", PasteKey::commandShiftV},
      {"kitty", PasteKey::commandShiftV},
      {"alacritty", PasteKey::commandShiftV},
      // Shift-Insert pastes the primary selection there.
      {"xterm", PasteKey::shiftInsert},
      {"uxterm", PasteKey::shiftInsert},
      {"urxvt", PasteKey::shiftInsert},
      {"rxvt", PasteKey::shiftInsert},
      {"rxvt-unicode", PasteKey::shiftInsert},
      {"xedit", PasteKey::shiftInsert},
  };
  // Folds ASCII letters only, so the result does not depend on the process's locale.
  auto lower = [](std::string_view text) {
    std::string folded(text);
    for (char &c : folded)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return folded;
  };
  const std::string className = lower(windowClass->className), instance = lower(windowClass->instance);
  // Either name may match, and the earliest row wins if the two match different rows. Class
  // "XTerm" folds to "xterm" and gives shiftInsert even when the instance was renamed.
  for (const auto &terminal : terminals)
    if (className == terminal.name || instance == terminal.name)
      return terminal.key;
  return PasteKey::commandV;
}

std::optional<std::string> readProcessEnvironment(pid_t processIdentifier) {
  if (processIdentifier <= 0)
    return std::nullopt;
  std::string path = "/proc/" + std::to_string(processIdentifier) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid())
    return std::nullopt;
  // The file reports no size: read until its end or the bound.
  std::string bytes(maximumProcessEnvironmentBytes, '\0');
  std::size_t filled = 0;
  // One read may return less than was asked for, so reading goes on from `filled`. Stopping at the
  // bound can leave a last entry without its NUL, which environmentValue then refuses.
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // A failure partway drops what was already read, so a partial environment is not taken for a
      // whole one.
      return std::nullopt;
    }
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  // Cuts off the unused zero bytes, which would otherwise read as empty entries. An empty
  // environment gives an empty string, not none.
  bytes.resize(filled);
  return bytes;
}

std::optional<std::string> readExecutableName(pid_t processIdentifier) {
  if (processIdentifier <= 0)
    return std::nullopt;
  const std::string folder = "/proc/" + std::to_string(processIdentifier);
  // A link's target is at most a path; a longer one is cut and not trusted.
  char target[PATH_MAX];
  // readlink adds no NUL, so the text is bounded by `length` alone.
  ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target);
  // A result that fills the buffer exactly may have been cut, so it is passed over in favour of
  // comm.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
    std::string_view path(target, static_cast<std::size_t>(length));
    // An executable replaced since it started (an upgrade) is so marked.
    constexpr std::string_view deleted = " (deleted)";
    // The mark has to go before the name is taken: "/usr/bin/xev (deleted)" gives "xev".
    if (path.ends_with(deleted))
      path.remove_suffix(deleted.size());
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty())
      return std::string(name);
  }
  // Reached when the link could not be read, may have been cut, or left no file name.
  UniqueFd fd(::open((folder + "/comm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid())
    return std::nullopt;
  // The kernel keeps at most 15 bytes and a line end.
  char comm[64];
  ssize_t got = 0;
  do
    got = ::read(fd.get(), comm, sizeof comm);
  while (got < 0 && errno == EINTR);
  if (got <= 0)
    return std::nullopt;
  std::string name(comm, static_cast<std::size_t>(got));
  // Removes the line end so that the name compares equal to one taken from the exe link.
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
    name.pop_back();
  if (name.empty())
    return std::nullopt;
  return name;
}

} // namespace vesk::platform
