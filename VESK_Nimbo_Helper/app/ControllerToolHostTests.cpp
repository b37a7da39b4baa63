// The real host program on loopback with the controller tool as a
// controller would be: the hosts it keeps after pairing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "controller/tool/ToolOutput.h"
#include "controller/ControllerPreferences.h"
#include "controller/HostRegistry.h"
#include "core/JsonCoding.h"
#include "platform/network/TlsConnection.h"
#include "platform/testing/PrivateAvahiNetwork.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::host {
namespace {

using testing::ProgramProcess;

// The host on loopback, without DNS-SD; what it printed at start.
struct ToolTestHost {
  explicit ToolTestHost(const std::filesystem::path &home, const std::vector<std::string> &environment = {})
      : process({vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise",
                 "--simulated-desktop"},
                home, environment),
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
  std::vector<std::string> arguments = {vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store.string()};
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
// `options` before the command, once the host has answered its hello.
std::unique_ptr<ProgramProcess> connectedTool(ToolTestHost &host, const std::filesystem::path &home,
                                              const std::filesystem::path &store,
                                              const std::vector<std::string> &options) {
  if (!pairTool(host, home, store))
    return nullptr;
  std::string port = host.process.waitForLine("Listening on port ", 2);
  auto arguments = toolArguments(store, options);
  arguments.insert(arguments.end(), {"connect", "127.0.0.1", port, "phone-T"});
  auto tool = std::make_unique<ProgramProcess>(arguments, home);
  // The tool says hello by itself; the host's answer comes first.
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


// ---- What the tool says of itself and of the link --------------------------------

// The envelopes the tool printed, decoded.
std::vector<wire::ControllerWireEnvelope> printedEnvelopes(const std::vector<std::string> &lines) {
  std::vector<wire::ControllerWireEnvelope> envelopes;
  for (const auto &line : lines)
    if (auto envelope = json::decode<wire::ControllerWireEnvelope>(line))
      envelopes.push_back(std::move(*envelope));
  return envelopes;
}

struct HelpExample {
  std::string line;
  std::string answer; // a payload type, or "none"
};

// The example payloads of the tool's help, each with the answer it names.
std::vector<HelpExample> helpExamples(const std::vector<std::string> &help) {
  std::vector<HelpExample> examples;
  for (std::size_t index = 0; index + 1 < help.size(); ++index)
    if (help[index].starts_with("    {") && help[index + 1].starts_with("    answer: "))
      examples.push_back({help[index].substr(4), help[index + 1].substr(12)});
  return examples;
}

TEST(ControllerToolHelp, EveryExamplePayloadOfTheHelpIsTakenByTheHostAndAnsweredAsItSays) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  auto help = runTool(home.path(), store, {"--help"});
  ASSERT_EQ(help.status, 0);
  for (const char *command : {"pair HOST PORT CODE", "connect [HOST PORT]", "hosts", "forget HOST-ID"})
    EXPECT_TRUE(std::any_of(help.lines.begin(), help.lines.end(),
                            [&](const std::string &line) { return line.starts_with(std::string("  ") + command); }))
        << command;
  auto examples = helpExamples(help.lines);
  ASSERT_GE(examples.size(), 11u);
  // A dial, a choice and an open each have an example of their key.
  for (const char *key : {R"("delta":)", R"("optionID":)", R"("targetID":)"})
    EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                            [&](const HelpExample &example) { return example.line.find(key) != std::string::npos; }))
        << key;
  // And the help says where the behaviour ids are.
  EXPECT_TRUE(std::any_of(help.lines.begin(), help.lines.end(), [](const std::string &line) {
    return line.find("listed in the answer to clientCatalogRequest") != std::string::npos;
  }));

