// The real host program on loopback with the controller tool as a
// controller would be: the hosts it keeps after pairing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "controller/ControllerPreferences.h"
#include "controller/HostRegistry.h"
#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::host {
namespace {

using testing::ProgramProcess;

// The host on loopback, without DNS-SD; what it printed at start.
struct ToolTestHost {
  explicit ToolTestHost(const std::filesystem::path &home, const std::vector<std::string> &environment = {})
      : process({VESK_HOST_PROGRAM, "--bind", "127.0.0.1", "--no-advertise", "--simulated-desktop"}, home, environment),
        code(process.waitForLine("Pairing code: ")), port(process.waitForLine("Listening on port ")),
        settings(process.waitForLine("Settings: ")) {}

  // The id the host keeps in its settings document and gives in pairings.
  std::string helperID() const {
    auto document = json::parse(vesk::testing::readWholeFile(settings));
    if (!document || !document->contains("helper.deviceID"))
      return {};
    return (*document)["helper.deviceID"].get<std::string>();
  }

  ProgramProcess process;
  std::string code;
  std::string port;
  std::filesystem::path settings;
};

// The controller tool over the store folder `store`.
std::vector<std::string> toolArguments(const std::filesystem::path &store, std::vector<std::string> command) {
  std::vector<std::string> arguments = {VESK_CONTROLLER_TOOL, "--store", store.string()};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

// Pairs with the host's current code; the accepted result, or none. With
// `report`, the tool must also have said so on standard error.
std::optional<domain::PairingResult> pairTool(ToolTestHost &host, const std::filesystem::path &home,
                                              const std::filesystem::path &store, const std::string &report = {}) {
  ProgramProcess tool(toolArguments(store, {"pair", "127.0.0.1", host.port, host.code, "phone-T", "Tool Phone"}),
                      home);
  std::optional<domain::PairingResult> accepted;
  tool.lines.waitFor([&](const std::vector<std::string> &lines) {
    for (const auto &line : lines) {
      auto envelope = json::decode<wire::ControllerWireEnvelope>(line);
      const auto *result = envelope ? envelope->payload.get<wire::ControllerWirePayload::PairingResult>() : nullptr;
      if (result && result->body.accepted) {
        accepted = result->body;
        return true;
      }
    }
    return false;
  });
  if (!report.empty()) {
    EXPECT_NE(tool.waitForErrorLine(report), "") << "no report starting " << report;
  }
  return accepted;
}

struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
};

// Runs a command of the tool that needs no host, to its end.
ToolRun runTool(const std::filesystem::path &home, const std::filesystem::path &store,
                std::vector<std::string> command) {
  ProgramProcess tool(toolArguments(store, std::move(command)), home);
  ToolRun run;
  run.status = tool.waitForExit();
  run.lines = tool.lines.values();
  run.errors = tool.errorLines.values();
  return run;
}

std::optional<controller::HostRegistry> printedRegistry(const ToolRun &run) {
  if (run.status != 0 || run.lines.size() != 1)
    return std::nullopt;
  auto registry = json::decode<controller::HostRegistry>(run.lines.front());
  return registry ? std::optional(*registry) : std::nullopt;
}

void writeToolDocument(const std::filesystem::path &store, const std::string &registry) {
  std::filesystem::create_directories(store);
  std::ofstream(store / "controller.json") << R"({"controllerHosts.v1":)" << registry << "}";
}

TEST(ControllerToolHosts, APairedHostIsKeptOnceAsTheActiveOneUntilForgotten) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  std::string helperID;
  {
    ToolTestHost host(home.path());
    auto result = pairTool(host, home.path(), store);
    ASSERT_TRUE(result);
    helperID = host.helperID();
    ASSERT_FALSE(helperID.empty());
    EXPECT_EQ(result->helperID, helperID);
    auto registry = printedRegistry(runTool(home.path(), store, {"hosts"}));
    ASSERT_TRUE(registry);
    EXPECT_EQ(*registry, (controller::HostRegistry{1, {{helperID, result->helperName}}, helperID}));
  }
  {
    // The host started again on the same folders shows the next code.
    ToolTestHost host(home.path());
    ASSERT_TRUE(pairTool(host, home.path(), store));
    auto registry = printedRegistry(runTool(home.path(), store, {"hosts"}));
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->pairedHosts.size(), 1u);
    EXPECT_EQ(registry->activeHostID, helperID);
  }
  auto forgotten = runTool(home.path(), store, {"forget", helperID});
  ASSERT_EQ(forgotten.lines, (std::vector<std::string>{R"({"pairedHosts":[],"version":1})"}));
  EXPECT_EQ(runTool(home.path(), store, {"hosts"}).lines, forgotten.lines);
}

