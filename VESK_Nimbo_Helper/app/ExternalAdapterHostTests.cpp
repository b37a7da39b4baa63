// An installed adapter served by the real host program to the controller
// tool on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/AdapterInputWrites.h"
#include "adapters/AdapterProcess.h"
#include "adapters/StoragePathGuard.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "link/ControllerWireConnection.h"
#include "wire/ControllerFrameCodec.h"
#include "test_support/BuildPaths.h"
#include "test_support/Sanitizers.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::external_adapter_host_tests {

using Payload = wire::ControllerWirePayload;
using testing::ChildProcess;
using testing::envelopesOf;
using testing::HostProcess;
using testing::pairedControllerTool;
using testing::payloadLine;
using testing::testAdapterSnapshot;
using testing::waitForPayload;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *externalToolID = "com.example.tool";

TEST(ExternalAdapterHost, AnEnabledApprovedAdapterServesTheControllerAndCannotReadTheHostsCredentials) {
  vesk::testing::TemporaryDirectory home;
  const fs::path support = home / "data" / "VESK Nimbo";
  const fs::path credentials = support / "Credentials" / "credentials.json";
  const fs::path adapterData = support / "Adapter Data" / externalToolID;

  // The test adapter installed under the data home, declaring storage.
  auto manifest = adapters::testing::sampleAdapterManifest(externalToolID);
  manifest.client.techniques = {domain::ClientTechnique::storageInspection};
  const fs::path bundle = support / "Adapters" / (std::string(externalToolID) + ".vesknimboclient");
  fs::create_directories(bundle / "bin");
  fs::copy_file(vesk::testing::buildPath("VESK_TEST_ADAPTER"), bundle / manifest.executable);
  adapters::testing::writeBytes(bundle / "adapter.json", adapters::testing::manifestText(manifest));
  json done = {{"requestID", "$params.requestID"}, {"clientID", externalToolID}, {"success", true}, {"detail", "Opened"},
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
                                adapters::writeAdapterApprovals({{externalToolID, loaded->digest}}));
  adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                json({{"externalAdapters.enabledClientIDs", {externalToolID}}}).dump());

  HostProcess host(home.path());
  auto paired = pairedControllerTool(host, home.path(), "phone-X", "Adapter Phone");
  ASSERT_TRUE(paired);
  ChildProcess &device = *paired;

  auto catalog = waitForPayload<Payload::ClientCatalog>(device, 0, [](const auto &manifests) {
    for (const auto &entry : manifests)
      if (entry.id.rawValue == externalToolID)
        return true;
    return false;
  });
  ASSERT_TRUE(catalog);
  for (const auto &entry : *catalog) {
    if (entry.id.rawValue == externalToolID) {
      EXPECT_EQ(entry, manifest.client);
    }
  }
  auto isTool = [](const domain::ClientStateSnapshot &state) { return state.clientID.rawValue == externalToolID; };
  auto ready = waitForPayload<Payload::ClientState>(device, 0, [&](const auto &state) {
    return isTool(state) && state.servicePhase == domain::ClientServicePhase::ready;
  });
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->resources.size(), 1u);
  EXPECT_EQ(ready->resources[0].id, "doc-1");

  domain::ClientAction open;
  open.clientID = domain::ClientID(externalToolID);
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

// ---- An adapter that misbehaves --------------------------------------------------

domain::ClientAction openAction() {
  domain::ClientAction open;
  open.clientID = domain::ClientID(externalToolID);
  open.behaviorID = "tool.open";
  open.targetID = "doc-1";
  open.interaction.type = domain::ClientInteractionType::press;
  return open;
}

json actionDone() {
  return {{"requestID", "$params.requestID"}, {"clientID", externalToolID}, {"success", true}, {"detail", "Opened"}};
}

// The test adapter's scenario: ready at once, and `after` (what it writes
// and does) once it has answered an action.
json readyThenAfterAnAction(json after) {
  return {{"methods",
           {{"adapter.refresh", {{"result", testAdapterSnapshot(1, "Ready")}}},
            {"adapter.execute", {{"result", actionDone()}, {"after", std::move(after)}}}}}};
}

