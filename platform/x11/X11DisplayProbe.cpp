#include "platform/x11/X11DisplayProbe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <optional>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include "core/Error.h"
#include "platform/files/UniqueFd.h"

extern char **environ;

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A server's refusal is a short sentence; what a hostile server sends
// beyond this is read and dropped.
constexpr std::size_t maximumReasonBytes = 512;

// The probe's statuses beside libxcb's own error codes (1 to 7): what
// answered sent a setup that is no X server's, or did not answer the
// round trip as one; or it went wrong in a way libxcb has no code for (it
// cannot be 0, and a signal's end is told apart anyway).
constexpr int setupUnreadable = 120;
constexpr int roundTripUnanswered = 121;
constexpr int unknownError = 125;

std::string errorWords(int error) {
  switch (error) {
  case XCB_CONN_ERROR:
    return "no X server answers there";
  case XCB_CONN_CLOSED_PARSE_ERR:
    return "it is not a display name";
  case XCB_CONN_CLOSED_INVALID_SCREEN:
    return "the X server has no such screen";
  case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
    return "there was not enough memory to connect";
  case setupUnreadable:
    return "what answers there is not an X server (its setup does not read)";
  case roundTripUnanswered:
    return "what answers there is not an X server (it did not answer a request as one)";
  default:
    return "the X library's error " + std::to_string(error);
  }
}

