/*
 * Runs a PulseAudio daemon as a child process in a temporary folder and drives it with
 * command-line clients that get the same environment. Preparing checks for the programs and
 * publishes the socket's address; starting, and starting again, go through one routine, so the
 * folder and address stay while the process changes. Volume, mute and speech all go through one
 * helper that spawns a client, drains its output and reaps it, and they take failure from its exit
 * status.
 */
#include "platform/testing/PulseAudioServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include "platform/testing/FixtureChild.h"

namespace vesk::platform::testing {

namespace {

using namespace std::chrono_literals;

// The server's and its clients' environment: the fixture's own runtime and
// home folders, and buses that do not exist, so that nothing reaches the
// machine's own sound server, session bus or display.
std::vector<std::string> soundEnvironment(const std::filesystem::path &folder) {
  std::vector<std::string> variables;
  // The trailing "=" makes each entry match a whole name, so "HOME=" leaves HOMEPAGE alone. All
  // but DISPLAY are given a new value below, and dropping the inherited ones first avoids two
  // entries for one name.
  constexpr std::string_view replaced[] = {"HOME=",         "XDG_RUNTIME_DIR=",          "XDG_CONFIG_HOME=",
                                           "PULSE_SERVER=", "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=",
                                           "DISPLAY=",      "PULSE_RUNTIME_PATH=",       "PULSE_STATE_PATH="};
  for (char **entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (std::none_of(std::begin(replaced), std::end(replaced),
                     [&](std::string_view name) { return text.starts_with(name); }))
      variables.emplace_back(text);
  }
  variables.push_back("HOME=" + (folder / "home").string());
  variables.push_back("XDG_CONFIG_HOME=" + (folder / "home" / "config").string());
  variables.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
  variables.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime" / "pulse").string());
  variables.push_back("PULSE_STATE_PATH=" + (folder / "state").string());
  variables.push_back("PULSE_SERVER=unix:" + (folder / "native").string());
  variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string());
  variables.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string());
  return variables;
}

std::string soundLog(const std::filesystem::path &file) {
  std::ifstream stream(file);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

} // namespace

core::Expected<std::unique_ptr<PulseAudioServer>, SoundServerStartFailure> PulseAudioServer::prepare() {
  // The first missing program ends the check and goes into missingProgram, which makes the skip
  // macro skip the test instead of failing it.
  for (std::string program : {"pulseaudio", "pactl", "paplay", "espeak-ng"})
    if (!programOnPath(program))
      return core::Unexpected(SoundServerStartFailure{program, program + " is not installed"});
  std::unique_ptr<PulseAudioServer> server(new PulseAudioServer());
  server->pulseServer_.emplace("PULSE_SERVER", server->address());
  return server;
}

core::Expected<std::unique_ptr<PulseAudioServer>, SoundServerStartFailure> PulseAudioServer::start() {
  auto server = prepare();
  if (!server)
    return server;
  // On failure the fixture goes with this return, so the error itself has to carry the server's
  // log.
  if (auto started = (*server)->startServer(); !started)
    return core::Unexpected(started.error());
  return server;
}

