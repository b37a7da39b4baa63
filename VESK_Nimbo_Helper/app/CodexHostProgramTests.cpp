// The Codex client in the real host program on the simulated desktop,
// driven by the controller tool: the ChatGPT application is a described
// bundle with the fake runtime inside it, the threads it lists lie in a
// temporary home, and its thread links go to the application whose bundle
// claims their scheme.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "core/JsonCoding.h"
#include "test_support/BuildPaths.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;

constexpr const char *threadScript = R"({"methods":{
  "account/read":[{"result":{"requiresOpenaiAuth":false}}],
  "thread/list":[{"result":{"data":[
    {"id":"t2","name":"Task 2","recencyAt":30,"cwd":"/src"},
    {"id":"t1","name":"Task 1","recencyAt":20,"cwd":"/src"},
    {"id":"t0","name":"Task 0","recencyAt":10,"cwd":"/src"}]}}]}})";

// The ChatGPT application at `bundle`: its dictionary claims the "codex"
// scheme (or not) and its runtime is the fake, answering with three threads.
void writeChatGPTBundle(const std::filesystem::path &bundle, bool claimsCodexLinks) {
  vesk::testing::writeApplicationBundle(
      bundle, {{"CFBundleIdentifier", std::string("com.openai.codex")}, {"CFBundleName", std::string("ChatGPT")}},
      vesk::testing::PropertyListFormat::xml,
      claimsCodexLinks ? vesk::testing::PropertyListURLTypes{{"codex"}} : vesk::testing::PropertyListURLTypes{});
  const auto resources = bundle / "Contents" / "Resources";
  std::filesystem::create_directories(resources);
  std::filesystem::copy_file(vesk::testing::buildPath("VESK_FAKE_CODEX_APP_SERVER"), resources / "codex");
  std::ofstream(resources / "fake-script.json") << threadScript;
}

bool isCodex(const domain::ClientStateSnapshot &state) { return state.clientID == domain::ClientID::codex(); }

// Opens the second listed thread as a controller does; its result.
std::optional<domain::ClientActionResult> openListedThread(const std::filesystem::path &home, bool claimsCodexLinks) {
  writeChatGPTBundle(home / "bundles" / "ChatGPT.app", claimsCodexLinks);
  std::filesystem::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / ".codex-global-state.json") << R"({"projectless-thread-ids":["t0","t1","t2"]})";
  std::ofstream(home / "desktop.json")
      << R"({"accessibilityTrusted": true, "installedApplications": [{"location": "/Applications/ChatGPT.app", )"
      << R"("bundleFolder": )" << *json::encode((home / "bundles" / "ChatGPT.app").string(), json::Style::plain)
      << "}]}";

  testing::HostProcess host(home, {"VESK_NIMBO_DESKTOP_DESCRIPTION=" + (home / "desktop.json").string()});
  auto paired = testing::pairedControllerTool(host, home, "phone-X", "Codex Phone");
  if (!paired) {
    ADD_FAILURE() << "not paired";
    return std::nullopt;
  }
  testing::ChildProcess &device = *paired;
  auto listed = testing::waitForPayload<Payload::ClientState>(
      device, 0, [](const auto &state) { return isCodex(state) && state.resources.size() == 3; });
  if (!listed) {
    ADD_FAILURE() << "the threads were never listed";
    return std::nullopt;
  }
  EXPECT_EQ(listed->resources[1].id, "t1");
  EXPECT_EQ(listed->resources[1].title, "Task 1");

  domain::ClientAction open;
  open.clientID = domain::ClientID::codex();
  open.behaviorID = "resource.open";
  open.targetID = listed->resources[1].id;
  open.expectedMappingRevision = listed->mappingRevision;
  open.interaction.type = domain::ClientInteractionType::press;
  return testing::sendAction(device, open);
}

TEST(CodexHostProgram, AListedThreadOpensInTheApplicationThatClaimsCodexLinks) {
  vesk::testing::TemporaryDirectory home;
  auto opened = openListedThread(home.path(), true);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened Task 1");
  ASSERT_TRUE(opened->resultingState);
  EXPECT_EQ(opened->resultingState->selectedResourceID, "t1");
}

// The same application without the claim: nothing opens the link, so the
// thread cannot be shown.
TEST(CodexHostProgram, AThreadLinkNoApplicationClaimsIsRefused) {
  vesk::testing::TemporaryDirectory home;
  auto opened = openListedThread(home.path(), false);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->success);
  EXPECT_EQ(opened->detail, "The selected task is unavailable");
}

} // namespace
} // namespace vesk::host