// The controller tool paired with `host` as "phone-X", its hello sent,
// once the test adapter's state reads "Ready"; none when either fails.
std::unique_ptr<ChildProcess> readyController(HostProcess &host, const fs::path &home) {
  auto device = pairedControllerTool(host, home, "phone-X", "Adapter Phone");
  if (!device)
    return nullptr;
  if (!waitForPayload<Payload::ClientState>(*device, 0, [](const auto &state) {
        return state.clientID.rawValue == externalToolID && state.detail == "Ready";
      }))
    return nullptr;
  return device;
}

// The ready controller (as above) once the adapter has answered its open
// action; none when any of it fails.
std::unique_ptr<ChildProcess> openedController(HostProcess &host, const fs::path &home) {
  auto device = readyController(host, home);
  if (!device || !testing::sendAction(*device, openAction()))
    return nullptr;
  return device;
}

std::string journalText(const fs::path &home) {
  std::ifstream in(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The host's end after SIGTERM: its wait status and how long it took (in
// a sanitized build, to its watchdog's line when that came before the end,
// since the leak check follows it).
std::pair<int, std::chrono::steady_clock::duration> stopped(HostProcess &host) {
  const auto stop = testing::stopTimed(host, SIGTERM);
  return {stop.status.value_or(-1), stop.ended};
}

TEST(ExternalAdapterHost, AnAdapterFloodingItsStatesLeavesPingsAnsweredPublishesItsLastStateAndStopsInTime) {
  vesk::testing::TemporaryDirectory home;
  // Under the sanitizers each state costs the host some forty times as
  // much to decode; a fifth of the flood still outlasts many pings there.
  constexpr int floodSize = vesk::testing::underAddressSanitizer ? 20'000 : 100'000;
  json flooded = {{"method", "adapter.state"}, {"params", testAdapterSnapshot(2, "Flood")}};
  json last;
  last["json"] = {{"method", "adapter.state"}, {"params", testAdapterSnapshot(floodSize + 2, "Last")}};
  // The flood starts when the controller asks, so that it pings meanwhile.
  json flood = {{"repeat", flooded.dump() + "\n"}, {"count", floodSize}, {"newline", false}};
  testing::InstalledTestAdapter adapter(home.path(), readyThenAfterAnAction(json::array({flood, last})));

  HostProcess host(home.path());
  auto paired = readyController(host, home.path());
  ASSERT_TRUE(paired);
  ChildProcess &device = *paired;
  auto isTool = [](const domain::ClientStateSnapshot &state) { return state.clientID.rawValue == externalToolID; };

  auto opened = testing::sendAction(device, openAction());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success);
  auto holdsLast = [](const std::vector<std::string> &lines) {
    for (const auto &line : lines)
      if (line.find("\"Last\"") != std::string::npos)
        return true;
    return false;
  };
  auto sawLast = [&] { return holdsLast(device.lines.values()); };
  // A ping every second is answered while the states pour in (a generous
  // bound for a loaded machine: a host that posts each state alone does
  // not answer for tens of seconds). The adapter's lines take a while to
  // decode: up to five minutes in all.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int pings = 0;
  while (!sawLast() && std::chrono::steady_clock::now() < giveUp) {
    ASSERT_TRUE(testing::answersPing(device, std::chrono::seconds(10))) << "ping " << pings << " went unanswered";
    ++pings;
    device.lines.waitFor(holdsLast, std::chrono::seconds(1));
  }
  auto published = waitForPayload<Payload::ClientState>(
      device, 0, [&](const auto &state) { return isTool(state) && state.detail == "Last"; });
  ASSERT_TRUE(published);
  EXPECT_EQ(published->sequence, static_cast<std::uint64_t>(floodSize + 2));
  EXPECT_EQ(published->servicePhase, domain::ClientServicePhase::ready);
  EXPECT_TRUE(testing::answersPing(device, std::chrono::seconds(10)));

  // The host's own stop takes its grace at most (four seconds), with room
  // for a loaded machine.
  auto [status, took] = stopped(host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ExternalAdapterHost, RealtimeInputToAnAdapterThatClosedItsInputFailsItNamingTheInputAndIsJournalled) {
  vesk::testing::TemporaryDirectory home;
  testing::InstalledTestAdapter adapter(home.path(), readyThenAfterAnAction(json::array({{{"closeInput", true}}})));
  {
    HostProcess host(home.path());
    auto opened = openedController(host, home.path());
    ASSERT_TRUE(opened);
    ChildProcess &device = *opened;
    auto isTool = [](const domain::ClientStateSnapshot &state) { return state.clientID.rawValue == externalToolID; };
    ASSERT_TRUE(automation::testing::eventually([&] {
      for (const auto &entry : adapter.log())
        if (entry.contains("closedInput"))
          return true;
      return false;
    }));

    // One input: it is the one that tells.
    domain::ClientRealtimeAction press{domain::ClientID(externalToolID), "tool.open", std::nullopt, std::nullopt, {}};
    press.interaction.type = domain::ClientInteractionType::press;
    const std::size_t before = envelopesOf(device.lines.values()).size();
    device.writeLine(payloadLine(Payload::ClientRealtime{press}));
    auto failed = waitForPayload<Payload::ClientState>(device, before, [&](const auto &state) {
      return isTool(state) && state.servicePhase == domain::ClientServicePhase::failed;
    });
    ASSERT_TRUE(failed) << "the input was lost without a trace";
    EXPECT_TRUE(failed->detail.starts_with(adapters::adapterClosedInputMessage)) << failed->detail;
    EXPECT_EQ(failed->detail.find("too large"), std::string::npos) << failed->detail;
    EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
  }
  EXPECT_NE(journalText(home.path()).find(std::string(externalToolID) + ":adapter.failed"), std::string::npos)
      << journalText(home.path());
}

TEST(ExternalAdapterHost, AnAdapterThatExitsIsJournalledWithItsStatusAndSaidOnTheConsole) {
  vesk::testing::TemporaryDirectory home;
  json scenario = {{"methods",
                    {{"adapter.refresh",
                      {{"result", testAdapterSnapshot(1, "Ready")},
                       {"after", json::array({{{"stderr", "panic: out of tools\n"}}, {{"exit", 3}}})}}}}}};
  testing::InstalledTestAdapter adapter(home.path(), scenario);
  HostProcess host(home.path());
  // The journal is written a moment after the event, while the host runs.
  const std::string code = std::string(externalToolID) + ":adapter.exited.3";
  EXPECT_TRUE(automation::testing::eventually(
      [&] { return journalText(home.path()).find(code) != std::string::npos; }))
      << journalText(home.path());
  // Said where the host's other failures are, in the words of its state.
  EXPECT_TRUE(host.waitForLineContaining({"exited with status 3 (" + std::string(externalToolID) + ")"}));
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

TEST(ExternalAdapterHost, AnEnabledBundleThatFailsToLoadAtOneLaunchStartsAtTheNext) {
  vesk::testing::TemporaryDirectory home;
  json scenario = {{"methods", {{"adapter.refresh", {{"result", testAdapterSnapshot(1, "Ready")}}}}}};
  testing::InstalledTestAdapter adapter(home.path(), scenario);
  const fs::path bundle = home / "data" / "VESK Nimbo" / "Adapters" / (std::string(externalToolID) + ".vesknimboclient");
  const fs::path settings = home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json";
  auto enabledIDs = [&] {
    std::ifstream in(settings);
    json stored = json::parse(in, nullptr, false);
    return stored.is_object() ? stored.value("externalAdapters.enabledClientIDs", json::array()) : json::array();
  };

  // A launch while its manifest is away (being replaced, say).
  fs::rename(bundle / "adapter.json", home / "adapter.json");
  {
    HostProcess host(home.path());
    host.waitForLine("Listening on port ");
    EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
  }
  EXPECT_TRUE(adapter.launchedProcessIDs().empty());
  EXPECT_EQ(enabledIDs(), json::array({externalToolID}));

  // Back as it was: the next launch starts it.
  fs::rename(home / "adapter.json", bundle / "adapter.json");
  HostProcess host(home.path());
  EXPECT_TRUE(automation::testing::eventually([&] { return !adapter.launchedProcessIDs().empty(); }));
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

TEST(ExternalAdapterHost, ManyRealtimeInputsToAnAdapterThatNeverReadsStillLetAnActionResultComeBack) {
  vesk::testing::TemporaryDirectory home;
  testing::InstalledTestAdapter adapter(home.path(), readyThenAfterAnAction(json::array({{{"stopReading", true}}})));
  HostProcess host(home.path());
  auto opened = openedController(host, home.path());
  ASSERT_TRUE(opened);
  ChildProcess &device = *opened;

  // The inputs in one write to the tool, which sends each as its
  // connection takes it. However fast the build, three times what the
  // tool's connection keeps (4 MiB of frames handed to the network and the
  // payloads that may wait) and so what the host keeps for an adapter
  // that does not read (the channel's 4 MiB of shorter lines, the inputs
  // waiting, its pipe), counted in frames of the size these are.
  domain::ClientRealtimeAction press{domain::ClientID(externalToolID), "tool.open", std::nullopt, std::nullopt, {}};
  press.interaction.type = domain::ClientInteractionType::press;
  const std::string line = payloadLine(Payload::ClientRealtime{press});
  auto frame = wire::ControllerFrameCodec::encode(
      wire::ControllerWireEnvelope{link::controllerProtocolMajor, link::controllerProtocolMinor, core::Uuid::random(),
                                   core::dateFromSecondsSince1970(1.8e9), 100'000, std::nullopt,
                                   Payload::ClientRealtime{press}});
  ASSERT_TRUE(frame);
  const std::size_t keptBytes = std::max(automation::StdioProcessChannel::maximumQueuedWriteBytes, link::sendHighWater);
  const std::size_t floodSize = 3 * (keptBytes / frame->size() + link::maximumWaitingSends);
  std::string inputs;
  inputs.reserve(floodSize * (line.size() + 1));
  for (std::size_t i = 0; i < floodSize; ++i)
    inputs += line + (i + 1 < floodSize ? "\n" : "");

  // The host stops for a moment as the inputs come, as on a loaded
  // machine (two seconds, or until the tool gives it up): the tool keeps
  // what it has not sent in its input and goes on once the host reads,
  // where it once queued every input it read and gave the host up as one
  // that does not read within a second.
  ASSERT_EQ(kill(host.pid(), SIGSTOP), 0);
  std::thread writer([&] { device.writeLine(inputs); });
  const auto toolEnded = device.waitForExit(std::chrono::milliseconds(2000));
  kill(host.pid(), SIGCONT);
  writer.join();
  ASSERT_FALSE(toolEnded) << "the tool gave the host up while it was stopped";

  // The action goes out behind the inputs the adapter does not take and
  // times out after its 15 s, which answers it; its result comes back once
  // the tool has sent the inputs ahead of it (two minutes, generous for a
  // loaded machine).
  const std::size_t before = device.lines.values().size();
  device.writeLine(payloadLine(Payload::ClientAction{openAction()}));
  std::optional<domain::ClientActionResult> result;
  device.lines.waitFor(
      [&](const std::vector<std::string> &lines) {
        for (std::size_t index = before; index < lines.size(); ++index)
          if (lines[index].find("\"clientActionResult\"") != std::string::npos)
            for (const auto &envelope : envelopesOf({lines[index]}))
              if (const auto *payload = envelope.payload.get<Payload::ClientActionResult>()) {
                result = payload->body;
                return true;
              }
        return false;
      },
      std::chrono::minutes(2));
  ASSERT_TRUE(result) << "no action result";
  EXPECT_FALSE(result->success);
  EXPECT_TRUE(testing::answersPing(device, std::chrono::seconds(10)));
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

} // namespace vesk::host::external_adapter_host_tests
