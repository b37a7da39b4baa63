/*
 * Runs a private X server for tests and answers questions about the windows on it. The start-up
 * path launches Xvfb, learns its display number through a pipe, connects with xcb, and then, as
 * the options ask, brings up openbox and a dock window. Child processes go through one
 * fork-and-exec helper, and whoever receives the pid must reap it: a FixtureProcess, or the
 * blocking command runner. The queries share the display's single xcb connection and ask the
 * server afresh, so the waits work by polling them. Test windows are ordinary programs spawned on
 * that display, whose recorded key presses are read back from a file.
 */
#include "platform/testing/XvfbDisplay.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include "platform/testing/FixtureChild.h"
#include "test_support/BuildPaths.h"

extern char **environ;

namespace vesk::platform::testing {

namespace {

using namespace std::chrono_literals;

// openbox's own settings: new windows take the focus (the key tests send to
// the window just opened), one desktop, no margins beyond the dock's strut.
constexpr const char *openboxConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
</openbox_config>
)";

// Closes on destruction the ends it still holds. An end that was closed early or handed over must
// be set to -1, which the callers do with std::exchange, or its number would be closed a second
// time. A copy would close the same descriptors again, so pass it by reference.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0)
      ::close(read);
    if (write >= 0)
      ::close(write);
  }
};

