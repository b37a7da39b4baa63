// An installed adapter served by the real host program to the controller
// tool on loopback.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/StoragePathGuard.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::external_adapter_host_tests {

using Payload = wire::ControllerWirePayload;
using testing::ChildProcess;
using testing::envelopesOf;
using testing::helloFrom;
using testing::HostProcess;
using testing::pairedControllerTool;
using testing::payloadLine;
using testing::testAdapterSnapshot;
using testing::waitForPayload;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *toolID = "com.example.tool";

TEST(ExternalAdapterHost, AnEnabledApprovedAdapterServesTheControllerAndCannotReadTheHostsCredentials) {
  vesk::testing::TemporaryDirectory home;
  const fs::path support = home / "data" / "VESK Nimbo";
  const fs::path credentials = support / "Credentials" / "credentials.json";
  const fs::path adapterData = support / "Adapter Data" / toolID;

  // The test adapter installed under the data home, declaring storage.
  auto manifest = adapters::testing::sampleAdapterManifest(toolID);
  manifest.client.techniques = {domain::ClientTechnique::storageInspection};
  const fs::path bundle = support / "Adapters" / (std::string(toolID) + ".vesknimboclient");
  fs::create_directories(bundle / "bin");
  fs::copy_file(VESK_TEST_ADAPTER, bundle / manifest.executable);
  adapters::testing::writeBytes(bundle / "adapter.json", adapters::testing::manifestText(manifest));
  json done = {{"requestID", "$params.requestID"}, {"clientID", toolID}, {"success", true}, {"detail", "Opened"},
               {"resultingState", testAdapterSnapshot(2, "Opened")}};
  json readCredentials;
  readCredentials["json"] = {{"id", "storage-1"},
                             {"method", "technique.storage"},
                             {"params", {{"operation", "file.read"}, {"path", credentials.string()}}}};
  json refused = {{"error", {{"code", "targetNotFound"}, {"message", "No such document"}}},
                  {"after", json::array({readCredentials})}};
  // Once the host has answered the read, the adapter says so in a state.
  json answered;
  answered["json"] = {{"method", "adapter.state"}, {"params", testAdapterSnapshot(3, "Storage answered")}};
  json scenario = {{"methods",
                    {{"adapter.refresh", {{"result", testAdapterSnapshot(1, "Ready")}}},
                     {"adapter.execute", json::array({{{"result", done}}, refused})}}}};
  scenario["replies"] = {{"storage-1", json::array({answered})}};
  adapters::testing::writeBytes(bundle / "scenario.json", scenario.dump());
  auto loaded = adapters::AdapterBundleStore::loadBundle(bundle, {});
  ASSERT_TRUE(loaded) << loaded.error().description();
  adapters::testing::writeBytes(support / "Adapters" / "approvals.json",
                                adapters::writeAdapterApprovals({{toolID, loaded->digest}}));
  adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                json({{"externalAdapters.enabledClientIDs", {toolID}}}).dump());

  HostProcess host(home.path());
  auto paired = pairedControllerTool(host, home.path(), "phone-X", "Adapter Phone");
  ASSERT_TRUE(paired);
  ChildProcess &device = *paired;
  device.writeLine(payloadLine(Payload::Hello{helloFrom("phone-X")}));

  auto catalog = waitForPayload<Payload::ClientCatalog>(device, 0, [](const auto &manifests) {
    for (const auto &entry : manifests)
      if (entry.id.rawValue == toolID)
        return true;
    return false;
  });
  ASSERT_TRUE(catalog);
  for (const auto &entry : *catalog) {
    if (entry.id.rawValue == toolID) {
      EXPECT_EQ(entry, manifest.client);
    }
  }
  auto isTool = [](const domain::ClientStateSnapshot &state) { return state.clientID.rawValue == toolID; };
  auto ready = waitForPayload<Payload::ClientState>(device, 0, [&](const auto &state) {
    return isTool(state) && state.servicePhase == domain::ClientServicePhase::ready;
  });
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->resources.size(), 1u);
  EXPECT_EQ(ready->resources[0].id, "doc-1");

  domain::ClientAction open;
  open.clientID = domain::ClientID(toolID);
  open.behaviorID = "tool.open";
  open.targetID = "doc-1";
  open.interaction.type = domain::ClientInteractionType::press;
  auto opened = testing::sendAction(device, open);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened");
  ASSERT_TRUE(opened->resultingState);
  EXPECT_EQ(opened->resultingState->detail, "Opened");

  // Refused by the adapter: its code comes back, and the adapter runs on.
  auto missing = testing::sendAction(device, open);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->failure, domain::ClientActionFailure::targetNotFound);
  EXPECT_EQ(missing->detail, "No such document");

  // The adapter's read of the host's credentials is refused.
  ASSERT_TRUE(fs::exists(credentials));
  ASSERT_TRUE(waitForPayload<Payload::ClientState>(
      device, 0, [&](const auto &state) { return isTool(state) && state.detail == "Storage answered"; }));
  json reply;
  for (const auto &entry : adapters::testing::testAdapterLog(adapterData))
    if (entry.contains("received")) {
      auto message = json::parse(entry["received"].get<std::string>(), nullptr, false);
      if (message.is_object() && message.value("id", "") == "storage-1")
        reply = message;
    }
  EXPECT_EQ(reply["error"]["code"], "technique_failed");
  EXPECT_EQ(reply["error"]["message"], std::string(adapters::protectedFileText));
  for (const auto &envelope : envelopesOf(device.lines.values())) {
    if (const auto *state = envelope.payload.get<Payload::ClientState>(); state && isTool(state->body)) {
      EXPECT_NE(state->body.servicePhase, domain::ClientServicePhase::failed) << state->body.detail;
    }
  }

  // The host's end leaves no adapter child behind. The log's process id is
  // the one in the adapter's sandbox; the host's view of it is found by its
  // environment.
  ASSERT_EQ(adapters::testing::testAdapterProcessIDs(adapterData).size(), 1u);
  const auto pids = adapters::testing::adapterProcesses(adapterData);
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
  EXPECT_TRUE(::kill(pids[0], 0) != 0 && errno == ESRCH);
}

} // namespace vesk::host::external_adapter_host_tests
