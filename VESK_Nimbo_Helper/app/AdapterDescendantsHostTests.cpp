// What an installed adapter starts, run by the real host program: nothing
// of it outlives the adapter, nor the host; and where it runs when the
// user's process count runs out as it starts.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::adapter_descendants_host_tests {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::InstalledTestAdapter;
using testing::ProgramProcess;
using vesk::testing::eventually;
namespace fs = std::filesystem;

// Whether the adapter's own program still runs: a process of its
// environment named as the bundle's executable (the name the system keeps,
// at most 15 bytes).
bool adapterRuns(const InstalledTestAdapter &adapter) {
  const std::string name = fs::path(adapter.manifest().executable).filename().string().substr(0, 15);
  for (pid_t pid : adapters::testing::adapterProcesses(adapter.dataDirectory())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name)
      return true;
  }
  return false;
}

TEST(AdapterDescendantsHost, ChildrenThatIgnoreSigtermOrLeaveTheSessionEndWithTheAdapterAndWithTheHost) {
  const auto &sandbox = adapters::probeAdapterSandbox("/usr/bin/bwrap");
  if (!sandbox.available) {
    // Unconfined, a setsid child escapes the adapter's group: the host says
    // it runs adapters so.
    vesk::testing::TemporaryDirectory home;
    InstalledTestAdapter adapter(home.path(), json::object());
    ProgramProcess host({vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise"},
                        home.path());
    EXPECT_NE(host.waitForErrorLine("Adapters run unconfined: "), "");
    host.stop(SIGTERM);
    GTEST_SKIP() << "No sandbox here: " << sandbox.reason;
  }

  struct Case {
    const char *name;
    bool adapterEnds; // or the host gets SIGTERM
  };
  for (const Case &c : {Case{"the adapter ends", true}, Case{"the host gets SIGTERM", false}}) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory home;
    json started = json::array({{{"spawn", "setsid sleep 300"}}, {{"spawn", "trap '' TERM; sleep 301"}}});
    if (c.adapterEnds)
      // Ended by a signal, as a crash would, once the test has seen its
      // children: a fixed delay lost that race on a loaded machine.
      started.push_back({{"spawn", "until [ -e \"$VESK_NIMBO_ADAPTER_DATA_DIR/go\" ]; do sleep 0.05; done; kill -9 $PPID"}});
    InstalledTestAdapter adapter(home.path(),
                                 {{"methods",
                                   {{"adapter.start", {{"after", started}}},
                                    {"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}});
    ProgramProcess host({vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise"},
                        home.path());
    // The sandbox (bwrap and its init), the adapter and both children.
    ASSERT_TRUE(eventually([&] {
      return adapterRuns(adapter) && adapters::testing::adapterProcesses(adapter.dataDirectory()).size() >= 5;
    }));

    if (c.adapterEnds) {
      std::ofstream{adapter.dataDirectory() / "go"}.flush();
      ASSERT_TRUE(eventually([&] { return !adapterRuns(adapter); }));
      EXPECT_TRUE(eventually([&] { return adapters::testing::adapterProcesses(adapter.dataDirectory()).empty(); }))
          << "the host still runs";
      EXPECT_EQ(::kill(host.pid(), 0), 0);
      host.stop(SIGTERM);
    } else {
      // What the host killed on its way out may still be in the process
      // table for a moment after the host has gone.
      host.stop(SIGTERM);
      EXPECT_TRUE(
          eventually([&] { return adapters::testing::adapterProcesses(adapter.dataDirectory()).empty(); }));
    }
    EXPECT_EQ(adapters::testing::adapterProcesses(adapter.dataDirectory()), std::vector<pid_t>{});
  }
}

// An ordinary user's count of processes and threads, taken: the host's
// threads and the sandbox's processes all count against it.
constexpr uid_t ordinaryUser = 65534;

std::size_t tasksOf(uid_t user) {
  std::size_t tasks = 0;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    std::optional<uid_t> owner;
    std::size_t threads = 0;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "Uid:") {
        uid_t real = 0;
        fields >> real;
        owner = real;
      } else if (key == "Threads:") {
        fields >> threads;
      }
    }
    if (owner == user)
      tasks += threads;
  }
  return tasks;
}

// Every file below `folder` (and it) made the ordinary user's.
void giveToOrdinaryUser(const fs::path &folder) {
  ASSERT_EQ(::lchown(folder.c_str(), ordinaryUser, ordinaryUser), 0) << folder;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), ordinaryUser, ordinaryUser), 0) << entry.path();
}