TEST(ControllerToolHosts, AHandWrittenRegistryPrintsAsWrittenAndIsNormalisedByAPairing) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  const std::string written = R"({"activeHostID":"C","pairedHosts":[{"id":"A","name":"First"},)"
                              R"({"id":"","name":"Empty"},{"id":"A","name":"Again"}],"version":1})";
  writeToolDocument(store, written);
  EXPECT_EQ(runTool(home.path(), store, {"hosts"}).lines, std::vector<std::string>{written});

  ToolTestHost host(home.path());
  auto result = pairTool(host, home.path(), store);
  ASSERT_TRUE(result);
  auto registry = printedRegistry(runTool(home.path(), store, {"hosts"}));
  ASSERT_TRUE(registry);
  EXPECT_EQ(*registry, (controller::HostRegistry{1, {{"A", "First"}, {result->helperID, result->helperName}},
                                                 result->helperID}));
}

TEST(ControllerToolHosts, ARegistryThatDoesNotDecodeIsReportedAndLeftWhileThePairingSucceeds) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  writeToolDocument(store, R"({"pairedHosts":"A","version":1})");
  const std::string before = vesk::testing::readWholeFile(store / "controller.json");

  ToolTestHost host(home.path());
  ASSERT_TRUE(pairTool(host, home.path(), store, "the paired hosts in "));
  EXPECT_EQ(vesk::testing::readWholeFile(store / "controller.json"), before);

  auto hosts = runTool(home.path(), store, {"hosts"});
  EXPECT_EQ(hosts.status, 1);
  EXPECT_TRUE(hosts.lines.empty());
  ASSERT_EQ(hosts.errors.size(), 1u);
  EXPECT_NE(hosts.errors.front().find("do not decode"), std::string::npos) << hosts.errors.front();
  EXPECT_EQ(runTool(home.path(), store, {"forget", "A"}).status, 1);
  EXPECT_EQ(vesk::testing::readWholeFile(store / "controller.json"), before);
}

// The tool paired with `host` and connected again as its device, with
// `options` before the command, having said hello.
std::unique_ptr<ProgramProcess> connectedTool(ToolTestHost &host, const std::filesystem::path &home,
                                              const std::filesystem::path &store,
                                              const std::vector<std::string> &options) {
  if (!pairTool(host, home, store))
    return nullptr;
  std::string port = host.process.waitForLine("Listening on port ", 2);
  auto arguments = toolArguments(store, options);
  arguments.insert(arguments.end(), {"connect", "127.0.0.1", port, "phone-T"});
  auto tool = std::make_unique<ProgramProcess>(arguments, home);
  domain::DeviceHello hello;
  hello.deviceID = "phone-T";
  hello.deviceName = "Tool Phone";
  hello.protocolSupport = domain::ControllerProtocolSupport{34, 34};
  tool->writeLine(*json::encode(wire::ControllerWirePayload{wire::ControllerWirePayload::Hello{hello}},
                                json::Style::plain));
  if (tool->waitForLine(R"({"messageID")").empty())
    return nullptr;
  return tool;
}

