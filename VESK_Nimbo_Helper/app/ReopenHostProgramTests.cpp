// The reopen socket of the real host program under peers that never speak
// and a lock that another process holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using testing::ProgramProcess;

// The program as the other end-to-end tests run it, its session's runtime
// folder in its home; with `descriptors`, under that many open files at
// most (prlimit execs the program, so the process is the host's).
std::unique_ptr<ProgramProcess> startHost(const std::filesystem::path &home, std::vector<std::string> environment = {},
                                          std::optional<int> descriptors = std::nullopt) {
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  std::vector<std::string> arguments;
  if (descriptors)
    arguments = {"/usr/bin/prlimit", "--nofile=" + std::to_string(*descriptors), "--"};
  for (const char *argument : {vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise"})
    arguments.emplace_back(argument);
  return std::make_unique<ProgramProcess>(std::move(arguments), home, environment);
}

// The reopen socket in the runtime folder, or the lock file beside it.
std::filesystem::path runtimeEntry(const std::filesystem::path &home, bool lock) {
  for (const auto &entry : std::filesystem::directory_iterator(home / "runtime"))
    if (lock ? entry.path().string().ends_with(".lock") : entry.is_socket())
      return entry.path();
  return {};
}

// Whether the process ends within `bound`, waited for on its pidfd.
bool endsWithin(pid_t pid, std::chrono::milliseconds bound) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    return errno == ESRCH;
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready == 1;
}

int connectTo(const std::filesystem::path &socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// More silent peers than the host has descriptors, with the window's
// toolkit running (offscreen): the host holds a few of them at a time, so
// its toolkit can still make what it needs (GLib aborted the process when
// its pipes failed), and a stop ends it cleanly.
TEST(ReopenHostProgram, SilentPeersBeyondTheDescriptorLimitLeaveTheHostRunningAndStoppable) {
  constexpr int hostDescriptors = 1024;
  constexpr int peers = 1100;
  if (!std::filesystem::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "needs prlimit (util-linux)";
  // The test holds every peer open itself.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < static_cast<rlim_t>(peers + 200))
    GTEST_SKIP() << "the descriptor limit is below " << peers + 200;
  const rlimit saved = limit;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  vesk::testing::TemporaryDirectory home;
  auto host = startHost(home.path(), {"QT_QPA_PLATFORM=offscreen"}, hostDescriptors);
  ASSERT_FALSE(host->waitForLine("Listening on port ").empty());
  const auto socket = runtimeEntry(home.path(), false);
  ASSERT_FALSE(socket.empty());
  std::vector<int> silent;
  for (int index = 0; index < peers; ++index) {
    int fd = connectTo(socket);
    if (fd < 0)
      break;
    silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), static_cast<std::size_t>(peers)) << "the backlog took every peer";

  const pid_t pid = host->pid();
  EXPECT_FALSE(endsWithin(pid, std::chrono::milliseconds(500))) << "the host ended by itself";
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(30))) << "the host did not end on SIGTERM";
  const int status = host->stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(host->lines.waitFor([](const std::vector<std::string> &lines) {
    return std::find(lines.begin(), lines.end(), "Stopped.") != lines.end();
  }));
  for (int fd : silent)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A process that holds the starts' lock makes a start fail, saying so, once
// its wait is over, instead of waiting in silence.
TEST(ReopenHostProgram, AStartFailsWithAClearMessageWhileAnotherProcessHoldsTheLock) {
  vesk::testing::TemporaryDirectory home;
  {
    // A host that ran and ended leaves the lock file beside the socket's name.
    auto first = startHost(home.path());
    ASSERT_FALSE(first->waitForLine("Listening on port ").empty());
    first->stop(SIGTERM);
  }
  const auto lockPath = runtimeEntry(home.path(), true);
  ASSERT_FALSE(lockPath.empty());
  int holder = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto second = startHost(home.path());
  EXPECT_TRUE(endsWithin(second->pid(), std::chrono::seconds(60))) << "the start waited on";
  ::kill(second->pid(), SIGKILL);
  EXPECT_EQ(second->waitForExit(), 1);
  EXPECT_EQ(second->waitForErrorLine("Another process holds the lock of the reopen socket: "),
            lockPath.string() + ": held for more than 5000 ms");
  EXPECT_TRUE(second->lines.values().empty() ||
              std::none_of(second->lines.values().begin(), second->lines.values().end(),
                           [](const std::string &line) { return line.starts_with("Listening on port "); }))
      << "no host ran";
  ::close(holder);
}

} // namespace
} // namespace vesk::host
