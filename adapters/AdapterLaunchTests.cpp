/*
 * Checks what planAdapterLaunch makes of two inputs: whether confinement was asked for, and
 * whether the sandbox is available. The second is passed as a plain flag, so the expected plans do
 * not depend on whether bubblewrap is installed where the tests run. The fixed environment is
 * checked by itself first, then serves as the expected value in each row of the table.
 */
#include "adapters/AdapterLaunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace vesk;

adapters::InstalledAdapter installedAt(const std::filesystem::path &bundle) {
  adapters::InstalledAdapter installed;
  installed.bundleURL = bundle;
  installed.executableURL = bundle / "bin" / "run";
  return installed;
}

bool contains(const std::vector<std::string> &arguments, const std::string &argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// The adapter's environment holds its three variables and nothing of the
// host's; where confinement is asked for, bubblewrap runs it or, without
// bubblewrap, the host adopts what it leaves.
TEST(AdapterLaunch, TheEnvironmentIsFixedAndConfinementDecidesTheProgram) {
  const std::filesystem::path bundle = "/support/Adapters/com.example.tool";
  const std::filesystem::path data = "/support/AdapterData/com.example.tool";
  const std::map<std::string, std::string> fixed{
      {"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/run/user/1000/tmp"}, {"VESK_NIMBO_ADAPTER_DATA_DIR", data.string()}};
  EXPECT_EQ(adapters::adapterEnvironment(data, "/run/user/1000/tmp"), fixed);
  // A null and an empty value both count as unset. The cast is needed because a bare nullptr and a
  // string literal would give the list no common element type.
  for (const char *unset : {static_cast<const char *>(nullptr), ""})
    EXPECT_EQ(adapters::adapterEnvironment(data, unset).at("TMPDIR"), "/tmp");
  EXPECT_EQ(adapters::adapterDataDirectoryEntry(data), "VESK_NIMBO_ADAPTER_DATA_DIR=" + data.string());

  adapters::AdapterConfinement confinement;
  // The bundle and the data folder both lie below /support, so the confined row covers an adapter
  // whose own folders are inside a hidden one.
  confinement.hiddenFolders = {"/support", "/settings"};
  const std::vector<std::filesystem::path> buses{"/run/user/1000/bus"};
  struct Case {
    const char *name;
    bool confined;
    bool sandboxAvailable;
    bool sandboxed;
    bool adopts;
  };
  // The flags are confined, sandboxAvailable, sandboxed and adopts, in that order. Without
  // confinement both results are false even where bubblewrap is available; with it, exactly one of
  // them is true.
  const Case cases[] = {
      {"no confinement asked", false, true, false, false},
      {"no confinement asked, no bwrap", false, false, false, false},
      {"confined", true, true, true, false},
      {"confinement asked, bwrap refused", true, false, false, true},
  };
  for (const auto &c : cases) {
    auto plan = adapters::planAdapterLaunch(installedAt(bundle), data,
                                            c.confined ? std::optional(confinement) : std::nullopt,
                                            c.sandboxAvailable, buses, "/run/user/1000/tmp");
    EXPECT_EQ(plan.sandboxed, c.sandboxed) << c.name;
    EXPECT_EQ(plan.adoptsOrphans, c.adopts) << c.name;
    EXPECT_EQ(plan.environment, fixed) << c.name;
    EXPECT_EQ(plan.workingDirectory, bundle) << c.name;
    if (c.sandboxed) {
      EXPECT_EQ(plan.program, confinement.sandboxProgram) << c.name;
      EXPECT_EQ(plan.arguments, adapters::adapterSandboxArguments(confinement, bundle, data,
                                                                  bundle / "bin" / "run", buses))
          << c.name;
      // The comparison above would still hold if adapterSandboxArguments dropped the sockets on
      // both sides, so the socket's path is looked for by itself.
      EXPECT_TRUE(contains(plan.arguments, "/run/user/1000/bus")) << c.name << ": the bus socket is covered";
    } else {
      EXPECT_EQ(plan.program, bundle / "bin" / "run") << c.name;
      EXPECT_TRUE(plan.arguments.empty()) << c.name << ": the adapter gets no arguments";
    }
  }
}

} // namespace