struct ShapedSend {
  std::string messageID;
  wire::ControllerWirePayload payload;
};

// What the tool reported sending for touches and lifts, in order.
std::vector<ShapedSend> shapedSends(const ProgramProcess &tool) {
  std::vector<ShapedSend> sends;
  for (const auto &line : tool.errorLines.values()) {
    if (!line.starts_with("sent "))
      continue;
    auto space = line.find(' ', 5);
    auto payload = json::decode<wire::ControllerWirePayload>(line.substr(space + 1));
    if (space != std::string::npos && payload)
      sends.push_back({line.substr(5, space - 5), std::move(*payload)});
  }
  return sends;
}

// Waits until the tool reported `count` shaped sends; all of them.
std::vector<ShapedSend> waitForShapedSends(ProgramProcess &tool, std::size_t count) {
  tool.errorLines.waitFor([&](const std::vector<std::string> &lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
             return line.starts_with("sent ");
           })) >= count;
  });
  return shapedSends(tool);
}

// The results the host sent for the message `messageID` among the tool's
// printed lines.
std::vector<domain::ClientActionResult> resultsFor(const std::vector<std::string> &lines,
                                                   const std::string &messageID) {
  std::vector<domain::ClientActionResult> results;
  for (const auto &line : lines) {
    auto envelope = json::decode<wire::ControllerWireEnvelope>(line);
    const auto *result = envelope ? envelope->payload.get<wire::ControllerWirePayload::ClientActionResult>() : nullptr;
    if (result && result->body.requestID.string() == messageID)
      results.push_back(result->body);
  }
  return results;
}

std::optional<domain::ClientActionResult> waitForResult(ProgramProcess &tool, const std::string &messageID) {
  tool.lines.waitFor(
      [&](const std::vector<std::string> &lines) { return !resultsFor(lines, messageID).empty(); });
  auto results = resultsFor(tool.lines.values(), messageID);
  return results.empty() ? std::nullopt : std::optional(results.front());
}

void writeDesktop(const std::filesystem::path &home, bool trusted) {
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": )" << (trusted ? "true" : "false") << "}";
}

std::vector<std::string> desktopEnvironment(const std::filesystem::path &home) {
  return {"VESK_NIMBO_DESKTOP_DESCRIPTION=" + (home / "desktop.json").string()};
}

TEST(ControllerToolJoystick, TheJoystickModeIsStoredInTheUpgradedPreferences) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  std::filesystem::create_directories(store);
  std::ofstream(store / "controller.json")
      << R"({"controllerPreferences":{"version":15,"hapticIntensity":0.4,"clientJoystickMode":"scroll"}})";
  EXPECT_EQ(runTool(home.path(), store, {"--joystick-mode", "pointer", "hosts"}).status, 0);
  auto document = json::parse(vesk::testing::readWholeFile(store / "controller.json"));
  ASSERT_TRUE(document);
  auto preferences = json::fromValue<controller::ControllerPreferences>((*document)["controllerPreferences"]);
  ASSERT_TRUE(preferences);
  EXPECT_EQ((*document)["controllerPreferences"]["version"], 25);
  EXPECT_EQ(preferences->hapticIntensity, 0.4);
  EXPECT_EQ(preferences->clientJoystickMode, controller::ClientJoystickMode::pointer);
  EXPECT_EQ(runTool(home.path(), store, {"--joystick-mode", "sideways", "hosts"}).status, 2);
}

