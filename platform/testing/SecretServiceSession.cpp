#include "platform/testing/SecretServiceSession.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vesk::platform::testing {

namespace {

using namespace std::chrono_literals;

// The keyring's password; the login keyring is made with it on first start.
constexpr const char *keyringPassword = "private-session-password";

// A session bus on a socket of the fixture's own that activates nothing:
// without a servicedir, no prompter, keyring or portal of the machine's is
// started on it.
std::string busConfiguration(const std::filesystem::path &socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

struct Spawned {
  pid_t pid = -1;
  int output = -1; // read end of its standard output, when asked for
};

// Starts `arguments` (found on $PATH) with `environment` added to ours, its
// standard input fed `input` and closed, its standard output to a pipe when
// `captureOutput` (else to the log), its standard error to the log. It dies
// with the thread that started it.
core::Expected<Spawned, std::string> spawn(const std::vector<std::string> &arguments,
                                           const std::vector<std::string> &environment,
                                           const std::filesystem::path &log, const std::string &input,
                                           bool captureOutput) {
  int inputPipe[2];
  int outputPipe[2] = {-1, -1};
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || (captureOutput && ::pipe2(outputPipe, O_CLOEXEC) != 0))
    return core::Unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> variables;
  for (char **variable = environ; *variable; ++variable)
    variables.emplace_back(*variable);
  for (const auto &assignment : environment) {
    auto name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(variables, [&name](const std::string &variable) { return variable.starts_with(name); });
    variables.push_back(assignment);
  }
  std::vector<char *> argv;
  for (const auto &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(inputPipe[0], 0);
    ::dup2(captureOutput ? outputPipe[1] : logFd, 1);
    ::dup2(logFd, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inputPipe[0]);
  if (logFd >= 0)
    ::close(logFd);
  if (captureOutput)
    ::close(outputPipe[1]);
  if (pid > 0 && !input.empty())
    (void)::write(inputPipe[1], input.data(), input.size());
  ::close(inputPipe[1]);
  if (pid < 0) {
    if (captureOutput)
      ::close(outputPipe[0]);
    return core::Unexpected("cannot start " + arguments[0] + ": " + std::strerror(errno));
  }
  return Spawned{pid, outputPipe[0]};
}

} // namespace

core::Expected<std::unique_ptr<SecretServiceSession>, XvfbStartFailure> SecretServiceSession::start() {
  for (std::string program : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"})
    if (!programOnPath(program))
      return core::Unexpected(XvfbStartFailure{program, program + " is not installed"});
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession());
  if (auto started = session->startAll(); !started)
    return core::Unexpected(started.error());
  return session;
}

SecretServiceSession::~SecretServiceSession() {
  keyring_.end();
  bus_.end();
}

std::vector<std::string> SecretServiceSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "HOME=" + home_.string(),
          "XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_DATA_HOME=" + (home_ / ".local" / "share").string(),
          "XDG_CONFIG_HOME=" + (home_ / ".config").string(), "XDG_CACHE_HOME=" + (home_ / ".cache").string()};
}

SecretServiceSession::Output SecretServiceSession::run(const std::vector<std::string> &arguments) const {
  auto spawned = spawn(arguments, environment(), folder_.path() / "run.log", "", true);
  if (!spawned)
    return {-1, spawned.error()};
  Output output;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(spawned->output, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
    if (count > 0)
      output.text.append(buffer, static_cast<std::size_t>(count));
  ::close(spawned->output);
  int status = 0;
  ::waitpid(spawned->pid, &status, 0);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

core::Expected<void, XvfbStartFailure> SecretServiceSession::startAll() {
  home_ = folder_.path() / "home";
  runtime_ = folder_.path() / "runtime";
  std::error_code error;
  std::filesystem::create_directories(home_, error);
  std::filesystem::create_directories(runtime_, error);
  std::filesystem::create_directories(scratch(), error);
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, error);
  const auto socket = runtime_ / "bus";
  const auto configuration = folder_.path() / "session.conf";
  std::ofstream(configuration) << busConfiguration(socket);
  busAddress_ = "unix:path=" + socket.string();

  auto bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + configuration.string()}, {},
                   folder_.path() / "dbus.log", "", false);
  if (!bus)
    return core::Unexpected(XvfbStartFailure{"", bus.error()});
  bus_ = FixtureProcess(bus->pid, folder_.path() / "dbus.log");
  if (!eventually([&socket] { return std::filesystem::exists(socket); }, 30s))
    return core::Unexpected(XvfbStartFailure{"", "dbus-daemon did not start: " + bus_.log()});

  auto keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment(),
                       folder_.path() / "keyring.log", keyringPassword, false);
  if (!keyring)
    return core::Unexpected(XvfbStartFailure{"", keyring.error()});
  keyring_ = FixtureProcess(keyring->pid, folder_.path() / "keyring.log");
  const std::vector<std::string> owned = {"dbus-send",
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.freedesktop.secrets"};
  if (!eventually([&] { return run(owned).text.find("boolean true") != std::string::npos; }, 30s))
    return core::Unexpected(XvfbStartFailure{"", "gnome-keyring-daemon did not take the bus: " + keyring_.log()});
  return {};
}

} // namespace vesk::platform::testing
