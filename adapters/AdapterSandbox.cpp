#include "adapters/AdapterSandbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "automation/ChildProcess.h"
#include "core/JsonCoding.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::adapters {

namespace fs = std::filesystem;

namespace {

// The probe's standard error kept for the reason: bwrap's one-line message.
constexpr std::size_t probeErrorBytes = 1024;
// Status text read per line at most; bwrap's lines are under 100 bytes.
constexpr std::size_t maximumStatusLine = 512;

// Landlock, declared here: the system's headers may predate the scope
// (they lack the ruleset's third field and its constant). The numbers of
// the calls are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
struct LandlockScopedRulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};
constexpr std::uint32_t landlockCreateRulesetVersion = 1U << 0;
constexpr std::uint64_t landlockScopeAbstractUnixSocket = 1U << 0;
// The first version whose rulesets may scope abstract sockets.
constexpr long landlockScopedVersion = 6;

AdapterSocketScope probeSocketScope() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlockCreateRulesetVersion);
  if (version < 0) {
    if (errno == EOPNOTSUPP)
      return {false, "Landlock is disabled in this kernel"};
    return {false, "this kernel has no Landlock"};
  }
  if (version < landlockScopedVersion)
    return {false, "this kernel's Landlock (version " + std::to_string(version) +
                       ") cannot scope abstract sockets; that takes version 6 (Linux 6.12)"};
  return {true, {}};
}

// Confines the calling thread, and every process it starts from now on, to
// the abstract sockets made inside its domain. Nothing else is handled: the
// file system and the network stay as they are.
bool restrictThreadToOwnAbstractSockets() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return false;
  LandlockScopedRulesetAttributes attributes{0, 0, landlockScopeAbstractUnixSocket};
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0)
    return false;
  const long restricted = ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0);
  ::close(static_cast<int>(ruleset));
  return restricted == 0;
}

AdapterSandboxProbe runProbe(const fs::path &program) {
  if (!automation::isExecutableFile(program))
    return {false, program.string() + " is not installed"};
  auto errors = automation::makePipe();
  if (!errors)
    return {false, errors.error().description()};
  automation::ChildLaunch launch;
  launch.executable = program;
  // What every launch asks of it: a user namespace of its own with every
  // capability dropped, the other namespaces, a tmpfs and a bind, under the
  // same Landlock scope.
  launch.arguments = {"--unshare-user", "--cap-drop", "ALL",  "--dev-bind", "/",         "/",
                      "--unshare-pid",  "--die-with-parent",  "--new-session", "--tmpfs", "/tmp",
                      "--ro-bind",      "/dev/null",          "/tmp/probe", "--",        "/usr/bin/env",
                      "-u",             "PWD",                "/bin/true"};
  launch.standardOutput = errors->writeEnd.get();
  launch.standardError = errors->writeEnd.get();
  std::optional<automation::AutomationResult<automation::LaunchedChild>> launched;
  if (!launchInSocketScope([&] { launched = automation::launchChild(launch); }))
    return {false, "the abstract-socket scope could not be applied: " + std::string(std::strerror(errno))};
  errors->writeEnd.reset();
  auto &child = *launched;
  if (!child)
    return {false, child.error().description()};
  std::string text;
  char buffer[256];
  for (;;) {
    ssize_t got = ::read(errors->readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    if (text.size() < probeErrorBytes)
      text.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), probeErrorBytes - text.size()));
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return {true, {}};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return {false, text.empty() ? program.string() + " failed its probe" : text};
}

// Decodes the %-escapes of a D-Bus address value.
std::string unescapedAddressValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const std::string hex(value.substr(i + 1, 2));
      char *end = nullptr;
      long byte = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

fs::path absoluteOf(const fs::path &path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

} // namespace

const AdapterSocketScope &adapterSocketScope() {
  static const AdapterSocketScope scope = probeSocketScope();
  return scope;
}

bool launchInSocketScope(const std::function<void()> &launch) {
  if (!adapterSocketScope().available) {
    launch();
    return true;
  }
  // The scope binds the thread that takes it and what it starts, for good:
  // a thread of its own takes it and ends, leaving the caller's free.
  bool restricted = false;
  int error = 0;
  std::thread confined([&] {
    restricted = restrictThreadToOwnAbstractSockets();
    error = errno;
    if (restricted)
      launch();
  });
  confined.join();
  errno = error;
  return restricted;
}