// Copies the test's own environment without the replaced variables, then appends the fixture's
// values, so no name appears twice with different values. WAYLAND_DISPLAY and XAUTHORITY are
// dropped and get no new value, which leaves a child only the X display given here.
std::vector<std::string> childEnvironment(const std::string &displayName, const std::filesystem::path &home) {
  std::vector<std::string> variables;
  // The trailing "=" limits the prefix match to the whole name: "HOME=/x" is dropped while
  // "HOMEPAGE=/x" is kept.
  constexpr std::string_view replaced[] = {"DISPLAY=",       "HOME=",           "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                           "XDG_DATA_HOME=", "WAYLAND_DISPLAY=", "XAUTHORITY="};
  for (char **entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (std::none_of(std::begin(replaced), std::end(replaced),
                     [&](std::string_view name) { return text.starts_with(name); }))
      variables.emplace_back(text);
  }
  // Empty when the server itself is started, since its number is not known yet.
  if (!displayName.empty())
    variables.push_back("DISPLAY=" + displayName);
  // Nothing the fixture starts writes into the user's own folders.
  variables.push_back("HOME=" + home.string());
  variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
  return variables;
}

// A name with a slash is taken as a path and checked alone; any other is looked for in the PATH
// folders in order, and the first executable match wins.
std::optional<std::filesystem::path> findProgram(const std::string &program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::filesystem::path>(program) : std::nullopt;
  const char *path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    auto candidate = std::filesystem::path(folder) / program;
    // An empty PATH entry would make the candidate relative to the current folder, so it is passed
    // over.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}


// A missing file gives an empty string rather than an error, so the result can go straight into a
// failure message.
std::string readFile(const std::filesystem::path &path) {
  std::ifstream stream(path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Owns a reply that xcb allocated with malloc and frees it with the scope. The pointer is null
// when the request failed or the connection is gone, so test it before using `->`. Like Pipe, it
// must not be copied.
template <class Reply>
struct ReplyPointer {
  Reply *reply;
  ~ReplyPointer() { std::free(reply); }
  Reply *operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// For failure messages: the values 0, 0, 1280, 760 become "[0, 0, 1280, 760]", and no values
// become "[]".
std::string describe(const std::vector<std::uint32_t> &values) {
  std::string text;
  for (auto value : values)
    text += (text.empty() ? "" : ", ") + std::to_string(value);
  return "[" + text + "]";
}

} // namespace

// Starts `arguments` with its standard output to `outputFd` (or the log),
// its standard error to the log, and `extraFd` passed on as `extraTarget`;
// `pipes` puts a pipe at its standard input or output instead.
// The child dies with the thread that started it (PR_SET_PDEATHSIG), so a
// test binary that crashes or is killed leaves no server behind either.
static core::Expected<PipedChild, std::string> startChild(const std::vector<std::string> &arguments,
                                                          const std::vector<std::string> &environment,
                                                          const std::filesystem::path &log, int outputFd,
                                                          int extraFd, int extraTarget, const ChildPipes &pipes) {
  // Resolved before the fork, because execve does not search PATH and the search allocates memory,
  // which the child may not do. It also lets a missing program be reported as an error instead of
  // as exit status 127.
  const auto program = findProgram(arguments.at(0));
  if (!program)
    return core::Unexpected("cannot start " + arguments[0] + ": not found");
  // Close-on-exec keeps both ends out of the programs started; the copies that dup2 makes at other
  // numbers do not carry the flag and so survive the exec.
  auto makePipe = [](Pipe &pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return false;
    pipe.read = ends[0];
    pipe.write = ends[1];
    return true;
  };
  Pipe input;
  Pipe output;
  if ((pipes.input && !makePipe(input)) || (pipes.pipeOutput && !makePipe(output)))
    return core::Unexpected("cannot start " + arguments[0] + ": cannot make a pipe: " + std::strerror(errno));
  // Opened for appending, so programs that share a log, such as successive run() calls, add to it
  // instead of overwriting it.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0)
      ::close(logFd);
    if (nullFd >= 0)
      ::close(nullFd);
    return core::Unexpected("cannot start " + arguments[0] + ": cannot open its log");
  }
  // Both pointer arrays are built before the fork, as growing a vector allocates. They point into
  // the caller's strings, which therefore have to stay unchanged until the exec.
  std::vector<char *> argv;
  for (auto &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &variable : environment)
    envp.push_back(const_cast<char *>(variable.c_str()));
  envp.push_back(nullptr);
  const std::string programPath = program->string();
  // Without an input pipe the child reads /dev/null and gets end of file at once, rather than
  // reading from the test's own terminal.
  const int inputFd = pipes.input ? input.read : nullFd;
  if (pipes.pipeOutput)
    outputFd = output.write;
  // Taken before the fork, so that the child can tell whether it still has the same parent.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The child has then
    // been given another parent, so the pids differ and it leaves by itself.
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(inputFd, 0);
    ::dup2(outputFd >= 0 ? outputFd : logFd, 1);
    ::dup2(logFd, 2);
    // Done after the copies above: if logFd or outputFd happens to have the target's number, it is
    // replaced only once it has been copied. The target must differ from extraFd, since dup2 onto
    // the same number would leave close-on-exec set.
    if (extraFd >= 0)
      ::dup2(extraFd, extraTarget);
    ::execve(programPath.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0)
    return core::Unexpected("cannot start " + arguments[0] + ": " + std::strerror(errno));
  // The child has its own copy of the read end. The write end closes with `input` on return, so
  // the child reads these bytes and then end of file.
  if (pipes.input) {
    ::close(std::exchange(input.read, -1));
    // Small (a password): the pipe holds it whole, whenever the child reads.
    (void)::write(input.write, pipes.input->data(), pipes.input->size());
  }
  // The read end passes to the caller, who must close it; it is -1 when no output pipe was asked
  // for. This process's write end closes with `output`, so the reader meets end of file once the
  // child's side is closed.
  return PipedChild{pid, pipes.pipeOutput ? std::exchange(output.read, -1) : -1};
}

// With outputFd left at -1 the child's standard output goes to the log, and with extraFd at -1
// nothing extra is passed on. The caller has to reap the returned pid.
core::Expected<pid_t, std::string> spawnChild(const std::vector<std::string> &arguments,
                                              const std::vector<std::string> &environment,
                                              const std::filesystem::path &log, int outputFd, int extraFd,
                                              int extraTarget) {
  auto child = startChild(arguments, environment, log, outputFd, extraFd, extraTarget, {});
  if (!child)
    return core::Unexpected(child.error());
  return child->pid;
}

core::Expected<PipedChild, std::string> spawnChild(const std::vector<std::string> &arguments,
                                                   const std::vector<std::string> &environment,
                                                   const std::filesystem::path &log, const ChildPipes &pipes) {
  return startChild(arguments, environment, log, -1, -1, -1, pipes);
}

// Uses the same lookup as startChild, so both agree on what counts as installed.
bool programOnPath(const std::string &program) { return findProgram(program).has_value(); }

// FixtureProcess

FixtureProcess::FixtureProcess(FixtureProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)), status_(std::exchange(other.status_, {})) {}

// Ends the process held so far first, as its pid would otherwise be lost and the child left
// running and unreaped. Without the self-check, assigning an object to itself would end its own
// process.
FixtureProcess &FixtureProcess::operator=(FixtureProcess &&other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    log_ = std::move(other.log_);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

FixtureProcess::~FixtureProcess() { end(); }

// Also reaps: the first call after the child has ended collects its wait status for ending() and
// sets pid_ to -1, since the system may give the number to another process from then on.
bool FixtureProcess::running() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    status_ = status;
    return false;
  }
  return true;
}

// Empty until running() has seen the child end, so call that first. An exit with 1 reads "exited
// with status 1", a SIGKILL "killed by signal 9". An end that needed the SIGKILL in end() stores
// no status.
std::string FixtureProcess::ending() const {
  if (!status_)
    return {};
  if (WIFEXITED(*status_))
    return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_))
    return "killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended with wait status " + std::to_string(*status_);
}