// One line of printable text: the server's words may hold anything.
std::string cleaned(const std::string &text) {
  std::string line;
  for (char c : text) {
    const bool printable = static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    if (!printable) {
      if (!line.empty() && line.back() != ' ')
        line += ' ';
      continue;
    }
    line += c;
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

// Where libXau looks for the authority file: XAUTHORITY, else
// ~/.Xauthority.
std::string authorityFileName() {
  if (const char *named = std::getenv("XAUTHORITY"); named && *named)
    return named;
  if (const char *home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.Xauthority";
  return {};
}

// The authority file is there but not a regular file (a fifo waits for a
// writer, /dev/zero never ends): its name, in printable characters.
std::optional<std::string> authorityNotAFile() {
  const std::string name = authorityFileName();
  struct stat status {};
  if (name.empty() || ::stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode))
    return std::nullopt;
  std::string shown;
  for (char c : std::string_view(name).substr(0, 256))
    shown += static_cast<unsigned char>(c) >= 0x20 && c != 0x7f ? c : '?';
  return shown;
}

} // namespace

bool x11SetupReads(const std::uint8_t *bytes, std::size_t size) {
  // Copied out: the bytes need not be aligned for the records.
  xcb_setup_t setup{};
  if (!bytes || size < sizeof setup)
    return false;
  std::memcpy(&setup, bytes, sizeof setup);
  if (setup.status != 1 || setup.protocol_major_version != 11 || setup.roots_len == 0)
    return false;
  // The sender's own length, within what was received.
  const std::size_t declared = 8 + 4 * std::size_t{setup.length};
  if (declared > size)
    return false;
  const std::size_t firstScreen = sizeof setup + ((std::size_t{setup.vendor_len} + 3) & ~std::size_t{3}) +
                                  std::size_t{setup.pixmap_formats_len} * sizeof(xcb_format_t);
  xcb_screen_t screen{};
  if (firstScreen + sizeof screen > declared)
    return false;
  std::memcpy(&screen, bytes + firstScreen, sizeof screen);
  return screen.root_depth >= 1 && screen.root_depth <= 32 && screen.width_in_pixels > 0 &&
         screen.height_in_pixels > 0;
}

void runDisplayProbe(std::string_view starter) {
  // Ends with the host that started it, whatever ends the host; a host
  // gone before this line was reached is seen by its process id.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != starter)
    ::_exit(unknownError);
  // A server that closes the socket mid-setup must not end the probe by a
  // signal before it says why.
  ::signal(SIGPIPE, SIG_IGN);
  int screen = 0;
  xcb_connection_t *connection = xcb_connect(nullptr, &screen);
  if (const int error = xcb_connection_has_error(connection); error != 0)
    ::_exit(error > 0 && error < unknownError ? error : unknownError);
  const xcb_setup_t *setup = xcb_get_setup(connection);
  if (!setup ||
      !x11SetupReads(reinterpret_cast<const std::uint8_t *>(setup), 8 + 4 * std::size_t{setup->length}))
    ::_exit(setupUnreadable);
  // One request answered: what sent a setup also speaks the protocol.
  xcb_generic_error_t *error = nullptr;
  xcb_get_input_focus_reply_t *focus =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
  const bool answered = focus != nullptr && error == nullptr && xcb_connection_has_error(connection) == 0;
  ::_exit(answered ? 0 : roundTripUnanswered);
}

core::Expected<void, DisplayProbeRefusal> probeDisplay(const DisplayProbeOptions &options) {
  using Kind = DisplayProbeRefusal::Kind;
  auto unreachable = [](std::string reason) {
    return core::Unexpected(DisplayProbeRefusal{Kind::unreachable, std::move(reason)});
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return unreachable("no pipe for the display's answer (" + core::systemErrorText(errno) + ")");
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);

  const std::string program = options.program.string();
  const std::string option(displayProbeOption);
  const std::string starter = std::to_string(::getpid());
  std::vector<char *> arguments{const_cast<char *>(program.c_str()), const_cast<char *>(option.c_str()),
                                const_cast<char *>(starter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDERR_FILENO);
  // Nothing else of the host's: its reopen socket, its signal pipe.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    sigaddset(&defaults, number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A group of its own: the terminal's Ctrl-C reaches the host, whose
  // stop ends the probe, not the probe first with an answer of its own.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return unreachable("no process to try the display in (" + core::systemErrorText(spawned) + ")");
  writing.reset();

  // What the probe says, until it ends (the pipe's end), the bound, or the
  // caller's stop.
  std::string said;
  bool answered = false;
  bool stopped = false;
  const auto until = Clock::now() + options.bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
      break;
    pollfd readable[2] = {{reading.get(), POLLIN, 0}, {options.stopReadable, POLLIN, 0}};
    const int ready = ::poll(readable, options.stopReadable >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    if (options.stopReadable >= 0 && readable[1].revents != 0) {
      stopped = true;
      break;
    }
    char buffer[256];
    const ssize_t count = ::read(reading.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      answered = true;
      break;
    }
    const std::size_t room = maximumReasonBytes - std::min(said.size(), maximumReasonBytes);
    said.append(buffer, std::min(static_cast<std::size_t>(count), room));
  }
  if (!answered)
    ::kill(child, SIGKILL);
  int status = 0;
  int waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitError = waited < 0 ? errno : 0;
  if (stopped)
    return core::Unexpected(DisplayProbeRefusal{Kind::stopped, {}});
  // No status was read: an exit is not to be taken for success.
  if (waitError != 0)
    return core::Unexpected(DisplayProbeRefusal{
        Kind::untold, "how trying it ended could not be read: " + core::systemErrorText(waitError)});
  if (!answered) {
    if (auto authority = authorityNotAFile())
      return core::Unexpected(DisplayProbeRefusal{Kind::authorityNotAFile, std::move(*authority)});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.bound).count();
    return unreachable("it did not answer within " + std::to_string(seconds) + " s");
  }
  if (!WIFEXITED(status))
    return unreachable(std::string("trying it ended by signal ") + std::to_string(WTERMSIG(status)));
  const int error = WEXITSTATUS(status);
  if (error == 0)
    return {};
  const std::string reason = cleaned(said);
  if (error == XCB_CONN_ERROR && !reason.empty())
    return unreachable("the X server refused the connection: " + reason);
  return unreachable(errorWords(error));
}

} // namespace vesk::platform