  // Trusted, with an application in front, so that the Mac client's
  // example key has a window to go to, an output whose volume the dial
  // turns, and the application the open example names installed.
  std::ofstream(home / "desktop.json") << R"({"accessibilityTrusted": true, "frontmost": "com.example.editor",)"
                                       << R"( "audio": {"volume": 0.5, "muted": false},)"
                                       << R"( "applications": [{"bundleIdentifier": "com.example.editor", "name": "Editor"}]})";
  vesk::testing::writeApplicationBundle(home / "Applications" / "Calculator.app",
                                        {{"CFBundleIdentifier", std::string("org.gnome.Calculator.desktop")},
                                         {"CFBundleName", std::string("Calculator")}},
                                        vesk::testing::PropertyListFormat::xml);
  ToolTestHost host(home.path(), desktopEnvironment(home.path()));
  auto tool = connectedTool(host, home.path(), store, {});
  ASSERT_TRUE(tool);
  for (const auto &example : examples) {
    SCOPED_TRACE(example.line);
    const std::size_t before = tool->lines.values().size();
    tool->writeLine(example.line);
    // A ping after it: its pong says the host took the example and the
    // connection lives on. An answer that waits for the desktop may come
    // after the pong: the wait is for both.
    const core::Uuid ping = core::Uuid::random();
    tool->writeLine(*json::encode(wire::ControllerWirePayload{wire::ControllerWirePayload::Ping{ping}},
                                  json::Style::plain));
    auto isPong = [text = ping.string()](const std::string &line) {
      return line.find(R"("type":"pong")") != std::string::npos && line.find(text) != std::string::npos;
    };
    auto answeredSince = [&](const std::vector<std::string> &lines) {
      if (example.answer == "none")
        return true;
      auto envelopes = printedEnvelopes(std::vector<std::string>(
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end()));
      return std::any_of(envelopes.begin(), envelopes.end(),
                         [&](const auto &envelope) { return envelope.payload.type() == example.answer; });
    };
    ASSERT_TRUE(tool->lines.waitFor([&](const std::vector<std::string> &lines) {
      return std::any_of(lines.begin(), lines.end(), isPong) && answeredSince(lines);
    })) << "no " << example.answer;
    auto lines = tool->lines.values();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    auto envelopes = printedEnvelopes(lines);
    std::vector<std::string> answered;
    for (const auto &envelope : envelopes)
      answered.emplace_back(envelope.payload.type());
    const auto errors = tool->errorLines.values();
    EXPECT_TRUE(std::none_of(errors.begin(), errors.end(),
                             [](const std::string &line) { return line.starts_with("not a payload"); }));
    if (example.answer == "none")
      continue;
    EXPECT_NE(std::find(answered.begin(), answered.end(), example.answer), answered.end())
        << "no " << example.answer;
    for (const auto &envelope : envelopes)
      if (const auto *result = envelope.payload.get<wire::ControllerWirePayload::ClientActionResult>()) {
        EXPECT_TRUE(result->body.success) << result->body.detail.value_or("");
      }
  }
}

TEST(ControllerToolPairing, AWrongCodeIsSaidToBeNotAcceptedAndKeepsNothing) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  std::string wrong = host.code;
  ASSERT_FALSE(wrong.empty());
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  ProgramProcess tool(toolArguments(store, {"pair", "127.0.0.1", host.port, wrong, "phone-W"}), home.path());
  // Both ways to a new code are said: the tool cannot see whether the host
  // has a window.
  EXPECT_EQ(tool.waitForErrorLine("the pairing code was not accepted"),
            ": it is wrong, it expired (a code lasts 5 minutes), or pairing closed after 5 wrong codes; get a new code "
            "with \"Generate new code\" in the host's window, or, where the host has no window, by starting "
            "vesk-nimbo-host again, which makes the running host print one");
  EXPECT_EQ(tool.waitForExit(), 1);
  for (const auto &line : tool.errorLines.values())
    EXPECT_EQ(line.find("TLS"), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(store / "controller.json"));
}