// The check matters beyond skipping work: pid_ is -1 after reaping, and ::kill(-1, ...) would
// signal all processes the user may signal. Nothing is reaped here; running() or end() does that.
void FixtureProcess::kill(int signal) {
  if (pid_ > 0)
    ::kill(pid_, signal);
}

// Asks with SIGTERM, and blocks for up to about ten seconds before it forces the end. Calling it
// again, or on an object that holds no process, does nothing.
void FixtureProcess::end() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  // The polling itself reaps a child that obeys. One that ignores SIGTERM, or is stopped and so
  // keeps it pending, is ended by SIGKILL, after which a blocking waitpid is sure to return.
  if (!eventually([this] { return !running(); }, 10s)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string FixtureProcess::log() const { return log_.empty() ? std::string() : readFile(log_); }

// XvfbDisplay

core::Expected<std::unique_ptr<XvfbDisplay>, XvfbStartFailure> XvfbDisplay::start(XvfbOptions options) {
  // Checked before anything is started, so that the failure can name the missing program; failures
  // from startAll leave that name empty.
  for (std::string program : {"Xvfb", "openbox"}) {
    if (program == "openbox" && !options.windowManager)
      continue;
    if (!programOnPath(program))
      return core::Unexpected(XvfbStartFailure{program, program + " is not installed"});
  }
  std::unique_ptr<XvfbDisplay> display(new XvfbDisplay());
  display->options_ = options;
  // When this fails halfway, `display` goes out of scope and its destructor ends whatever had been
  // started.
  if (auto started = display->startAll(); !started)
    return core::Unexpected(started.error());
  return display;
}

// The order is fixed by what each step needs: the server's number to connect, the connection to
// see openbox come up, and openbox to manage the dock. It may return at any step with the earlier
// ones still running; the destructor handles such a partial start.
core::Expected<void, XvfbStartFailure> XvfbDisplay::startAll() {
  auto failure = [](std::string message) { return core::Unexpected(XvfbStartFailure{{}, std::move(message)}); };
  // The folders that childEnvironment names in the XDG variables, made before the first child
  // runs.
  for (auto sub : {"config", "cache", "data"})
    std::filesystem::create_directories(folder_.path() / sub);

  // Xvfb picks a free display number and writes it to -displayfd, so tests
  // running side by side never race for one.
  Pipe numberPipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return failure("cannot make a pipe");
  numberPipe.read = fds[0];
  numberPipe.write = fds[1];
  // The number must differ from the pipe's own: dup2 onto itself would keep close-on-exec and the
  // server would lose the descriptor at exec. So the target is 9, or 10 when the write end already
  // is 9.
  const int target = numberPipe.write == 9 ? 10 : 9;
  const std::string geometry = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
  std::vector<std::string> serverArguments = {"Xvfb", "-displayfd", std::to_string(target), "-screen", "0", geometry,
                                              "-nolisten", "tcp", "-noreset"};
  if (!options_.xtest) {
    serverArguments.push_back("-extension");
    serverArguments.push_back("XTEST");
  }
  auto server = spawnChild(serverArguments,
                           childEnvironment({}, folder_.path()), folder_.path() / "xvfb.log", -1, numberPipe.write,
                           target);
  if (!server)
    return failure(server.error());
  // From here on the display ends the server, whichever way this returns. The write end is closed
  // next because, while this process held it, the read below would not see end of file if Xvfb
  // died early.
  server_ = FixtureProcess(*server, folder_.path() / "xvfb.log");
  ::close(std::exchange(numberPipe.write, -1));

  std::string number;
  // One deadline for the whole number: each round polls only for the time left, as the digits and
  // the newline may arrive in separate reads.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{numberPipe.read, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      return failure("Xvfb did not report its display: " + server_.log());
    char buffer[32];
    const auto count = ::read(numberPipe.read, buffer, sizeof buffer);
    if (count <= 0)
      return failure("Xvfb ended before reporting its display: " + server_.log());
    number.append(buffer, static_cast<std::size_t>(count));
  }
  // What comes before the newline is the number: "12\n" gives ":12".
  displayName_ = ":" + number.substr(0, number.find('\n'));

  int screen = 0;
  // xcb_connect returns an object even when it fails, so the error is asked for separately, and
  // the destructor disconnects the failed one as well.
  connection_ = xcb_connect(displayName_.c_str(), &screen);
  if (xcb_connection_has_error(connection_))
    return failure("cannot connect to the fixture's display " + displayName_);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;

  if (options_.windowManager) {
    std::ofstream(folder_.path() / "rc.xml") << openboxConfiguration;
    auto manager = spawn({"openbox", "--config-file", (folder_.path() / "rc.xml").string()});
    if (!manager)
      return failure(manager.error());
    windowManager_ = std::move(*manager);
    // openbox publishes the work area once it is running, so its presence on the root window is
    // the sign to go on. The wait also stops early when openbox exits, and the second check tells
    // the two outcomes apart.
    if (!eventually([this] { return !rootCardinals("_NET_WORKAREA").empty() || !windowManager_.running(); }) ||
        !windowManager_.running())
      return failure("openbox did not start: " + windowManager_.log());
  }

  if (options_.dockHeight > 0) {
    // The dock lies along the bottom edge at full width: on a screen 800 high, a dock of 40 starts
    // at row 760.
    const auto dock = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0x404040};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, dock, root_, 0,
                      static_cast<std::int16_t>(options_.height - options_.dockHeight),
                      static_cast<std::uint16_t>(options_.width), static_cast<std::uint16_t>(options_.dockHeight), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    const xcb_atom_t dockType = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, dock, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &dockType);
    // Edge ranges include their last column: at width 1280 with a dock of 40, the strut reserves
    // 40 at the bottom from column 0 to 1279. The older _NET_WM_STRUT takes just the first four of
    // the same values.
    const auto bottom = static_cast<std::uint32_t>(options_.dockHeight);
    const auto lastColumn = static_cast<std::uint32_t>(options_.width - 1);
    // left, right, top, bottom, then each edge's start and end.
    const std::uint32_t strut[12] = {0, 0, 0, bottom, 0, 0, 0, 0, 0, 0, 0, lastColumn};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, dock, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32,
                        12, strut);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, dock, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32, 4,
                        strut);
    // Mapped only after its type and strut are set, because a window manager reads them when it
    // takes the window over.
    xcb_map_window(connection_, dock);
    xcb_flush(connection_);
    if (options_.windowManager) {
      // openbox, still starting, can miss a window mapped then (seen in about
      // one start in three): it never manages it. So the dock is mapped again
      // until openbox lists it.
      const auto managed = [&] {
        auto clients = rootCardinals("_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), dock) != clients.end();
      };
      // The limit is looked at between rounds of two seconds, so the last round may run past it.
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      while (!eventually(managed, 2s)) {
        if (std::chrono::steady_clock::now() > giveUp)
          return failure("openbox did not manage the dock: " + windowManager_.log());
        // Mapping a window that is already mapped does nothing, so it is unmapped first to make
        // openbox receive a new map request.
        xcb_unmap_window(connection_, dock);
        xcb_map_window(connection_, dock);
        xcb_flush(connection_);
      }
      // The work area is listed as x, y, width, height, so the fourth value is compared: 800 - 40
      // = 760. Waiting for it means tests start with the dock's space already taken off.
      const auto expected = static_cast<std::uint32_t>(options_.height - options_.dockHeight);
      if (!eventually([&] {
            auto area = rootCardinals("_NET_WORKAREA");
            return area.size() >= 4 && area[3] == expected;
          }))
        return failure("openbox did not take the dock's strut into the work area: " +
                       describe(rootCardinals("_NET_WORKAREA")));
    }
  }
  return {};
}

