// The host run as a user with too few processes left: the program built to
// refuse the queues its environment names, as the system refuses a thread.
// At start a refusal ends the start in one sentence, the settings as they
// were; later it fails the one feature that needed the thread.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HostProcess;
using testing::ProgramProcess;

constexpr const char *refusedLine =
    "Cannot start: the system refused a new thread (Resource temporarily unavailable); too many processes for this "
    "user?";

// Every file below `folder` with its bytes.
std::map<fs::path, std::string> filesBelow(const fs::path &folder) {
  std::map<fs::path, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder)] = vesk::testing::readWholeFile(entry.path());
  return files;
}

TEST(ThreadRefusalHost, AStartWhoseThreadIsRefusedSaysSoInOneSentenceAndLeavesTheSettingsAsTheyWere) {
  struct Case {
    const char *name;
    const char *refused;
  };
  // The first queue the host makes, and the last of its own.
  for (const Case &c : {Case{"every queue", "*"}, Case{"the adapter store's", "com.tarnel.vesknimbo.adapters"}}) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory home;
    const fs::path settings = home.path() / "config" / "vesk-nimbo";
    fs::create_directories(settings);
    adapters::testing::writeBytes(settings / "com.tarnel.vesknimbo.helper.json",
                             json({{"externalAdapters.enabledClientIDs", json::array()}}).dump());
    // A write a killed host left: a start that goes on clears it.
    adapters::testing::writeBytes(settings / ".com.tarnel.vesknimbo.helper.json.Ab12Cd", "{}");
    const auto before = filesBelow(settings);

    std::vector<std::string> environment = {std::string("VESK_TEST_REFUSED_QUEUES=") + c.refused};
    if (const char *leaks = std::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    ProgramProcess host(
        HostProcess::arguments(HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_REFUSING_QUEUES")),
        home.path(), HostProcess::withRuntimeFolder(home.path(), environment));
    const auto status = host.waitForExit(vesk::testing::eventBound);
    ASSERT_TRUE(status) << "the host still runs";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), cannotStartStatus);
    EXPECT_TRUE(host.errorLines.waitForValue(refusedLine));
    int said = 0;
    for (const auto &line : host.errorLines.values()) {
      said += line.starts_with("Cannot start");
      EXPECT_EQ(line.find("terminate called"), std::string::npos) << line;
    }
    EXPECT_EQ(said, 1);
    for (const auto &line : host.lines.values())
      EXPECT_FALSE(line.starts_with("Running")) << line;
    EXPECT_EQ(filesBelow(settings), before);
  }
}

// An adapter whose process queue the system refuses fails to launch, said
// and journalled as a launch failure; the host serves on and stops as
// usual.
TEST(ThreadRefusalHost, AnAdapterWhoseThreadIsRefusedFailsToLaunchAndTheHostServesOn) {
  vesk::testing::TemporaryDirectory home;
  json scenario = {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}};
  testing::InstalledTestAdapter adapter(home.path(), scenario);
  HostProcess host(home.path(), {"VESK_TEST_REFUSED_QUEUES=external adapter " + adapter.clientID()},
                   HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_REFUSING_QUEUES"));
  auto device = testing::pairedControllerTool(host, home.path(), "phone-1", "Phone");
  ASSERT_TRUE(device);
  const std::string code = adapter.clientID() + ":adapter.launchFailed";
  EXPECT_TRUE(automation::testing::eventually(
      [&] { return testing::hostJournalText(home.path()).find(code) != std::string::npos; }))
      << testing::hostJournalText(home.path());
  EXPECT_TRUE(testing::answersPing(*device));
  EXPECT_TRUE(adapter.launchedProcessIDs().empty());
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

} // namespace
} // namespace vesk::host