TEST(ControllerToolJoystick, APointerTouchReachesTheJoystickPastTheRealtimeGate) {
  vesk::testing::TemporaryDirectory home;
  writeDesktop(home.path(), false);
  auto store = home / "tool";
  {
    ToolTestHost host(home.path(), desktopEnvironment(home.path()));
    // The Mac's own joystick: the host takes the agent clients' shared
    // route only for a client that advertises it, and none of the built-in
    // agent clients does.
    auto tool = connectedTool(host, home.path(), store,
                              {"--joystick-mode", "pointer", "--radius", "40", "--client", "mac"});
    ASSERT_TRUE(tool);
    tool->writeLine("touch 120 160");
    auto sends = waitForShapedSends(*tool, 1);
    ASSERT_EQ(sends.size(), 1u);
    const auto *realtime = sends[0].payload.get<wire::ControllerWirePayload::ClientRealtime>();
    ASSERT_TRUE(realtime);
    EXPECT_EQ(realtime->body.clientID, domain::ClientID::mac());
    EXPECT_EQ(realtime->body.behaviorID, "mac.joystick.pointer");
    EXPECT_NEAR(realtime->body.interaction.x.value_or(0), 0.6, 1e-9);
    EXPECT_NEAR(realtime->body.interaction.y.value_or(0), 0.8, 1e-9);
    // A ping answered after it: the host has taken the touch.
    const std::string ping = core::Uuid::random().string();
    tool->writeLine(R"({"type":"ping","body":")" + ping + R"("})");
    EXPECT_TRUE(tool->lines.waitFor([&](const std::vector<std::string> &lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string &line) { return line.find(ping) != std::string::npos; });
    }));
    // Stopping the host writes its journal out.
  }
  std::string journal = vesk::testing::readWholeFile(home / "data" / "VESK Nimbo" / "Diagnostics" / "host.jsonl");
  EXPECT_NE(journal.find("mac.joystick.line77.error"), std::string::npos) << journal;
}

TEST(ControllerToolJoystick, APressSizedTouchAndALiftClickInPointerMode) {
  vesk::testing::TemporaryDirectory home;
  writeDesktop(home.path(), true);
  auto store = home / "tool";
  ToolTestHost host(home.path(), desktopEnvironment(home.path()));
  auto tool = connectedTool(host, home.path(), store, {"--joystick-mode", "pointer"});
  ASSERT_TRUE(tool);
  tool->writeLine("touch 1 1");
  tool->writeLine("lift");
  auto sends = waitForShapedSends(*tool, 3);
  ASSERT_EQ(sends.size(), 3u);
  const auto *release = sends[1].payload.get<wire::ControllerWirePayload::ClientRealtime>();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->body.interaction.type, domain::ClientInteractionType::joystickRelease);
  const auto *click = sends[2].payload.get<wire::ControllerWirePayload::ClientAction>();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->body.clientID, domain::ClientID::mac());
  EXPECT_EQ(click->body.behaviorID, "mac.joystick");
  EXPECT_EQ(click->body.interaction.optionID, "pointerClick");
  auto result = waitForResult(*tool, sends[2].messageID);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->detail, "Clicked");
}

TEST(ControllerToolJoystick, InCommandsModeEachPushRunsItsDirectionsCommandOnce) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  auto tool = connectedTool(host, home.path(), store, {"--joystick-mode", "commands"});
  ASSERT_TRUE(tool);
  tool->writeLine("touch 0 -60");
  auto first = waitForShapedSends(*tool, 1);
  ASSERT_EQ(first.size(), 1u);
  const auto *up = first[0].payload.get<wire::ControllerWirePayload::ClientAction>();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body.clientID, domain::ClientID::codex());
  EXPECT_EQ(up->body.behaviorID, "composer.togglePlanMode");
  EXPECT_TRUE(waitForResult(*tool, first[0].messageID));
  // Still pushed: nothing; back within 78% of the radius, then right.
  tool->writeLine("touch 0 -50");
  tool->writeLine("touch 0 -40");
  tool->writeLine("touch 60 0");
  auto sends = waitForShapedSends(*tool, 2);
  ASSERT_EQ(sends.size(), 2u);
  const auto *right = sends[1].payload.get<wire::ControllerWirePayload::ClientAction>();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->body.behaviorID, "navigateForward");
  EXPECT_EQ(resultsFor(tool->lines.values(), first[0].messageID).size(), 1u);
}

} // namespace
} // namespace vesk::host