// openbox goes first, while its server still runs, then this connection, and the server last. Each
// step copes with a start that did not get that far.
XvfbDisplay::~XvfbDisplay() {
  windowManager_.end();
  if (connection_)
    xcb_disconnect(connection_);
  server_.end();
}

// Waits for the server to be reaped, so that a test goes on after it has gone. The display's own
// connection breaks with it, and the queries then return their empty or -1 results.
void XvfbDisplay::killServer() {
  server_.kill(SIGKILL);
  eventually([this] { return !server_.running(); });
}

// The grab is made on a connection of its own. While it is held the server handles no other
// client's requests, so a query on the display that waits for a reply blocks until release(); do
// not call one from the thread that is to release it.
core::Expected<std::unique_ptr<ServerGrab>, std::string> ServerGrab::hold(const XvfbDisplay &display) {
  std::unique_ptr<ServerGrab> grab(new ServerGrab());
  grab->connection_ = xcb_connect(display.displayName().c_str(), nullptr);
  if (xcb_connection_has_error(grab->connection_))
    return core::Unexpected("cannot connect to " + display.displayName() + " to grab it");
  xcb_grab_server(grab->connection_);
  // A round trip: the grab is in force once the server answers after it.
  std::free(xcb_get_input_focus_reply(grab->connection_, xcb_get_input_focus(grab->connection_), nullptr));
  if (xcb_connection_has_error(grab->connection_))
    return core::Unexpected("the server " + display.displayName() + " dropped the grabbing client");
  return grab;
}