// An action and a ping piped into "pair": both wait for the pairing's
// result, since the host answers only a paired device's actions, and both
// are answered; the tool ends with its input.
TEST(ControllerToolPairing, LinesPipedIntoPairAreSentOnceThePairingIsAcceptedAndAnswered) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  auto help = helpExamples(runTool(home.path(), store, {"--help"}).lines);
  auto action = std::find_if(help.begin(), help.end(),
                             [](const HelpExample &example) { return example.answer == "clientActionResult"; });
  ASSERT_NE(action, help.end());
  ProgramProcess tool(toolArguments(store, {"pair", "127.0.0.1", host.port, host.code, "phone-P", "Piped Phone"}),
                      home.path());
  tool.writeLine(action->line);
  tool.writeLine(R"({"type":"ping","body":")" + core::Uuid::random().string() + R"("})");
  tool.endInput();
  auto status = tool.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "it did not end with its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(tool.errorLines.waitFor([](const std::vector<std::string> &lines) {
    return !lines.empty() && lines.back() == "standard input ended";
  }));
  std::vector<std::string> answers;
  for (const auto &envelope : printedEnvelopes(tool.lines.values())) {
    const auto type = std::string(envelope.payload.type());
    if (type == "pairingResult" || type == "clientActionResult" || type == "pong")
      answers.push_back(type);
  }
  // The pong may come before the action's result; both after the pairing's.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.front(), "pairingResult");
  std::sort(answers.begin() + 1, answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"pairingResult", "clientActionResult", "pong"}));
}

// The host in the printed registry: the address and port it was last
// reached at.
std::optional<std::pair<std::string, std::string>> lastEndpointOf(const ToolRun &run, const std::string &hostID) {
  if (run.status != 0 || run.lines.size() != 1)
    return std::nullopt;
  auto document = json::parse(run.lines.front());
  if (!document)
    return std::nullopt;
  for (const auto &host : (*document)["pairedHosts"])
    if (host.value("id", "") == hostID && host.contains("lastAddress") && host.contains("lastPort"))
      return std::pair(host["lastAddress"].get<std::string>(), std::to_string(host["lastPort"].get<int>()));
  return std::nullopt;
}

TEST(ControllerToolConnection, ConnectSaysHelloGoesWhereItLastReachedTheHostAndSaysWhenTheHostGoesAway) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  auto paired = pairTool(host, home.path(), store);
  ASSERT_TRUE(paired);
  EXPECT_EQ(lastEndpointOf(runTool(home.path(), store, {"hosts"}), paired->helperID),
            std::pair(std::string("127.0.0.1"), host.port));
  // Once paired, the host makes its listener again, on the same port.
  const std::string port = host.process.waitForLine("Listening on port ", 2);
  {
    ProgramProcess tool(toolArguments(store, {"connect", "127.0.0.1", port, "phone-T"}), home.path());
    // The host's answer to the hello the tool said under the paired name,
    // and the catalogue the hello made the host send.
    auto answer = tool.waitForLine(R"({"messageID")");
    ASSERT_NE(answer.find(R"("type":"hello")"), std::string::npos) << answer;
    EXPECT_TRUE(tool.lines.waitFor([](const std::vector<std::string> &lines) {
      return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find(R"("type":"clientCatalog")") != std::string::npos;
      });
    }));
  }
  EXPECT_EQ(lastEndpointOf(runTool(home.path(), store, {"hosts"}), paired->helperID),
            std::pair(std::string("127.0.0.1"), port));

  // Lines given before the connection is up, then the end of its input: it
  // sends them, prints their answers and ends by itself.
  {
    auto help = helpExamples(runTool(home.path(), store, {"--help"}).lines);
    auto action = std::find_if(help.begin(), help.end(),
                               [](const HelpExample &example) { return example.answer == "clientActionResult"; });
    ASSERT_NE(action, help.end());
    ProgramProcess tool(toolArguments(store, {"connect", "127.0.0.1", port, "phone-T"}), home.path());
    const std::string ping = core::Uuid::random().string();
    tool.writeLine(action->line);
    tool.writeLine(R"({"type":"ping","body":")" + ping + R"("})");
    tool.endInput();
    auto status = tool.waitForExit(vesk::testing::eventBound);
    ASSERT_TRUE(status) << "it did not end with its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(tool.errorLines.waitFor([](const std::vector<std::string> &lines) {
      return !lines.empty() && lines.back() == "standard input ended";
    }));
    EXPECT_TRUE(tool.lines.waitFor([](const std::vector<std::string> &lines) {
      bool result = false;
      bool pong = false;
      for (const auto &envelope : printedEnvelopes(lines)) {
        result = result || envelope.payload.type() == "clientActionResult";
        pong = pong || envelope.payload.type() == "pong";
      }
      return result && pong;
    })) << "the answers were not printed";
  }

  // Without an address it goes there; when the host ends, it says so.
  ProgramProcess tool(toolArguments(store, {"connect", "phone-T"}), home.path());
  EXPECT_EQ(tool.waitForErrorLine("connected as "), "phone-T to 127.0.0.1 port " + port);
  ASSERT_FALSE(tool.waitForLine(R"({"messageID")").empty());
  host.process.stop(SIGTERM);
  EXPECT_NE(tool.waitForErrorLine("the host "), "");
  EXPECT_EQ(tool.waitForExit(), tool.errorLines.values().back().starts_with("the host closed") ? 0 : 1);
}

