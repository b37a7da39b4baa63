// The complete host as a controller meets it: the real program, offscreen
// on loopback, with an approved and enabled adapter installed, paired with
// and driven by the controller tool from its start to its end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "controller/HostRegistry.h"
#include "core/JsonCoding.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/Sanitizers.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::complete_host_tests {

using Payload = wire::ControllerWirePayload;
using testing::ChildProcess;
using testing::envelopesOf;
using testing::ProgramProcess;
using testing::sendAction;
using testing::testAdapterSnapshot;
using testing::waitForPayload;
using nlohmann::json;

constexpr const char *completeHostToolID = "com.example.tool";

// Ready with one document at its first refresh; opens it when asked.
json toolScenario() {
  json opened = {{"requestID", "$params.requestID"}, {"clientID", completeHostToolID}, {"success", true}, {"detail", "Opened"},
                 {"resultingState", testAdapterSnapshot(2, "Opened")}};
  return {{"methods",
           {{"adapter.refresh", {{"result", testAdapterSnapshot(1, "Ready")}}},
            {"adapter.execute", {{"result", opened}}}}}};
}

std::vector<std::string> displayNames(const std::vector<domain::ClientManifest> &catalog) {
  std::vector<std::string> names;
  for (const auto &manifest : catalog)
    names.push_back(manifest.displayName);
  return names;
}

std::vector<std::vector<domain::ClientManifest>> catalogsOf(const ChildProcess &tool) {
  std::vector<std::vector<domain::ClientManifest>> catalogs;
  for (const auto &envelope : envelopesOf(tool.lines.values()))
    if (const auto *catalog = envelope.payload.get<Payload::ClientCatalog>())
      catalogs.push_back(catalog->body);
  return catalogs;
}