ServerGrab::~ServerGrab() {
  release();
  if (connection_)
    xcb_disconnect(connection_);
}

// Flushes because no reply is awaited that would push the request out. The connection stays open
// until destruction. On a broken connection there is nothing to undo, as the server drops a grab
// together with its client.
void ServerGrab::release() {
  if (!connection_ || xcb_connection_has_error(connection_))
    return;
  xcb_ungrab_server(connection_);
  xcb_flush(connection_);
}

// The log is named after the program's file name, so "/usr/bin/xclock" writes to "xclock.log". Two
// runs of one program share that log, and log() on either returns the output of both.
core::Expected<FixtureProcess, std::string> XvfbDisplay::spawn(const std::vector<std::string> &arguments) const {
  const auto log = folder_.path() / (std::filesystem::path(arguments.at(0)).filename().string() + ".log");
  auto pid = spawnChild(arguments, childEnvironment(displayName_, folder_.path()), log);
  if (!pid)
    return core::Unexpected(pid.error());
  return FixtureProcess(*pid, log);
}

// Polls until the window is listed by openbox and, if asked, active. With a title the window is
// found by name, otherwise by the pid it declares. The three errors separate a program that ended,
// a window that did not appear and one that did not get the focus.
core::Expected<xcb_window_t, std::string>
XvfbDisplay::managedWindowOf(FixtureProcess &program, bool focused, const std::optional<std::string> &title) const {
  const pid_t pid = program.pid();
  std::optional<xcb_window_t> client;
  bool ended = false;
  eventually([&] {
    client = title ? clientWindowTitled(*title) : clientWindowOf(pid);
    if (client && (!focused || activeWindow() == client))
      return true;
    // Asked only when the window is not ready yet; running() also stores the wait status that
    // ending() reports below.
    ended = !program.running();
    return ended;
  });
  if (ended)
    return core::Unexpected("the program " + program.ending() + " before its window was managed; it wrote: " +
                            program.log());
  if (!client)
    return core::Unexpected("no window of the program was managed within the wait; it wrote: " + program.log());
  // The wait can run out with the window found but not active, which `client` alone does not show.
  if (focused && activeWindow() != client)
    return core::Unexpected("the program's window was managed but not focused within the wait; it wrote: " +
                            program.log());
  return *client;
}

