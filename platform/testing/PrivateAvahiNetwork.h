#pragma once

// A network of the test's own for DNS-SD, which needs a responder and must
// not touch the machine's network: the test runs again in a private network
// and mount namespace, where a veth pair (vesk0 at 192.0.2.1, vesk1 at
// 192.0.2.2) carries the multicast, /run/dbus and /run/avahi-daemon are
// private, and the daemons it starts die with it.
//
//   if (!std::getenv(insideVariable)) {
//     if (auto refused = privateNetworkRefused({"unshare", "ip", "dbus-daemon", "avahi-daemon"}))
//       GTEST_SKIP() << "SKIPPED: " << *refused;
//     auto inside = runAgainInPrivateNetwork(insideVariable, "Suite.Test");
//     ...   // its status and output are the test's outcome
//     return;
//   }
//   PrivateAvahiNetwork network(folder.path());
//   ASSERT_EQ(network.prepareNetwork().status, 0);

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

namespace vesk::platform::testing {

struct ShellOutcome {
  int status = -1;
  std::string output;
};

// Runs `command` with sh, its standard error in its output.
inline ShellOutcome runShell(const std::string &command) {
  ShellOutcome outcome;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    outcome.output += buffer;
  int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Why this machine cannot run a test in a private network: the first of
// `programs` that is not installed, or the namespace refused; none when it
// can.
inline std::optional<std::string> privateNetworkRefused(std::initializer_list<const char *> programs) {
  for (const char *program : programs)
    if (runShell(std::string("command -v ") + program).status != 0)
      return std::string(program) + " is not installed";
  if (auto probe = runShell("unshare --net --mount true"); probe.status != 0)
    return "this machine refuses a private network namespace: " + probe.output;
  return std::nullopt;
}

// Runs this test binary again in a private network and mount namespace,
// with `insideVariable` set, for the test `testName` ("Suite.Test") alone;
// its outcome.
inline ShellOutcome runAgainInPrivateNetwork(const char *insideVariable, const std::string &testName) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return {-1, "this test binary cannot be found: " + error.message()};
  return runShell(std::string("unshare --net --mount env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ") +
                  insideVariable + "=1 '" + self.string() + "' --gtest_filter=" + testName);
}

// Inside the namespace: the network, its system bus and its responder,
// whose daemons are stopped whatever the test's outcome. Their files are
// kept in `folder`.
class PrivateAvahiNetwork {
public:
  explicit PrivateAvahiNetwork(const std::filesystem::path &folder) : folder_(folder) {
    std::ofstream(folder_ / "avahi-daemon.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                    "allow-interfaces=vesk0,vesk1\nenable-dbus=yes\n"
                                                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  }
  ~PrivateAvahiNetwork() {
    runShell("avahi-daemon -k");
    std::ifstream pidFile(folder_ / "dbus.pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0)
      runShell("kill " + std::to_string(pid));
  }
  PrivateAvahiNetwork(const PrivateAvahiNetwork &) = delete;
  PrivateAvahiNetwork &operator=(const PrivateAvahiNetwork &) = delete;

  ShellOutcome prepareNetwork() {
    return runShell("set -e; mkdir -p /run/dbus /run/avahi-daemon;"
                    " mount -t tmpfs tmpfs /run/dbus; mount -t tmpfs tmpfs /run/avahi-daemon;"
                    " ip link set lo up; ip link add vesk0 type veth peer name vesk1;"
                    " ip addr add 192.0.2.1/24 dev vesk0; ip addr add 192.0.2.2/24 dev vesk1;"
                    " ip link set vesk0 up; ip link set vesk1 up");
  }
  ShellOutcome startBus() {
    return runShell("dbus-daemon --system --fork --nopidfile --print-pid > '" + (folder_ / "dbus.pid").string() +
                    "'");
  }
  // The daemon returns once it has taken its name on the bus.
  ShellOutcome startResponder() {
    return runShell("avahi-daemon -f '" + (folder_ / "avahi-daemon.conf").string() +
                    "' --no-drop-root --no-chroot --no-rlimits -D");
  }
  // All three in turn: the first that failed, or the last.
  ShellOutcome start() {
    if (auto network = prepareNetwork(); network.status != 0)
      return network;
    if (auto bus = startBus(); bus.status != 0)
      return bus;
    return startResponder();
  }

private:
  std::filesystem::path folder_;
};

} // namespace vesk::platform::testing