void noteAbstractSocketsReachable(const std::string &reason) {
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true)) {
    std::cerr << "Adapters can reach abstract sockets, the session bus's among them: " << reason << std::endl;
    observability::ObservabilityLog{observability::ObservabilityDomain::host, abstractSocketsJournalCode}.warning();
  }
}

namespace {

std::mutex probeLock;
std::map<fs::path, AdapterSandboxProbe> probedPrograms;

} // namespace

const AdapterSandboxProbe &probeAdapterSandbox(const fs::path &program) {
  std::lock_guard guard(probeLock);
  auto found = probedPrograms.find(program);
  if (found == probedPrograms.end())
    found = probedPrograms.emplace(program, runProbe(program)).first;
  return found->second;
}

std::optional<AdapterSandboxProbe> probedAdapterSandbox(const fs::path &program) {
  std::unique_lock guard(probeLock, std::try_to_lock);
  if (!guard.owns_lock())
    return std::nullopt;
  auto found = probedPrograms.find(program);
  if (found == probedPrograms.end())
    return std::nullopt;
  return found->second;
}

void noteAdaptersUnconfined(const std::string &reason) {
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true)) {
    std::cerr << "Adapters run unconfined: " << reason << std::endl;
    // Also in the journal, where the Diagnostics page and an exported report
    // show it; the reason, a sentence, stays in the log.
    observability::ObservabilityLog{observability::ObservabilityDomain::host, unconfinedJournalCode}.warning();
  }
}

std::vector<fs::path> sessionBusSockets() {
  std::vector<fs::path> sockets;
  auto add = [&](const fs::path &path) {
    std::error_code error;
    if (path.is_absolute() && fs::exists(path, error) && !fs::is_directory(path, error) &&
        std::find(sockets.begin(), sockets.end(), path) == sockets.end())
      sockets.push_back(path);
  };
  if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Entries split by ';', each "transport:key=value,key=value".
    std::string_view rest(address);
    while (!rest.empty()) {
      const auto end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!entry.starts_with("unix:"))
        continue;
      entry.remove_prefix(5);
      while (!entry.empty()) {
        const auto comma = entry.find(',');
        std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        if (pair.starts_with("path="))
          add(unescapedAddressValue(pair.substr(5)));
      }
    }
  }
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    add(fs::path(runtime) / "bus");
  add(fs::path("/run/user") / std::to_string(::getuid()) / "bus");
  return sockets;
}

std::vector<std::string> adapterSandboxArguments(const AdapterConfinement &confinement, const fs::path &bundle,
                                                 const fs::path &dataDirectory, const fs::path &executable,
                                                 const std::vector<fs::path> &busSockets) {
  std::vector<std::string> arguments = {
      // A user namespace of its own, root's included, with no capability in
      // it: the mounts it inherits are locked, so the covers below cannot be
      // taken off, and nothing of root's authority crosses.
      "--unshare-user", "--cap-drop", "ALL",
      // The user's view, devices included, as it is.
      "--dev-bind", "/", "/",
      // Its own PID namespace: what it leaves behind ends with it.
      "--unshare-pid",
      // A /proc of that namespace alone: the user's /proc would give every
      // folder back through another process's "root" or "cwd" link.
      "--proc", "/proc",
      // bwrap's outer process killed ends the sandbox.
      "--die-with-parent",
      // The adapter leads a process group of its own, for stop's SIGTERM;
      // no terminal of the host's to push input into either.
      "--new-session",
      "--json-status-fd", "3"};
  std::vector<fs::path> hidden;
  for (const auto &folder : confinement.hiddenFolders)
    hidden.push_back(absoluteOf(folder));
  // Outermost first: a folder inside another is hidden again on the tmpfs
  // over its parent, where bwrap makes its mount point.
  std::sort(hidden.begin(), hidden.end(),
            [](const fs::path &a, const fs::path &b) { return a.native().size() < b.native().size(); });
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  for (const auto &folder : hidden)
    arguments.insert(arguments.end(), {"--tmpfs", folder.string()});
  // Sources are read from the view before the mounts above.
  const fs::path bundleFolder = absoluteOf(bundle);
  const fs::path dataFolder = absoluteOf(dataDirectory);
  arguments.insert(arguments.end(), {"--ro-bind", bundleFolder.string(), bundleFolder.string()});
  arguments.insert(arguments.end(), {"--bind", dataFolder.string(), dataFolder.string()});
  for (const auto &socket : busSockets)
    arguments.insert(arguments.end(), {"--ro-bind", "/dev/null", socket.string()});
  // bwrap sets PWD after every option of its own; env takes it out and
  // becomes the adapter in place, so its process id stays the one bwrap's
  // status names.
  arguments.insert(arguments.end(),
                   {"--chdir", bundleFolder.string(), "--", "/usr/bin/env", "-u", "PWD", executable.string()});
  return arguments;
}