// Why the ordinary user cannot make a sandbox here; none when it can.
std::optional<std::string> sandboxRefusedToOrdinaryUser() {
  ProgramProcess probe({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/bwrap",
                        "--unshare-user", "--cap-drop", "ALL", "--dev-bind", "/", "/", "--unshare-pid", "--",
                        "/bin/true"},
                       fs::temp_directory_path());
  if (probe.waitForExit() == 0)
    return std::nullopt;
  std::string said;
  for (const auto &line : probe.errorLines.values())
    said += line + " ";
  return said.empty() ? std::string("bwrap failed without a word") : said;
}

// The host of an ordinary user whose process count runs out as it starts
// its adapter (a runaway build or a fork-happy program took the rest): the
// count a little below and just above what the host holds as its adapter
// runs, so that the shortage meets the sandbox's probe or the adapter's
// launch. Whatever the count lets through, the adapter runs in its sandbox
// or not at all, its launch failed in words: never as the host's own child
// with the host's keys and settings in reach. The host runs as an ordinary
// user of its own ("nobody"), whose count holds its processes alone, so
// that the test's neighbours on the machine do not move it.
TEST(AdapterDescendantsHost, UnderATightProcessCountNoAdapterEverRunsAsTheHostsChild) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "Needs root, to run the host as an ordinary user with a process count of its own";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "Needs setpriv and prlimit";
  if (auto refused = sandboxRefusedToOrdinaryUser())
    GTEST_SKIP() << "The ordinary user cannot make a sandbox here: " << *refused;

  json scenario = {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}};
  // Run once with no limit, to count what the host holds as its adapter
  // runs; then with limits around the count the probe meets.
  std::vector<std::optional<std::size_t>> limits = {std::nullopt};
  for (std::size_t run = 0; run < limits.size(); ++run) {
    const auto limit = limits[run];
    SCOPED_TRACE(limit ? "at most " + std::to_string(*limit) + " processes" : std::string("no limit"));
    vesk::testing::TemporaryDirectory home;
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
    InstalledTestAdapter adapter(home.path(), scenario);
    auto environment = testing::HostProcess::withRuntimeFolder(home.path(), {});
    if (const char *leaks = std::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    // LeakSanitizer's check at exit needs a thread of its own, which the
    // count would refuse.
    if (limit)
      environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    giveToOrdinaryUser(home.path());
    // The limit set as root, then the user taken: both stay with the host.
    std::vector<std::string> arguments;
    if (limit)
      arguments = {"/usr/bin/prlimit", "--nproc=" + std::to_string(*limit), "--"};
    for (const char *argument : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
      arguments.push_back(argument);
    for (const auto &argument : testing::HostProcess::arguments(testing::HostProcess::Desktop::thisComputers))
      arguments.push_back(argument);
    ProgramProcess host(arguments, home.path(), environment);
    // Any failure of the adapter's: its launch refused, or its sandbox's.
    const std::string failed = adapter.clientID() + ":adapter.";
    std::optional<int> ended;
    // Until the adapter ran, or failed, or the host ended.
    ASSERT_TRUE(eventually([&] {
      if (!ended)
        ended = host.waitForExit(std::chrono::milliseconds(0));
      return ended || !adapter.launchedProcessIDs().empty() ||
             testing::hostJournalText(home.path()).find(failed) != std::string::npos;
    })) << testing::hostJournalText(home.path());
    if (!limit) {
      ASSERT_FALSE(ended) << "the host ended with status " << *ended;
      ASSERT_TRUE(eventually([&] { return adapterRuns(adapter); }));
      // bwrap, its init and the adapter, then the host's own: just below
      // and just above what the probe met.
      const std::size_t held = tasksOf(ordinaryUser);
      ASSERT_GT(held, 6u);
      for (std::size_t less = 6; less >= 1; --less)
        limits.push_back(held - less);
    }
    for (const auto &launch : adapter.log()) {
      // The adapter is the first process of its sandbox's PID namespace
      // after bwrap's init; unconfined it would be the host's child.
      if (launch.contains("pid")) {
        EXPECT_EQ(launch["pid"], 2) << launch.dump();
      }
    }
    for (const auto &line : host.errorLines.values())
      EXPECT_FALSE(line.starts_with("Adapters run unconfined")) << line;
    if (!ended)
      ended = host.stop(SIGTERM);
    EXPECT_FALSE(WIFSIGNALED(*ended)) << "ended by signal " << WTERMSIG(*ended);
  }
}

} // namespace vesk::host::adapter_descendants_host_tests
