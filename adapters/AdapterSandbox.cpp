#include "adapters/AdapterSandbox.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "automation/ChildProcess.h"
#include "core/JsonCoding.h"
#include "core/Threads.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::adapters {

namespace fs = std::filesystem;

namespace {

// The probe's standard error kept for the reason: bwrap's one-line message.
constexpr std::size_t probeErrorBytes = 1024;
// bwrap running /bin/true takes milliseconds; a probe still running after
// this is stuck, and is ended.
constexpr auto probeTimeLimit = std::chrono::seconds(5);
// The first run and three more, for a probe ended by a signal or a
// shortage, each after a pause that lets a passing shortage pass (a
// process ending, memory given back).
constexpr int maximumProbeRuns = 4;
constexpr auto probeRunPause = std::chrono::milliseconds(200);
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

// How one run of the probe ended.
struct ProbeRun {
  enum class End { exited, signalled, unknown } end = End::unknown;
  int status = 0;     // the exit code
  std::string text;   // its standard error, the beginning
  std::string detail; // why it ended so, for people, when it did not exit
  // Not launched for a shortage of the host's own (its launcher thread
  // refused): as passing as bwrap's.
  bool short_ = false;
};

// The first line of what bwrap said, without its line end.
std::string firstLine(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos)
    text.erase(end);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

ProbeRun runProbeOnce(const fs::path &program) {
  ProbeRun run;
  auto errors = automation::makePipe();
  if (!errors) {
    run.detail = errors.error().description();
    return run;
  }
  automation::ChildLaunch launch;
  launch.executable = program;
  // What every launch asks of it: a user namespace of its own with every
  // capability dropped, the other namespaces, a tmpfs and a bind, under the
  // same Landlock scope, from the same thread.
  launch.arguments = {"--unshare-user", "--cap-drop", "ALL",  "--dev-bind", "/",         "/",
                      "--unshare-pid",  "--die-with-parent",  "--new-session", "--tmpfs", "/tmp",
                      "--ro-bind",      "/dev/null",          "/tmp/probe", "--",        "/usr/bin/env",
                      "-u",             "PWD",                "/bin/true"};
  launch.standardOutput = errors->writeEnd.get();
  launch.standardError = errors->writeEnd.get();
  std::optional<automation::AutomationResult<automation::LaunchedChild>> launched;
  if (auto ran = launchInSocketScope([&] { launched = automation::launchChild(launch); }); !ran) {
    run.detail = ran.error().reason;
    run.short_ = ran.error().passing;
    return run;
  }
  errors->writeEnd.reset();
  if (!*launched) {
    run.detail = launched->error().description();
    return run;
  }
  auto &child = **launched;
  if (int flags = ::fcntl(errors->readEnd.get(), F_GETFL); flags >= 0)
    ::fcntl(errors->readEnd.get(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + probeTimeLimit;
  bool reading = true;
  bool ended = false;
  char buffer[256];
  auto readAvailable = [&] {
    for (;;) {
      ssize_t got = ::read(errors->readEnd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got == 0)
        reading = false;
      if (got <= 0)
        return;
      if (run.text.size() < probeErrorBytes)
        run.text.append(buffer,
                        std::min<std::size_t>(static_cast<std::size_t>(got), probeErrorBytes - run.text.size()));
    }
  };
  // Until it has ended and said all it will, within the bound: a probe
  // that does neither is ended here.
  while (!ended || reading) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd watched[2] = {{child.exitDescriptor.get(), POLLIN, 0}, {errors->readEnd.get(), POLLIN, 0}};
    const int ready = ::poll(watched, reading ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      break;
    if (reading && watched[1].revents != 0)
      readAvailable();
    if (watched[0].revents != 0) {
      ended = true;
      // What it wrote before it ended is in the pipe now; a descendant that
      // still holds the pipe open is not waited for.
      readAvailable();
      reading = false;
    }
  }
  siginfo_t info{};
  if (ended && ::waitid(P_PIDFD, static_cast<id_t>(child.exitDescriptor.get()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
    run.end = info.si_code == CLD_EXITED ? ProbeRun::End::exited : ProbeRun::End::signalled;
    run.status = info.si_status;
    if (run.end == ProbeRun::End::signalled)
      run.detail = "ended by signal " + std::to_string(info.si_status);
  } else {
    ::kill(child.pid, SIGKILL);
    run.end = ProbeRun::End::signalled;
    run.detail = "did not end within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(probeTimeLimit).count()) + " s";
  }
  automation::reap(child.pid);
  return run;
}

// The system's count of user namespaces a user may make; none where it
// cannot be read.
std::optional<long> maximumUserNamespaces() {
  std::ifstream file("/proc/sys/user/max_user_namespaces");
  long count = 0;
  if (file >> count)
    return count;
  return std::nullopt;
}

AdapterSandboxProbe runProbe(const fs::path &program) {
  std::error_code error;
  if (!fs::exists(program, error))
    return {false, program.string() + " is not installed"};
  if (!automation::isExecutableFile(program))
    return {false, program.string() + " is not executable"};
  // Confinement is turned off only on bwrap's own word for a lasting
  // refusal. A probe that a signal ended (killed under load, or by
  // someone) or a shortage failed is run again after a pause; one that
  // never ends normally leaves adapters confined, where they then fail to
  // start with the launch's error rather than run with the host's keys in
  // reach.
  ProbeRun run;
  std::string said;
  for (int attempt = 0; attempt < maximumProbeRuns; ++attempt) {
    if (attempt > 0)
      std::this_thread::sleep_for(probeRunPause);
    run = runProbeOnce(program);
    said = firstLine(run.text);
    const bool shortage =
        run.short_ || (run.end == ProbeRun::End::exited && run.status != 0 && !said.empty() &&
                       adapterSandboxRefusalOf(said, maximumUserNamespaces()) == AdapterSandboxRefusal::passing);
    if (run.end == ProbeRun::End::exited && !shortage)
      break;
    if (shortage && attempt + 1 == maximumProbeRuns)
      return {true,
              program.string() + " could not make the sandbox for now (" + (said.empty() ? run.detail : said) +
                  "); adapters stay confined, and the next launch tries again",
              true};
  }
  if (run.end == ProbeRun::End::exited && run.status != 0) {
    if (said.empty())
      return {true, program.string() + " failed its probe without a word (exit status " +
                        std::to_string(run.status) + "); adapters stay confined"};
    if (adapterSandboxRefusalOf(said, maximumUserNamespaces()) == AdapterSandboxRefusal::lasting)
      return {false, said};
    return {true, program.string() + " failed its probe (" + said + "); adapters stay confined"};
  }
  if (run.end == ProbeRun::End::exited)
    return {true, {}};
  return {true, program.string() + "'s probe " + (run.detail.empty() ? std::string("failed") : run.detail) +
                    "; adapters stay confined"};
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

namespace {

// The one thread every sandbox and the probe are started from. bwrap's
// --die-with-parent asks the kernel for SIGKILL when the *thread* that
// forked it ends, not the process: a thread made for one launch and ended
// after it killed sandboxes that had got that far, and under load a probe
// too, which once ran every adapter unconfined. This thread ends only with
// the host. It takes the abstract-socket scope once, where there is one,
// so that everything it starts is in it; the other threads stay free.
class SandboxLauncher {
public:
  // The launcher, its thread started on first use; the system's refusal of
  // that thread while it is refused (each use asks again: a shortage
  // passes).
  static core::Expected<SandboxLauncher *, core::ThreadRefused> shared() {
    static std::mutex making;
    // Never destroyed: the thread waits on it until the process ends.
    static SandboxLauncher *launcher = nullptr;
    std::lock_guard guard(making);
    if (!launcher) {
      auto made = std::unique_ptr<SandboxLauncher>(new SandboxLauncher);
      auto thread = core::makeThread([raw = made.get()] { raw->loop(); });
      if (!thread)
        return core::Unexpected(thread.error());
      made->thread_ = thread->get_id();
      thread->detach();
      launcher = made.release();
    }
    return launcher;
  }

  core::Expected<void, SandboxLauncherRefusal> run(const std::function<void()> &launch) {
    if (std::this_thread::get_id() == thread_)
      return runHere(launch);
    std::unique_lock guard(lock_);
    Job job;
    job.launch = &launch;
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(guard, [&] { return job.finished; });
    if (job.failure)
      std::rethrow_exception(job.failure);
    return job.outcome;
  }

private:
  struct Job {
    const std::function<void()> *launch = nullptr;
    bool finished = false;
    core::Expected<void, SandboxLauncherRefusal> outcome = {};
    std::exception_ptr failure;
  };

  SandboxLauncher() = default;

  void loop() {
    // No signal meant for the host is taken here.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock guard(lock_);
    // Taken before the first job (which waits on this lock to be queued)
    // and kept: every child started here inherits it.
    if (adapterSocketScope().available) {
      scoped_ = restrictThreadToOwnAbstractSockets();
      scopeError_ = scoped_ ? 0 : errno;
    }
    for (;;) {
      wake_.wait(guard, [&] { return !jobs_.empty(); });
      Job *job = jobs_.front();
      jobs_.pop_front();
      guard.unlock();
      try {
        job->outcome = runHere(*job->launch);
      } catch (...) {
        job->failure = std::current_exception();
      }
      guard.lock();
      job->finished = true;
      done_.notify_all();
    }
  }

  core::Expected<void, SandboxLauncherRefusal> runHere(const std::function<void()> &launch) {
    if (adapterSocketScope().available && !scoped_)
      return core::Unexpected(SandboxLauncherRefusal{
          "the abstract-socket scope could not be applied: " + std::string(std::strerror(scopeError_)), false});
    launch();
    return {};
  }

  std::thread::id thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job *> jobs_;
  // The launcher thread's own, set before it takes its first job.
  bool scoped_ = false;
  int scopeError_ = 0;
};

} // namespace

core::Expected<void, SandboxLauncherRefusal> launchInSocketScope(const std::function<void()> &launch) {
  auto launcher = SandboxLauncher::shared();
  if (!launcher)
    return core::Unexpected(SandboxLauncherRefusal{launcher.error().message(), true});
  return (*launcher)->run(launch);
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

AdapterSandboxRefusal adapterSandboxRefusalOf(std::string_view said, std::optional<long> maximumUserNamespaces) {
  auto says = [&](std::string_view words) { return said.find(words) != std::string_view::npos; };
  // No room for a namespace: the count of them used up, or a limit of 0,
  // which is user namespaces turned off.
  if (says("No space left on device") || says("ENOSPC"))
    return maximumUserNamespaces == 0L ? AdapterSandboxRefusal::lasting : AdapterSandboxRefusal::passing;
  if (says("Resource temporarily unavailable") || says("Cannot allocate memory"))
    return AdapterSandboxRefusal::passing;
  if (says("Permission denied") || says("Operation not permitted") || says("No permissions to create") ||
      says("does not support user namespaces"))
    return AdapterSandboxRefusal::lasting;
  return AdapterSandboxRefusal::unknown;
}

AdapterSandboxProbe probeAdapterSandbox(const fs::path &program) {
  std::lock_guard guard(probeLock);
  auto found = probedPrograms.find(program);
  if (found != probedPrograms.end() && !found->second.passing)
    return found->second;
  // A shortage's answer is kept for the window, never reused: the next
  // launch probes again.
  auto probe = runProbe(program);
  probedPrograms.insert_or_assign(program, probe);
  return probe;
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

void noteAdaptersUnconfined(const fs::path &program, const std::string &reason) {
  static std::mutex lock;
  static std::set<fs::path> noted;
  {
    std::lock_guard guard(lock);
    if (!noted.insert(program).second)
      return;
  }
  std::cerr << "Adapters run unconfined: " << reason << std::endl;
  // Also in the journal, where the Diagnostics page and an exported report
  // show it; the reason, a sentence, stays in the log.
  observability::ObservabilityLog{observability::ObservabilityDomain::host, unconfinedJournalCode}.warning();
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
  // bwrap sets PWD after every option of its own; env takes it out. env
  // reads every operand with "=" before its command as an assignment, and
  // an executable's path may hold one ("bin/run=1"), so env's command is
  // nice, which changes nothing at an adjustment of 0, sets no variable,
  // reads no operand as anything but its command, and becomes the adapter.
  // Each becomes the next in place, so the adapter's process id stays the
  // one bwrap's status names.
  arguments.insert(arguments.end(), {"--chdir", bundleFolder.string(), "--", "/usr/bin/env", "-u", "PWD",
                                     "/usr/bin/nice", "-n", "0", "--", executable.string()});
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