// Blocks until the command's standard output is closed and the command has ended, so anything it
// leaves behind holding that output keeps this waiting. Only standard output is returned; standard
// error goes to the log.
XvfbDisplay::Output XvfbDisplay::run(const std::vector<std::string> &arguments) const {
  Output output;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return output;
  Pipe pipe{fds[0], fds[1]};
  const auto log = folder_.path() / "commands.log";
  auto pid = spawnChild(arguments, childEnvironment(displayName_, folder_.path()), log, pipe.write);
  ::close(std::exchange(pipe.write, -1));
  if (!pid)
    return output;
  // The pipe is drained before waitpid, because a command that fills it would block on writing and
  // not exit.
  char buffer[4096];
  for (;;) {
    const auto count = ::read(pipe.read, buffer, sizeof buffer);
    if (count > 0)
      output.text.append(buffer, static_cast<std::size_t>(count));
    else if (count == 0 || errno != EINTR)
      break;
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // A command killed by a signal gives -1.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// Creates the atom when the server does not know it yet, so XCB_ATOM_NONE means that the request
// itself failed. Each call is a round trip.
xcb_atom_t XvfbDisplay::atom(const std::string &name) const {
  ReplyPointer<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr)};
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// An absent property has format 0 and so gives an empty vector, the same as a failed request. At
// most 1024 values are read.
std::vector<std::uint32_t> XvfbDisplay::cardinals(xcb_window_t window, const std::string &property) const {
  ReplyPointer<xcb_get_property_reply_t> reply{xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr)};
  if (!reply || reply->format != 32)
    return {};
  const auto *values = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.reply));
  // The length is in bytes, hence the division by 4: 16 bytes are four values. They are copied out
  // before `reply` frees the memory they lie in.
  return {values, values + xcb_get_property_value_length(reply.reply) / 4};
}