TEST(CompleteHost, AControllerPairsSeesEveryClientActsAndSigtermEndsTheHostWithItsChildren) {
  vesk::testing::TemporaryDirectory home;
  testing::InstalledTestAdapter adapter(home.path(), toolScenario(), completeHostToolID);
  ProgramProcess host(
      {vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise", "--simulated-desktop"},
      home.path());
  const std::string code = host.waitForLine("Pairing code: ");
  const std::string port = host.waitForLine("Listening on port ");
  const std::filesystem::path settings = host.waitForLine("Settings: ");
  // Asked not to advertise, it says so rather than nothing.
  EXPECT_EQ(host.waitForLine("Not advertised: "), "turned off");
  ASSERT_EQ(code.size(), 6u);
  ASSERT_FALSE(port.empty());
  const std::string store = (home / "tool").string();

  // Paired: the tool keeps the host, by the id of its settings, as its
  // active one.
  std::optional<domain::PairingResult> paired;
  std::vector<std::vector<domain::ClientManifest>> pairingCatalogs;
  {
    ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "pair", "127.0.0.1", port,
                       code, "phone-E", "E2E Phone"},
                      home.path());
    paired = waitForPayload<Payload::PairingResult>(tool, 0, [](const auto &result) { return result.accepted; });
    pairingCatalogs = catalogsOf(tool);
  }
  ASSERT_TRUE(paired);
  auto document = json::parse(vesk::testing::readWholeFile(settings), nullptr, false);
  ASSERT_TRUE(document.is_object() && document.contains("helper.deviceID")) << settings;
  const std::string helperID = document["helper.deviceID"].get<std::string>();
  EXPECT_EQ(paired->helperID, helperID);
  {
    ProgramProcess hosts({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "hosts"}, home.path());
    ASSERT_EQ(hosts.waitForExit(), 0);
    ASSERT_EQ(hosts.lines.count(), 1u);
    auto registry = vesk::json::decode<controller::HostRegistry>(hosts.lines.values().front());
    ASSERT_TRUE(registry) << hosts.lines.values().front();
    EXPECT_EQ(*registry, (controller::HostRegistry{1, {{helperID, paired->helperName}}, helperID}));
  }

  // Back as the paired device: the catalogue by display name, the adapter
  // in it once active (in the one after the hello, or pushed again when it
  // became active later: whichever came first, a catalogue with it must
  // come), every client's state and the dictation state.
  ChildProcess device({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "connect", "127.0.0.1",
                       host.waitForLine("Listening on port ", 2), "phone-E"},
                      home.path());
  const std::vector<std::string> builtIn = {"Claude", "Codex", "Cursor", "Mac"};
  const std::vector<std::string> complete = {"Claude", "Codex", "Cursor", "Example Tool", "Mac"};
  auto catalog = waitForPayload<Payload::ClientCatalog>(
      device, 0, [&](const auto &manifests) { return displayNames(manifests) == complete; });
  ASSERT_TRUE(catalog) << "no catalogue with the adapter";
  EXPECT_EQ((*catalog)[3], adapter.manifest().client);
  // Every catalogue either connection got holds every client active then,
  // in the order of their display names.
  auto catalogs = catalogsOf(device);
  catalogs.insert(catalogs.end(), pairingCatalogs.begin(), pairingCatalogs.end());
  for (const auto &each : catalogs)
    EXPECT_THAT(displayNames(each), ::testing::AnyOf(builtIn, complete));

  const std::vector<domain::ClientID> clients = {domain::ClientID::claude(), domain::ClientID::codex(),
                                                 domain::ClientID::cursor(), domain::ClientID(completeHostToolID),
                                                 domain::ClientID::mac()};
  for (const auto &client : clients) {
    EXPECT_TRUE(waitForPayload<Payload::ClientState>(device, 0, [&](const auto &state) {
      return state.clientID == client;
    })) << "no state of " << client.rawValue;
  }
  auto toolReady = waitForPayload<Payload::ClientState>(device, 0, [](const auto &state) {
    return state.clientID.rawValue == completeHostToolID && state.servicePhase == domain::ClientServicePhase::ready;
  });
  ASSERT_TRUE(toolReady);
  EXPECT_EQ(toolReady->detail, "Ready");
  EXPECT_TRUE(waitForPayload<Payload::DictationState>(device, 0, [](const auto &) { return true; }));

  // Keep Awake on and off again, each answered with the state it made.
  struct KeepAwakeCase {
    std::string optionID;
    std::string detail;
    std::string shown;
    bool active;
  };
  for (const auto &step : {KeepAwakeCase{"900", "Keep Awake: 15 min", "15 min", true},
                           KeepAwakeCase{"0", "Keep Awake off", "Off", false}}) {
    SCOPED_TRACE(step.optionID);
    domain::ClientAction keepAwake;
    keepAwake.clientID = domain::ClientID::mac();
    keepAwake.behaviorID = "mac.keepAwake";
    keepAwake.interaction.type = domain::ClientInteractionType::select;
    keepAwake.interaction.optionID = step.optionID;
    auto result = sendAction(device, keepAwake);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->clientID, domain::ClientID::mac());
    EXPECT_TRUE(result->success) << result->detail.value_or("");
    EXPECT_EQ(result->detail, step.detail);
    ASSERT_TRUE(result->resultingState);
    const auto &shown = result->resultingState->behaviorStates.at("mac.keepAwake");
    EXPECT_EQ(shown.displayValue, step.shown);
    EXPECT_EQ(shown.isActive, step.active);
  }

  // The adapter's own action, answered by the adapter.
  domain::ClientAction open;
  open.clientID = domain::ClientID(completeHostToolID);
  open.behaviorID = "tool.open";
  open.targetID = "doc-1";
  open.interaction.type = domain::ClientInteractionType::press;
  auto opened = sendAction(device, open);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->clientID.rawValue, completeHostToolID);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened");
  ASSERT_TRUE(opened->resultingState);
  EXPECT_EQ(opened->resultingState->detail, "Opened");

  // SIGTERM: the program ends promptly, and whatever it started with
  // it, the adapter among them.
  // The adapter's log has its process id in its sandbox; the host's view of
  // it is found by its environment.
  ASSERT_EQ(adapter.launchedProcessIDs().size(), 1u);
  const auto launched = adapters::testing::adapterProcesses(adapter.dataDirectory());
  ASSERT_FALSE(launched.empty());
  const auto children = testing::descendantsOf(host.pid());
  EXPECT_THAT(children, ::testing::Contains(launched[0]));
  const auto stop = testing::stopTimed(host, SIGTERM);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended);
  RecordProperty("stopMilliseconds", static_cast<int>(took.count()));
  ASSERT_TRUE(stop.status) << "the program still runs";
  EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << *stop.status;
  EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
  // The program waits for no grace period, so its end is prompt; under the
  // sanitizers on a loaded machine its stopping work alone can pass a second.
  constexpr int promptStopMilliseconds = vesk::testing::underAddressSanitizer ? 5000 : 1000;
  EXPECT_LT(took.count(), promptStopMilliseconds) << "SIGTERM to the program's end took " << took.count() << " ms";
  for (auto child : children)
    EXPECT_FALSE(testing::isRunning(child)) << "process " << child << " outlived the program";
}

} // namespace vesk::host::complete_host_tests