AdapterSandboxStatus parseAdapterSandboxStatus(std::string_view text) {
  AdapterSandboxStatus status;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.size() > maximumStatusLine)
      continue;
    // A line is a small flat object; a handful of values is all it holds.
    auto parsed = json::parse(line, 16);
    if (!parsed || !parsed->is_object())
      continue;
    auto number = [&](const char *key) -> std::optional<std::int64_t> {
      auto found = parsed->find(key);
      if (found == parsed->end() || !found->is_number_integer())
        return std::nullopt;
      return found->get<std::int64_t>();
    };
    if (auto pid = number("child-pid"); pid && *pid > 0 && *pid <= INT32_MAX)
      status.initPid = static_cast<pid_t>(*pid);
    if (auto code = number("exit-code"); code && *code >= 0 && *code <= 255)
      status.exitCode = static_cast<int>(*code);
  }
  return status;
}

int sandboxedAdapterStatus(const AdapterSandboxStatus &status, int sandboxStatus) {
  if (!status.exitCode)
    return sandboxStatus;
  const int code = *status.exitCode;
  return code > 128 && code < 128 + NSIG ? code - 128 : code;
}

AdapterSandboxLaunch::AdapterSandboxLaunch(platform::UniqueFd statusReader) : reader_(std::move(statusReader)) {
  // Read without waiting: bwrap may not have written yet.
  if (int flags = ::fcntl(reader_.get(), F_GETFL); flags >= 0)
    ::fcntl(reader_.get(), F_SETFL, flags | O_NONBLOCK);
}

AdapterSandboxStatus AdapterSandboxLaunch::readStatus() {
  char buffer[512];
  while (reader_.valid() && text_.size() < maximumStatusBytes) {
    ssize_t got = ::read(reader_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    text_.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), maximumStatusBytes - text_.size()));
  }
  return parseAdapterSandboxStatus(text_);
}

void AdapterSandboxLaunch::terminate() {
  std::lock_guard guard(lock_);
  auto status = readStatus();
  if (!status.initPid || status.exitCode)
    return;
  if (auto adapter = sandboxedAdapterProcess(*status.initPid)) {
    // Its group, as its own is with an unconfined adapter; and the adapter
    // itself, should it have left that group.
    ::kill(-*adapter, SIGTERM);
    ::kill(*adapter, SIGTERM);
  }
}

bool AdapterSandboxLaunch::adapterClosedInput() {
  std::lock_guard guard(lock_);
  if (!adapter_) {
    auto status = readStatus();
    if (!status.initPid || status.exitCode)
      return false;
    adapter_ = sandboxedAdapterProcess(*status.initPid);
    if (!adapter_)
      return false;
  }
  const std::string folder = "/proc/" + std::to_string(*adapter_) + "/fd";
  if (::access(folder.c_str(), F_OK) != 0)
    return false; // gone: its end is reported on its own road
  char target[256];
  const std::string input = folder + "/0";
  return ::readlink(input.c_str(), target, sizeof target) < 0 && errno == ENOENT;
}

int AdapterSandboxLaunch::finalStatus(int sandboxStatus) {
  std::lock_guard guard(lock_);
  auto status = readStatus();
  reader_.reset();
  return sandboxedAdapterStatus(status, sandboxStatus);
}

std::optional<pid_t> sandboxedAdapterProcess(pid_t init) {
  // The adapter is the init's child whose PID in the namespace is 2: the
  // init's first child. Orphans the init adopted later have larger ones.
  std::error_code error;
  const std::string parent = std::to_string(init);
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream file(entry.path() / "status");
    std::string line;
    bool childOfInit = false;
    bool second = false;
    while (std::getline(file, line)) {
      if (line.starts_with("PPid:")) {
        std::istringstream in(line.substr(5));
        std::string value;
        in >> value;
        childOfInit = value == parent;
      } else if (line.starts_with("NSpid:")) {
        std::istringstream in(line.substr(6));
        std::string value;
        std::string last;
        while (in >> value)
          last = value;
        second = last == "2";
      }
    }
    if (childOfInit && second)
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

} // namespace vesk::adapters