// The first monitor in the list becomes the primary one. It stops at the first refusal, and the
// monitors set before that stay.
core::Expected<void, std::string> XvfbDisplay::setMonitors(const std::vector<Monitor> &monitors) const {
  ReplyPointer<xcb_randr_query_version_reply_t> version{
      xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 6), nullptr)};
  // Monitors came with RandR 1.5, so a server that answers 1.4 is turned down while 1.5 and 1.6
  // pass.
  if (!version || (version->major_version == 1 && version->minor_version < 5))
    return core::Unexpected(std::string("the server has no RandR 1.5 monitors"));
  bool primary = true;
  for (const auto &monitor : monitors) {
    xcb_randr_monitor_info_t info{};
    info.name = atom(monitor.name);
    info.primary = primary;
    info.x = static_cast<std::int16_t>(monitor.x);
    info.y = static_cast<std::int16_t>(monitor.y);
    info.width = static_cast<std::uint16_t>(monitor.width);
    info.height = static_cast<std::uint16_t>(monitor.height);
    // Four pixels to the millimetre: a width of 1920 is given as 480 mm.
    info.width_in_millimeters = static_cast<std::uint32_t>(monitor.width / 4);
    info.height_in_millimeters = static_cast<std::uint32_t>(monitor.height / 4);
    // Sent by hand: through libxcb 1.15's xcb_randr_set_monitor the
    // connection drops now and then with XCB_CONN_CLOSED_REQ_LEN_EXCEED (a
    // request length it got wrong), before the server sees the request.
    xcb_randr_set_monitor_request_t request{};
    request.window = root_;
    // xcb_send_request uses the two entries in front of the vector it is given, so the first two
    // stay empty and `parts + 2` is passed. It also fills in the opcode and length of the request.
    iovec parts[4] = {{}, {}, {&request, sizeof request}, {&info, sizeof info}};
    const xcb_protocol_request_t protocol = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    const xcb_void_cookie_t cookie = {xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    // Waits for the server's verdict, so a refusal is tied to this monitor instead of turning up
    // later among the events.
    if (auto *error = xcb_request_check(connection_, cookie)) {
      const int code = error->error_code;
      std::free(error);
      return core::Unexpected("the server refused monitor " + monitor.name + " (X error " + std::to_string(code) + ")");
    }
    // A lost connection also yields no error object above, so it has to be checked separately.
    if (xcb_connection_has_error(connection_))
      return core::Unexpected("the connection dropped at monitor " + monitor.name);
    primary = false;
  }
  return {};
}

std::pair<int, int> XvfbDisplay::rootPosition(xcb_window_t window) const {
  ReplyPointer<xcb_translate_coordinates_reply_t> reply{xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
  return reply ? std::pair<int, int>{reply->dst_x, reply->dst_y} : std::pair<int, int>{-1, -1};
}

// Widens the client area by the decorations. A 480x320 client at 101,121 with extents 1, 1, 20, 5
// gives a frame at 100,101 of 482x345. A window without extents is taken as undecorated.
std::optional<X11Frame> XvfbDisplay::outerFrame(xcb_window_t window) const {
  ReplyPointer<xcb_get_geometry_reply_t> geometry{
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
  ReplyPointer<xcb_translate_coordinates_reply_t> position{xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
  if (!geometry || !position)
    return std::nullopt;
  auto extents = cardinals(window, "_NET_FRAME_EXTENTS");
  if (extents.size() < 4)
    extents = {0, 0, 0, 0};
  // left, right, top, bottom
  return X11Frame{position->dst_x - double(extents[0]), position->dst_y - double(extents[2]),
                  geometry->width + double(extents[0] + extents[1]),
                  geometry->height + double(extents[2] + extents[3])};
}

// WM_STATE is set by the window manager, so a window it does not manage has none and counts as not
// iconic.
bool XvfbDisplay::iconic(xcb_window_t window) const {
  constexpr std::uint32_t iconicState = 3;
  auto state = cardinals(window, "WM_STATE");
  return !state.empty() && state[0] == iconicState;
}

// Takes the focus away from the managed windows. Override-redirect makes the server map the window
// without asking openbox, which leaves it out of its client list; it is one pixel large and off
// the screen. Each call adds a window that lasts as long as the connection.
void XvfbDisplay::focusUnmanagedWindow() const {
  const xcb_window_t window = xcb_generate_id(connection_);
  const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  xcb_map_window(connection_, window);
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
  // A round trip, so the focus request has been handled by the time this returns.
  ReplyPointer<xcb_get_input_focus_reply_t> sync{
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
}

std::pair<int, int> XvfbDisplay::pointer() const {
  ReplyPointer<xcb_query_pointer_reply_t> reply{
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)};
  return reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
}

// Moves to root coordinates and reports whether the pointer really is there. A point beyond the
// screen's edge gives false, as the server keeps the pointer on the screen.
bool XvfbDisplay::warpPointer(int x, int y) const {
  xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  // The query comes after the warp on this connection.
  return pointer() == std::pair{x, y};
}

// Depends on the window declaring its own _NET_WM_PID, and finds nothing for a program whose
// window belongs to a process it forked. With several windows, the first one listed is returned.
std::optional<xcb_window_t> XvfbDisplay::clientWindowOf(pid_t pid) const {
  for (auto window : rootCardinals("_NET_CLIENT_LIST")) {
    auto pids = cardinals(window, "_NET_WM_PID");
    if (!pids.empty() && pids[0] == static_cast<std::uint32_t>(pid))
      return window;
  }
  return std::nullopt;
}

// Compares WM_NAME read as STRING; a name stored under another type comes back without its bytes
// and so does not match a title. Of two windows with the same title the first listed wins, so
// titles should be unique.
std::optional<xcb_window_t> XvfbDisplay::clientWindowTitled(const std::string &title) const {
  for (auto window : rootCardinals("_NET_CLIENT_LIST")) {
    ReplyPointer<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024), nullptr)};
    if (!reply || reply->format != 8)
      continue;
    const auto *bytes = static_cast<const char *>(xcb_get_property_value(reply.reply));
    // The property's bytes have no terminating zero, so the length has to come from the reply.
    if (std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.reply))) == title)
      return window;
  }
  return std::nullopt;
}