core::Expected<void, SoundServerStartFailure> PulseAudioServer::startServer() {
  // Leaves missingProgram empty: a failure from here on fails the test, since prepare has already
  // found the programs.
  auto failure = [](std::string message) {
    return core::Unexpected(SoundServerStartFailure{{}, std::move(message)});
  };
  // Existing folders are accepted, so a restart can pass through here again.
  for (auto sub : {"home/config", "runtime/pulse", "state"})
    std::filesystem::create_directories(folder_.path() / sub);
  // Sets mode 0700, which the XDG specification asks of a runtime folder.
  std::filesystem::permissions(folder_.path() / "runtime", std::filesystem::perms::owner_all);
  const std::string socket = (folder_.path() / "native").string();
  // A null sink offers what is played into it as a source of its own name plus ".monitor", here
  // "speakers.monitor". The microphone remaps that source, so the sink's module has to be loaded
  // before it.
  const std::string monitor = std::string(sinkName) + ".monitor";
  const auto log = folder_.path() / "pulseaudio.log";
  // -n: none of the machine's default modules (no hardware, no bus, no
  // autospawn), only these. The socket lies in the fixture's own folder,
  // so anonymous clients are this test's alone.
  auto started = spawnChild(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
       "--disallow-exit", "-L", "module-null-sink sink_name=" + std::string(sinkName),
       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
       "-L",
       "module-remap-source master=" + monitor + " source_name=" + microphoneName +
           " source_properties=\"device.description='" + microphoneDescription + "'\"",
       "-L",
       "module-null-source source_name=" + std::string(quietSourceName) + " description='" + quietSourceDescription +
           "'"},
      soundEnvironment(folder_.path()), log);
  if (!started)
    return failure(started.error());
  // Taken over before the wait, so that the early returns below leave the process to the
  // destructor.
  server_ = FixtureProcess(*started, log);
  // The wait also ends when the process has exited, so a server that gives up does not use up the
  // whole timeout. The second running() tells that exit from an answer.
  if (!eventually([&] { return !server_.running() || run({"pactl", "info"}).status == 0; }) || !server_.running())
    return failure("pulseaudio did not start: " + soundLog(log));
  for (auto command : {std::vector<std::string>{"pactl", "set-default-sink", sinkName},
                       std::vector<std::string>{"pactl", "set-default-source", microphoneName}})
    if (auto output = run(command); output.status != 0)
      return failure(command[1] + " failed: " + soundLog(log));
  return {};
}

// Leaves the environment variable as prepare set it: the address depends on the folder alone.
core::Expected<void, SoundServerStartFailure> PulseAudioServer::startAgain() {
  // Reaps a killed server; the new one replaces the socket it left.
  server_.end();
  return startServer();
}

PulseAudioServer::~PulseAudioServer() {
  // The variable goes while the server still runs, so it does not name a dead socket. folder_ is
  // declared first and therefore destroyed last, after the server that writes into it.
  pulseServer_.reset();
  server_.end();
}

std::string PulseAudioServer::address() const { return "unix:" + (folder_.path() / "native").string(); }

// Status stays -1 when the pipe or the child could not be made, and is -1 too when a signal ended
// the child, in which case text holds what it wrote before.
PulseAudioServer::Output PulseAudioServer::run(const std::vector<std::string> &arguments) const {
  Output output;
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray copy of the
  // write end would hold back the end of file that the loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return output;
  auto child = spawnChild(arguments, soundEnvironment(folder_.path()), folder_.path() / "clients.log", fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return output;
  }
  char buffer[4096];
  // Reads to the end before waiting: a child blocked on a full pipe would not exit.
  for (;;) {
    const auto count = ::read(fds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    output.text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::optional<std::uint32_t> PulseAudioServer::sinkVolume() const {
  auto output = run({"pactl", "get-sink-volume", sinkName});
  if (output.status != 0)
    return std::nullopt;
  // "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: ..."
  std::optional<std::uint32_t> loudest;
  std::istringstream words(output.text);
  std::string word;
  std::string previous;
  // The raw volume is the all-digit word before a slash. In "65536 / 100% / 0.00 dB" the first
  // slash follows 65536, which counts; the second follows "100%", which the percent sign rules
  // out. Channels at 65536 and 32768 give 65536, and no match gives nullopt.
  while (words >> word) {
    if (word == "/" && !previous.empty() && std::all_of(previous.begin(), previous.end(), ::isdigit)) {
      const auto value = static_cast<std::uint32_t>(std::stoul(previous));
      loudest = std::max(loudest.value_or(0), value);
    }
    previous = word;
  }
  return loudest;
}

std::optional<bool> PulseAudioServer::sinkMuted() const {
  auto output = run({"pactl", "get-sink-mute", sinkName});
  if (output.status != 0)
    return std::nullopt;
  if (output.text.find("yes") != std::string::npos)
    return true;
  if (output.text.find("no") != std::string::npos)
    return false;
  return std::nullopt;
}

// Each call overwrites the same speech.wav, so calls on one fixture must not overlap.
bool PulseAudioServer::speak(const std::string &text) const {
  const auto file = folder_.path() / "speech.wav";
  if (run({"espeak-ng", "-w", file.string(), text}).status != 0)
    return false;
  return run({"paplay", "--device=" + std::string(sinkName), file.string()}).status == 0;
}

} // namespace vesk::platform::testing
