// The example adapter of the adapter guide (examples/tally.vesknimboclient),
// installed and approved through the bundle store as the Adapters page does
// it, enabled, and driven through the real host program by the controller
// tool: its state reaches the controller, its actions answer, and it runs
// in the sandbox where the system allows one.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::example_adapter_host_tests {

using Payload = wire::ControllerWirePayload;
using testing::HostProcess;
namespace fs = std::filesystem;

constexpr const char *tallyID = "org.example.tally";

template <class T>
T run(core::SerialQueue &queue, core::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  core::start(queue, std::move(task), [promise](core::TaskResult<T> result) { promise->set_value(std::move(*result)); });
  return future.get();
}

domain::ClientAction tallyAction(const std::string &behaviorID) {
  domain::ClientAction action;
  action.clientID = domain::ClientID(tallyID);
  action.behaviorID = behaviorID;
  action.interaction.type = domain::ClientInteractionType::press;
  return action;
}

// The process namespace a process lives in.
std::string pidNamespaceOf(const std::string &process) {
  std::error_code error;
  return fs::read_symlink("/proc/" + process + "/ns/pid", error).string();
}

TEST(ExampleAdapterHost, TheTallyExampleIsInstalledApprovedEnabledAndServesTheController) {
  vesk::testing::TemporaryDirectory home;
  const fs::path support = home / "data" / "VESK Nimbo";
  {
    core::SerialQueue queue("example adapter install");
    adapters::AdapterBundleStore store(support / "Adapters", queue);
    auto installed =
        run(queue, store.install(fs::path(vesk::testing::buildPath("VESK_EXAMPLES_FOLDER")) / "tally.vesknimboclient"));
    ASSERT_TRUE(installed) << installed.error().description();
    EXPECT_EQ(installed->clientID(), tallyID);
    EXPECT_FALSE(installed->isApproved);
    auto approved = run(queue, store.approve(tallyID, installed->digest));
    ASSERT_TRUE(approved) << approved.error().description();
  }
  adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                nlohmann::json({{"externalAdapters.enabledClientIDs", {tallyID}}}).dump());

  HostProcess host(home.path());
  auto device = testing::pairedControllerTool(host, home.path(), "phone-E", "Example Phone");
  ASSERT_TRUE(device);

  auto catalog = testing::waitForPayload<Payload::ClientCatalog>(*device, 0, [](const auto &manifests) {
    return std::any_of(manifests.begin(), manifests.end(),
                       [](const auto &manifest) { return manifest.id.rawValue == tallyID; });
  });
  ASSERT_TRUE(catalog);
  auto ready = testing::waitForPayload<Payload::ClientState>(*device, 0, [](const auto &state) {
    return state.clientID.rawValue == tallyID && state.servicePhase == domain::ClientServicePhase::ready;
  });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->detail, "Counted 0");
  ASSERT_EQ(ready->resources.size(), 1u);
  EXPECT_EQ(ready->resources[0].subtitle, "0");

  for (const std::string expected : {"1", "2"}) {
    auto counted = testing::sendAction(*device, tallyAction("tally.count"));
    ASSERT_TRUE(counted);
    EXPECT_TRUE(counted->success);
    EXPECT_EQ(counted->detail, "Tally is " + expected);
    ASSERT_TRUE(counted->resultingState);
    ASSERT_EQ(counted->resultingState->resources.size(), 1u);
    EXPECT_EQ(counted->resultingState->resources[0].subtitle, expected);
  }
  // The count is kept in the adapter's own data folder.
  const fs::path data = support / "Adapter Data" / tallyID;
  auto kept = nlohmann::json::parse(vesk::testing::readWholeFile(data / "tally.json"), nullptr, false);
  EXPECT_EQ(kept.value("count", -1), 2) << kept.dump();

  // Confined as in production: where the sandbox works, the adapter lives
  // in a process namespace of its own (bwrap's outer process, which carries
  // the same environment, stays in ours).
  const auto processes = adapters::testing::adapterProcesses(data);
  ASSERT_FALSE(processes.empty());
  if (adapters::probeAdapterSandbox("/usr/bin/bwrap").available) {
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [](pid_t process) {
      return pidNamespaceOf(std::to_string(process)) != pidNamespaceOf("self");
    }));
  }
}

} // namespace vesk::host::example_adapter_host_tests