// Viewable means that the window and all its ancestors are mapped, so a mapped window inside an
// unmapped frame gives false.
bool XvfbDisplay::viewable(xcb_window_t window) const {
  ReplyPointer<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, window), nullptr)};
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// An absent property and one that names no window both mean that nothing is active.
std::optional<xcb_window_t> XvfbDisplay::activeWindow() const {
  auto active = rootCardinals("_NET_ACTIVE_WINDOW");
  if (active.empty() || active[0] == XCB_WINDOW_NONE)
    return std::nullopt;
  return active[0];
}

// TestWindowProcess

core::Expected<std::unique_ptr<TestWindowProcess>, std::string>
TestWindowProcess::start(const XvfbDisplay &display, const std::string &title, TestWindowOptions options) {
  std::unique_ptr<TestWindowProcess> window(new TestWindowProcess());
  // Counts across all displays of this process, so two test windows on one display do not record
  // into the same file.
  static int started = 0;
  window->recordFile_ = display.folder() / ("test-window-" + std::to_string(++started) + ".keys");
  std::ofstream(window->recordFile_).flush();
  std::vector<std::string> arguments{vesk::testing::buildPath("VESK_TEST_WINDOW"),
                                     "--title",
                                     title,
                                     "--record",
                                     window->recordFile_.string(),
                                     "--border",
                                     std::to_string(options.border)};
  if (options.anonymous)
    arguments.insert(arguments.end(), {"--anonymous", "1"});
  auto process = display.spawn(arguments);
  if (!process)
    return core::Unexpected(process.error());
  // Handed over before the wait, so that on a failure below the program is ended along with
  // `window`.
  window->process_ = std::move(*process);
  // An anonymous window says not whose it is: it is known by its name.
  auto client = display.managedWindowOf(window->process_, true,
                                        options.anonymous ? std::optional<std::string>(title) : std::nullopt);
  if (!client)
    return core::Unexpected("the test window was not managed and focused: " + client.error());
  window->window_ = *client;
  return window;
}

// Reads the whole file anew at each call. Pasted text is recorded as it is, so a paste with a line
// break in it takes up two entries.
std::vector<std::string> TestWindowProcess::lines() const {
  std::vector<std::string> lines;
  std::ifstream stream(recordFile_);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// Returns what was last read even when the wait ran out, and possibly more than `count` lines, so
// the caller has to check the size before indexing.
std::vector<std::string> TestWindowProcess::waitForLines(std::size_t count) const {
  std::vector<std::string> seen;
  eventually([&] {
    seen = lines();
    return seen.size() >= count;
  });
  return seen;
}

} // namespace vesk::platform::testing