using testing::peakResidentBytes;
using testing::residentBytes;

// Standard input with no line's end for 100 MB (a file piped by mistake, a
// generator that runs away): the tool drops the line once it passes what
// a frame carries (it could never be sent), says so with its length, holds
// no more of it than that, and sends the line after it.
TEST(ControllerToolConnection, ALineLongerThanAFrameIsDroppedInBoundedMemoryAndTheNextLineIsSent) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  ASSERT_TRUE(pairTool(host, home.path(), store));
  const std::string port = host.process.waitForLine("Listening on port ", 2);
  ProgramProcess tool(toolArguments(store, {"connect", "127.0.0.1", port, "phone-T"}), home.path(),
                      // What is freed goes back at once, so that the
                      // resident size is what the tool holds.
                      {"ASAN_OPTIONS=quarantine_size_mb=0"}, ProgramProcess::StandardError::recorded);
  // Once the hello's answers are in: what they cost is no part of the
  // line's.
  ASSERT_TRUE(tool.waitForLineContaining({R"("type":"clientCatalog")"}));
  const auto before = residentBytes(tool.pid());
  const std::string mebibyte(1024 * 1024, 'x');
  for (int index = 0; index < 100; ++index)
    tool.writeBytes(mebibyte);
  const std::string ping = core::Uuid::random().string();
  tool.writeBytes("\n");
  tool.writeLine(R"({"type":"ping","body":")" + ping + R"("})");
  EXPECT_EQ(tool.waitForErrorLine("an input line of "),
            "104857600 bytes was dropped: it is longer than the 41943040 bytes (40 MiB) a frame carries");
  EXPECT_TRUE(tool.waitForLineContaining({R"("type":"pong")", ping})) << "the line after it was not sent";
  const auto grown = peakResidentBytes(tool.pid()) - before;
  std::cout << "the tool held at most " << grown / (1024 * 1024) << " MiB more while it read the line\n";
  EXPECT_LT(grown, std::int64_t{64'000'000});
}

// Connections to `port` on IPv4 loopback whose handshake the kernel has
// completed, from the client's side: those that wait in the listener's
// queue until the program takes them, among them.
int establishedTo(const std::string &port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(std::stoul(port)));
  std::ifstream table("/proc/net/tcp");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(std::string(":") + hexPort) && state == "01")
      ++count;
  }
  return count;
}

