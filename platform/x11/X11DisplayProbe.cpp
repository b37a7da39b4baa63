#include "platform/x11/X11DisplayProbe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "core/Error.h"
#include "platform/files/UniqueFd.h"

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A server's refusal is a short sentence; what a hostile server sends
// beyond this is read and dropped.
constexpr std::size_t maximumReasonBytes = 512;

// The child's status for a connection that went wrong in a way libxcb has
// no code for (it cannot be 0, and a signal's end is told apart anyway).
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

[[noreturn]] void connectAndEnd() {
  // A server that closes the socket mid-setup must not end the child by
  // a signal before it says why.
  ::signal(SIGPIPE, SIG_IGN);
  int screen = 0;
  xcb_connection_t *connection = xcb_connect(nullptr, &screen);
  const int error = xcb_connection_has_error(connection);
  ::_exit(error > 0 && error < unknownError ? error : (error == 0 ? 0 : unknownError));
}

} // namespace

core::Expected<void, std::string> probeDisplay(std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return core::Unexpected("no pipe for the display's answer (" + core::systemErrorText(errno) + ")");
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  const pid_t child = ::fork();
  if (child < 0)
    return core::Unexpected("no process to try the display in (" + core::systemErrorText(errno) + ")");
  if (child == 0) {
    ::dup2(writing.get(), STDERR_FILENO);
    connectAndEnd();
  }
  writing.reset();

  // What the child says, until it ends (the pipe's end) or the bound.
  std::string said;
  bool answered = false;
  const auto until = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
      break;
    pollfd readable{reading.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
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
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!answered)
    return core::Unexpected("it did not answer within " + std::to_string(bound.count() / 1000) + " s");
  if (!WIFEXITED(status))
    return core::Unexpected(std::string("trying it ended by signal ") + std::to_string(WTERMSIG(status)));
  const int error = WEXITSTATUS(status);
  if (error == 0)
    return {};
  const std::string reason = cleaned(said);
  if (error == XCB_CONN_ERROR && !reason.empty())
    return core::Unexpected("the X server refused the connection: " + reason);
  return core::Unexpected(errorWords(error));
}

} // namespace vesk::platform
