// What an installed adapter starts, run by the real host program: nothing
// of it outlives the adapter, nor the host.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

} // namespace vesk::host::adapter_descendants_host_tests