// "connect" as soon as "pair" has its result, in the second of the
// pairing: the host takes the new device's key only as its listener starts
// again, half a second after the pairing, and a handshake that comes
// before is refused; the tool tries once more a second later, and
// connects. The sanitized tool takes longer than that half second to
// start: the host is held (SIGSTOP) from the pairing's result until the
// tool's connection waits in its queue, which it takes, as it goes on,
// before its listener starts again.
TEST(ControllerToolConnection, ConnectInTheSecondOfItsOwnPairingConnects) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  ToolTestHost host(home.path());
  ProgramProcess pair(toolArguments(store, {"pair", "127.0.0.1", host.port, host.code, "phone-T", "Tool Phone"}),
                      home.path());
  // The result is printed once the key is kept.
  ASSERT_TRUE(pair.waitForLineContaining({R"("type":"pairingResult")", R"("accepted":true)"}));
  const pid_t hostPid = host.process.pid();
  ASSERT_EQ(::kill(hostPid, SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{hostPid};
  const auto listening = [&] {
    const auto lines = host.process.lines.values();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string &line) { return line.starts_with("Listening on port "); });
  };
  const auto restartedBefore = listening() > 1;
  const int before = establishedTo(host.port);
  ProgramProcess tool(toolArguments(store, {"connect", "127.0.0.1", host.port, "phone-T"}), home.path());
  ASSERT_TRUE(vesk::testing::eventually([&] { return establishedTo(host.port) > before; }))
      << "the tool's connection never reached the host's queue";
  ASSERT_EQ(::kill(hostPid, SIGCONT), 0);

  EXPECT_EQ(tool.waitForErrorLine("connected as "), "phone-T to 127.0.0.1 port " + host.port);
  auto answer = tool.waitForLine(R"({"messageID")");
  EXPECT_NE(answer.find(R"("type":"hello")"), std::string::npos) << answer;
  const auto said = tool.errorLines.values();
  for (const auto &line : said)
    EXPECT_FALSE(line.starts_with("the host did not accept the key")) << line;
  if (restartedBefore) {
    std::cout << "the host's listener took the key before the test held it: nothing was refused\n";
    return;
  }
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string &line) {
    return line == "the host did not take the key of phone-T yet (it takes a new device's key half a second after "
                   "the pairing); trying once more in 1 s";
  })) << "the first handshake was not refused";
}

// What the host's end of its established connections on `port` has sent
// and the other end has not taken: /proc/net/tcp's send queue of each. On
// loopback a sent segment is taken at once while the receiver has room,
// so that more than a segment or two here means the receiver's buffer is
// full.
std::uint64_t untakenFromHost(const std::string &port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(std::stoul(port)));
  std::ifstream table("/proc/net/tcp");
  std::uint64_t untaken = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.ends_with(std::string(":") + hexPort) && state == "01" && queues.find(':') != std::string::npos)
      untaken += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return untaken;
}

