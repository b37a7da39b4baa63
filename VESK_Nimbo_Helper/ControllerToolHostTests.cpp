// The real host program on loopback with the controller tool as a
// controller would be: the hosts it keeps after pairing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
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
  // The waits read what the process prints, so construction returns with the values a controller
  // needs to connect.
  explicit ToolTestHost(const std::filesystem::path &home)
      : process({VESK_HOST_PROGRAM, "--bind", "127.0.0.1", "--no-advertise"}, home),
        code(process.waitForLine("Pairing code: ")), port(process.waitForLine("Listening on port ")),
        settings(process.waitForLine("Settings: ")) {}

  // The id the host keeps in its settings document and gives in pairings.
  std::string helperID() const {
    // Read from disk at each call. The key is one flat name with a dot in it, not a path into
    // nested objects; a document that does not parse or lacks it gives an empty string.
    auto document = json::parse(vesk::testing::readWholeFile(settings));
    if (!document || !document->contains("helper.deviceID"))
      return {};
    return (*document)["helper.deviceID"].get<std::string>();
  }

  // Must stay the first member: members are initialised in the order of declaration, and the
  // others are read from this process's output.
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
  // The predicate leaves its finding in `accepted`. Lines that are no envelope, carry another
  // payload or refuse the pairing are passed over, so a wait that ends without an acceptance shows
  // as none.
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
  // Checked while the tool object still exists. EXPECT rather than ASSERT, because ASSERT cannot
  // be used in a function that returns a value.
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
  // The exit comes first, so that the lines copied below are those of a finished run.
  run.status = tool.waitForExit();
  run.lines = tool.lines.values();
  run.errors = tool.errorLines.values();
  return run;
}

std::optional<controller::HostRegistry> printedRegistry(const ToolRun &run) {
  // A registry counts as printed only if the tool succeeded and wrote exactly one line; a line
  // that does not decode gives none as well.
  if (run.status != 0 || run.lines.size() != 1)
    return std::nullopt;
  auto registry = json::decode<controller::HostRegistry>(run.lines.front());
  return registry ? std::optional(*registry) : std::nullopt;
}

void writeToolDocument(const std::filesystem::path &store, const std::string &registry) {
  // The tool has not run yet, so its folder may not exist.
  std::filesystem::create_directories(store);
  // The registry text goes in as it is, which lets a test store a shape the tool would not write.
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(store / "controller.json") << R"({"controllerHosts.v1":)" << registry << "}";
}

TEST(ControllerToolHosts, APairedHostIsKeptOnceAsTheActiveOneUntilForgotten) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  std::string helperID;
  {
    // The block ends this host before the next one starts on the same home folder.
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
    // The second pairing finds the entry by the host's id, which the host kept across its restart,
    // so the list does not grow to two.
    ASSERT_EQ(registry->pairedHosts.size(), 1u);
    EXPECT_EQ(registry->activeHostID, helperID);
  }
  auto forgotten = runTool(home.path(), store, {"forget", helperID});
  // Forgetting the active host clears the active id too: the printed object has no such key. The
  // next run prints the same line, so the change was stored.
  ASSERT_EQ(forgotten.lines, (std::vector<std::string>{R"({"pairedHosts":[],"version":1})"}));
  EXPECT_EQ(runTool(home.path(), store, {"hosts"}).lines, forgotten.lines);
}

TEST(ControllerToolHosts, AHandWrittenRegistryPrintsAsWrittenAndIsNormalisedByAPairing) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  // Three irregularities at once: an active id that is not in the list, an entry with an empty id,
  // and a second entry for "A". Listing the hosts shows them unchanged.
  const std::string written = R"({"activeHostID":"C","pairedHosts":[{"id":"A","name":"First"},)"
                              R"({"id":"","name":"Empty"},{"id":"A","name":"Again"}],"version":1})";
  writeToolDocument(store, written);
  EXPECT_EQ(runTool(home.path(), store, {"hosts"}).lines, std::vector<std::string>{written});

  ToolTestHost host(home.path());
  auto result = pairTool(host, home.path(), store);
  ASSERT_TRUE(result);
  auto registry = printedRegistry(runTool(home.path(), store, {"hosts"}));
  ASSERT_TRUE(registry);
  // Of the three written entries only the first "A" is left; the empty id and the repeated "A" are
  // gone. The new host is appended and replaces "C" as the active one.
  EXPECT_EQ(*registry, (controller::HostRegistry{1, {{"A", "First"}, {result->helperID, result->helperName}},
                                                 result->helperID}));
}

TEST(ControllerToolHosts, ARegistryThatDoesNotDecodeIsReportedAndLeftWhileThePairingSucceeds) {
  vesk::testing::TemporaryDirectory home;
  auto store = home / "tool";
  // Well-formed JSON with a string where the list belongs, so it is the decoding that fails and
  // not the parsing.
  writeToolDocument(store, R"({"pairedHosts":"A","version":1})");
  const std::string before = vesk::testing::readWholeFile(store / "controller.json");

  ToolTestHost host(home.path());
  // The tool reports that it could not keep the host, yet the pairing itself is accepted.
  ASSERT_TRUE(pairTool(host, home.path(), store, "the paired hosts in "));
  EXPECT_EQ(vesk::testing::readWholeFile(store / "controller.json"), before);

  auto hosts = runTool(home.path(), store, {"hosts"});
  EXPECT_EQ(hosts.status, 1);
  EXPECT_TRUE(hosts.lines.empty());
  ASSERT_EQ(hosts.errors.size(), 1u);
  EXPECT_NE(hosts.errors.front().find("do not decode"), std::string::npos) << hosts.errors.front();
  // Forgetting must fail as well, rather than write an empty registry over a document it could not
  // decode.
  EXPECT_EQ(runTool(home.path(), store, {"forget", "A"}).status, 1);
  EXPECT_EQ(vesk::testing::readWholeFile(store / "controller.json"), before);
}

} // namespace
} // namespace vesk::host
