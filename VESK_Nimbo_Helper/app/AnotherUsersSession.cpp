#include "VESK_Nimbo_Helper/app/AnotherUsersSession.h"

#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::host {

namespace {

// A user id as its variable gives it: digits alone.
std::optional<uid_t> userOf(const char *variable) {
  const char *value = std::getenv(variable);
  if (!value || !*value || std::string_view(value).size() > 10)
    return std::nullopt;
  char *end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (*end != '\0' || number > static_cast<unsigned long>(static_cast<uid_t>(-1)))
    return std::nullopt;
  return static_cast<uid_t>(number);
}

// Whose `path` is; none where it cannot be seen.
std::optional<uid_t> ownerOf(const std::string &path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return status.st_uid;
}

// The local X display's socket, for a DISPLAY of this machine (":0",
// "unix:0.0"); none for one across the network.
std::string xSocketOf(std::string_view display) {
  if (display.starts_with("unix:"))
    display.remove_prefix(4);
  if (!display.starts_with(':'))
    return {};
  display.remove_prefix(1);
  const auto number = display.substr(0, display.find('.'));
  if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string_view::npos)
    return {};
  return "/tmp/.X11-unix/X" + std::string(number);
}

std::string userName(uid_t user) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name) {
    std::string name;
    for (char c : std::string_view(found->pw_name).substr(0, 64))
      name += static_cast<unsigned char>(c) > 0x20 && c != 0x7f ? c : '?';
    return name;
  }
  return "user " + std::to_string(user);
}

} // namespace

std::optional<std::string> anotherUsersSessionLine() {
  const uid_t self = ::geteuid();
  std::optional<uid_t> other;
  std::string how;
  for (const char *variable : {"SUDO_UID", "PKEXEC_UID"})
    if (auto user = userOf(variable); user && *user != self) {
      other = user;
      how = std::string_view(variable) == "SUDO_UID" ? "through sudo" : "through pkexec";
      break;
    }
  if (!other) {
    // A display of another user's session: its runtime folder, where its
    // bus and sound server are, or its X socket.
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasDisplay = (display && *display) || (wayland && *wayland);
    std::vector<std::string> places;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); hasDisplay && runtime && *runtime)
      places.emplace_back(runtime);
    if (display && *display)
      places.push_back(xSocketOf(display));
    for (const auto &place : places)
      // The X server's socket is root's where root runs the server itself.
      if (auto owner = ownerOf(place); owner && *owner != self && *owner != 0) {
        other = owner;
        how = "on a display of " + userName(*owner) + "'s session";
        break;
      }
  }
  if (!other)
    return std::nullopt;
  const std::string name = userName(*other);
  return "Started " + how + " as " + userName(self) + ": this host runs apart from " + name +
         "'s desktop session, its session bus, sound server and keyring, which it may not reach; start it as " +
         name + " instead.";
}

} // namespace vesk::host
