#include "automation/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/processes/ProcessList.h"

namespace vesk::automation {

AutomationResult<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return core::Unexpected(systemFailure(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool isExecutableFile(const std::filesystem::path &path) {
  struct stat info {};
  // A NUL would make the system check and run a shorter path than the one named.
  return !path.empty() && path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool isPassableToChild(const std::vector<std::string> &arguments,
                       const std::map<std::string, std::string> &environment) {
  auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  for (const auto &argument : arguments)
    if (hasNul(argument))
      return false;
  for (const auto &[name, value] : environment)
    if (name.empty() || hasNul(name) || name.find('=') != std::string::npos || hasNul(value))
      return false;
  return true;
}

namespace {

// The children launchChild started and reap has not yet reaped, so that
// endAdopted never takes one of them for an orphan it adopted. The lock is
// held across the spawn, so a child is listed before anyone can look.
std::mutex launchedLock;
std::set<pid_t> &launchedChildren() {
  static std::set<pid_t> children;
  return children;
}

// Frees the spawn attributes and file actions on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

} // namespace

AutomationResult<LaunchedChild> launchChild(const ChildLaunch &launch) {
  auto launchError = [](int number) {
    return core::Unexpected(
        AutomationError(AutomationFailure::launchFailed, core::systemErrorText(number), number));
  };
  UniqueFd nullInput;
  int input = launch.standardInput;
  if (input < 0) {
    nullInput.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullInput.valid())
      return launchError(errno);
    input = nullInput.get();
  }

  SpawnSetup setup;
  int status = 0;
  // The three descriptors are close-on-exec here; dup2 gives the child
  // copies without the flag, and closefrom drops anything else a library
  // may have left inheritable.
  status |= posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
  status |= posix_spawn_file_actions_adddup2(&setup.actions, launch.standardOutput, STDOUT_FILENO);
  status |= posix_spawn_file_actions_adddup2(&setup.actions, launch.standardError, STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (launch.passedDescriptor >= 0) {
    status |= posix_spawn_file_actions_adddup2(&setup.actions, launch.passedDescriptor, firstClosed);
    ++firstClosed;
  }
  status |= posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstClosed);
  if (launch.currentDirectory)
    status |= posix_spawn_file_actions_addchdir_np(&setup.actions, launch.currentDirectory->c_str());

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    status |= posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  status |= posix_spawnattr_setsigdefault(&setup.attributes, &all);
  status |= posix_spawnattr_setsigmask(&setup.attributes, &none);
  status |= posix_spawnattr_setflags(&setup.attributes, flags);
  if (status != 0)
    return launchError(ENOMEM);

  std::string program = launch.executable.string();
  std::vector<char *> argv;
  argv.push_back(program.data());
  std::vector<std::string> arguments = launch.arguments;
  for (auto &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto &[name, value] : launch.environment)
    entries.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    std::lock_guard guard(launchedLock);
    int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawned != 0)
      return launchError(spawned);
    launchedChildren().insert(pid);
  }
  // glibc 2.36 declares pidfd_open without C linkage, so the call is made directly.
  UniqueFd exitDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exitDescriptor.valid()) {
    int number = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    return launchError(number);
  }
  // The pidfd from pidfd_open closes on exec already.
  return LaunchedChild{pid, std::move(exitDescriptor)};
}

std::optional<int> endedStatus(int exitDescriptor) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(exitDescriptor), &info,
                      WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  if (result != 0 || info.si_pid == 0)
    return std::nullopt;
  return info.si_status; // the exit code, or the signal for CLD_KILLED and CLD_DUMPED
}

void reap(pid_t pid) {
  // By process id: the pidfd may be non-blocking, and waitid on it would
  // then return EAGAIN instead of waiting.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(launchedLock);
  launchedChildren().erase(pid);
}

void becomeChildSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

namespace {

// What one look at this process's children found.
struct AdoptedLook {
  // It reaped one, whose own children may have come to this process after
  // the look began.
  bool reaped = false;
  // Children whose environment could not be read while they still ran: a
  // process that is ending lets go of its memory, environment included,
  // some time before it can be reaped. Whether it was one to end is known
  // only once it has ended.
  std::vector<pid_t> ending;
};

// One look at this process's children: kills and reaps the marked orphans,
// reaps the ended ones.
AdoptedLook endAdoptedOnce(const std::string &environmentEntry) {
  const pid_t self = ::getpid();
  AdoptedLook look;
  for (const auto &process : platform::listProcesses()) {
    if (process.parent != self || launchedChildren().contains(process.pid))
      continue;
    if (!process.ended) {
      std::ifstream environFile("/proc/" + std::to_string(process.pid) + "/environ");
      std::string environment((std::istreambuf_iterator<char>(environFile)), std::istreambuf_iterator<char>());
      if (environment.empty()) {
        look.ending.push_back(process.pid);
        continue;
      }
      bool marked = false;
      for (std::size_t start = 0; start < environment.size() && !marked;) {
        const auto end = std::min(environment.find('\0', start), environment.size());
        marked = environment.compare(start, end - start, environmentEntry) == 0;
        start = end + 1;
      }
      if (!marked)
        continue;
      ::kill(process.pid, SIGKILL);
    }
    // Ours as its parent, so the id stays reserved until this wait.
    while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    look.reaped = true;
  }
  return look;
}

// Waits, up to `bound`, for one of `children` to end, without reaping it.
void awaitOneEnding(const std::vector<pid_t> &children, std::chrono::milliseconds bound) {
  std::vector<UniqueFd> descriptors;
  std::vector<pollfd> waits;
  for (const pid_t child : children) {
    UniqueFd descriptor(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!descriptor.valid())
      return; // gone already: the next look finds what it left
    waits.push_back(pollfd{descriptor.get(), POLLIN, 0});
    descriptors.push_back(std::move(descriptor));
  }
  while (::poll(waits.data(), waits.size(), static_cast<int>(bound.count())) < 0 && errno == EINTR) {
  }
}

} // namespace

void endAdopted(const std::string &environmentEntry) {
  std::lock_guard guard(launchedLock);
  // A killed or ended orphan's own children come to this process as it
  // ends, perhaps after the look that found it: another look follows each
  // that reaped one, or that found a child still ending. The looks, and the
  // waits for an ending child, are bounded, so that a tree that keeps
  // forking cannot hold the caller; what it leaves waits for the next call.
  constexpr int looks = 64;
  constexpr int endingWaits = 4;
  constexpr std::chrono::milliseconds endingBound{250};
  int waited = 0;
  for (int look = 0; look < looks; ++look) {
    const AdoptedLook found = endAdoptedOnce(environmentEntry);
    if (found.reaped)
      continue;
    if (found.ending.empty() || waited == endingWaits)
      break;
    awaitOneEnding(found.ending, endingBound);
    ++waited;
  }
}

ssize_t writeWithoutSigpipe(int fd, const void *bytes, std::size_t size) {
  // SIGPIPE from a write is sent to the writing thread: blocked here, it
  // stays pending, and is taken back below unless it was pending before.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(fd, bytes, size);
  } while (written < 0 && errno == EINTR);
  int number = errno;
  // A blocking write whose reader goes away while it waits for room
  // returns what it wrote before, with the signal raised all the same.
  sigpending(&pending);
  if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = number;
  return written;
}

void QueueMailbox::post(core::Work task) {
  std::lock_guard lock(mutex_);
  if (queue_)
    queue_->post(std::move(task));
}

void QueueMailbox::close() {
  std::lock_guard lock(mutex_);
  queue_ = nullptr;
}

} // namespace vesk::automation