// The tool's output piped into a reader that stalls: the tool takes from
// the host no more than it holds unprinted (ToolOutput.h's window), so the
// host sees the slow reader it is and closes it as one, and the tool's
// memory does not grow with what the host would send.
//
// The tool's loop stops at the first answer it cannot print, the host's
// hello, and the lines it has not sent by then wait with it: the requests
// are given before its connection is up, with the host held, so that all
// of them go out with its hello. Each asks for the catalogue, which holds
// an adapter's manifest of almost 1 MiB: an answer the host makes from
// what it holds and never folds into a later one (a newer state of a
// client replaces one still queued for the connection), so that what the
// host sends is some 60 MB however a loaded machine paces it, past the
// tool's window, the system's socket buffers between the two (some MB)
// and the host's own high-water mark.
//
// The host's close counts from when its own send queue stops moving, and
// that queue holds nothing until those buffers are full: the test waits
// for them to fill, then gives the host its progress timeout, rather than
// one bound from the requests.
TEST(ControllerToolConnection, WithItsOutputStalledTheToolReadsOnlyWhatItCanPrintAndTheHostClosesItAsASlowReader) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  auto manifest = adapters::testing::sampleAdapterManifest();
  manifest.client.presentationMetadata["artwork"] = domain::ClientValue::string(std::string(1'000'000, 'A'));
  testing::InstalledTestAdapter adapter(
      home.path(), {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}},
      manifest);
  ToolTestHost host(home.path());
  ASSERT_TRUE(pairTool(host, home.path(), store));
  const std::string port = host.process.waitForLine("Listening on port ", 2);
  const std::string request = R"({"type":"clientCatalogRequest"})";
  {
    // The catalogue holds the adapter's manifest before the stalled tool
    // asks.
    ProgramProcess reader(toolArguments(store, {"connect", "127.0.0.1", port, "phone-T"}), home.path());
    reader.writeLine(request);
    ASSERT_TRUE(reader.waitForLineContaining({R"("type":"clientCatalog")", R"("artwork":"AAAA)"}))
        << "the catalogue never held the adapter's manifest";
  }

  // While the host is held the tool's connection cannot be up: the lines
  // it has read by then wait for it, and go as it comes up.
  const pid_t hostPid = host.process.pid();
  ASSERT_EQ(::kill(hostPid, SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{hostPid};
  ProgramProcess tool(toolArguments(store, {"connect", "127.0.0.1", port, "phone-T"}), home.path(),
                      // What is freed goes back at once, so that the
                      // resident size is what the tool holds.
                      {"ASAN_OPTIONS=quarantine_size_mb=0"}, ProgramProcess::StandardError::recorded,
                      ProgramProcess::StandardOutput::stalled);
  // As many as the tool holds unsent.
  constexpr int requests = 64;
  for (int index = 0; index < requests; ++index)
    tool.writeLine(request);
  ASSERT_TRUE(vesk::testing::eventually([&] { return tool.unreadInput() == 0; }))
      << "the tool never read its requests";
  const auto before = residentBytes(tool.pid());
  ASSERT_EQ(::kill(hostPid, SIGCONT), 0);
  ASSERT_NE(tool.waitForErrorLine("connected as "), "");

  // The socket buffers full: what the host sends stays with it.
  const auto journalled = [&] {
    return testing::hostJournalText(home.path()).find("connection.peer.slowConsumer") != std::string::npos;
  };
  EXPECT_TRUE(vesk::testing::eventually([&] { return journalled() || untakenFromHost(port) > 256 * 1024; }))
      << "the tool's socket never stopped taking what the host sent";
  // The host's own bound: nothing taken for its progress timeout.
  EXPECT_TRUE(vesk::testing::eventually(
      journalled, std::chrono::duration_cast<std::chrono::milliseconds>(platform::tlsSendProgressTimeout) +
                      vesk::testing::eventBound))
      << "the host never took the tool for a slow reader";
  // What the window holds, a few catalogues decoded beside their text with
  // the reads under way, is some tens of MiB here; the answers read
  // without a window, over 100 MiB by then.
  const auto grown = residentBytes(tool.pid()) - before;
  std::cout << "the tool grew by " << grown / (1024 * 1024) << " MiB while stalled\n";
  EXPECT_LT(grown, static_cast<std::int64_t>(16 * controller::ToolOutputWindow::maximumBytes))
      << grown << " bytes more while stalled";

  tool.resumeOutput();
  const auto status = tool.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "the tool still runs after the host closed its connection";
  // One catalogue comes unasked, with the hello's answer.
  std::size_t catalogues = 0;
  for (const auto &envelope : printedEnvelopes(tool.lines.values()))
    catalogues += envelope.payload.get<wire::ControllerWirePayload::ClientCatalog>() ? 1 : 0;
  EXPECT_LE(catalogues, static_cast<std::size_t>(requests)) << "every answer came: the host was never held up";
}

TEST(ControllerToolConnection, AHostNotFoundWhereItWasIsLookedUpByDNSSDAndItsAbsenceNamesBind) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  std::string port;
  {
    ToolTestHost host(home.path());
    ASSERT_TRUE(pairTool(host, home.path(), store));
    port = host.port;
  }
  // Nothing listens there any more. No DNS-SD daemon is reachable on this
  // bus address, so the lookup fails, and says why.
  ProgramProcess tool(toolArguments(store, {"connect", "phone-T"}), home.path(),
                      {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()});
  auto looking = tool.waitForErrorLine("the host is not at 127.0.0.1 port " + port);
  EXPECT_NE(looking.find("; looking for it by DNS-SD"), std::string::npos) << looking;
  EXPECT_EQ(tool.waitForExit(), 1);
  // Why, and what keeps the host where the tool last reached it.
  const std::string refusal = tool.errorLines.values().back();
  EXPECT_NE(refusal.find("DNS-SD is not available"), std::string::npos) << refusal;
  EXPECT_TRUE(refusal.ends_with("; a host started with --bind ADDRESS:PORT keeps its port across restarts, where "
                                "connect finds it without DNS-SD"))
      << refusal;
}


// ---- Finding a host that moved, on a network of the test's own -------------------

// The DNS-SD lookup needs a responder and a network that is not the
// machine's: the test runs again in a private network of its own.
constexpr const char *privateNetworkVariable = "VESK_TOOL_DNSSD_NAMESPACE";

TEST(ControllerToolConnection, AHostStartedAgainOnAnotherPortIsFoundAgainByDNSSD) {
  if (!std::getenv(privateNetworkVariable)) {
    if (auto refused = platform::testing::privateNetworkRefused({"unshare", "ip", "dbus-daemon", "avahi-daemon"}))
      GTEST_SKIP() << "SKIPPED: " << *refused;
    auto inside = platform::testing::runAgainInPrivateNetwork(
        privateNetworkVariable, "ControllerToolConnection.AHostStartedAgainOnAnotherPortIsFoundAgainByDNSSD");
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
    return;
  }

  vesk::testing::TemporaryDirectory home;
  platform::testing::PrivateAvahiNetwork network(home.path());
  auto started = network.start();
  ASSERT_EQ(started.status, 0) << started.output;
  auto store = home / "tool";
  const std::vector<std::string> arguments = {vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "0.0.0.0",
                                              "--simulated-desktop"};
  auto host = std::make_unique<ProgramProcess>(arguments, home.path());
  const std::string code = host->waitForLine("Pairing code: ");
  const std::string port = host->waitForLine("Listening on port ");
  // Said once the daemon took it, with whether it offers pairing.
  ASSERT_TRUE(host->waitForLine("Advertised as ").ends_with("\" (pairing=1)"));
  {
    ProgramProcess pairing(toolArguments(store, {"pair", "192.0.2.1", port, code, "phone-D"}), home.path());
    ASSERT_NE(pairing.waitForErrorLine("paired; "), "");
  }
  // The listener that takes device keys keeps the port, and its
  // advertisement no longer offers pairing, which the pairing closed.
  ASSERT_EQ(host->waitForLine("Listening on port ", 2), port);
  ASSERT_TRUE(host->waitForLine("Advertised as ", 2).ends_with("\" (pairing=0)"));

  // Started again, the host listens where the system says now.
  host->stop(SIGTERM);
  host = std::make_unique<ProgramProcess>(arguments, home.path());
  const std::string moved = host->waitForLine("Listening on port ");
  ASSERT_NE(moved, port);
  ASSERT_FALSE(host->waitForLine("Advertised as ").empty());

  ProgramProcess tool(toolArguments(store, {"connect", "phone-D"}), home.path());
  EXPECT_NE(tool.waitForErrorLine("the host is not at 192.0.2.1 port " + port), "");
  const std::string found = tool.waitForErrorLine("found the host by DNS-SD at ");
  EXPECT_TRUE(found.ends_with(" port " + moved)) << found;
  auto answer = tool.waitForLine(R"({"messageID")");
  EXPECT_NE(answer.find(R"("type":"hello")"), std::string::npos) << answer;
}

} // namespace
} // namespace vesk::host
