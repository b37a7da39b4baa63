// The Claude client in the real host program, driven by the controller
// tool: on this computer Claude Desktop is not installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;

TEST(ClaudeHostProgram, TheClaudeClientIsCataloguedReportsClaudeMissingAndAnswersThroughItsService) {
  vesk::testing::TemporaryDirectory home;
  testing::HostProcess host(home.path());
  auto paired = testing::pairedControllerTool(host, home.path(), "phone-C", "Claude Phone");
  ASSERT_TRUE(paired);
  testing::ChildProcess &device = *paired;

  ASSERT_NO_FATAL_FAILURE(testing::expectEveryClientCatalogued(device));

  // Once the service has looked (its first state may come before).
  auto state = testing::waitForPayload<Payload::ClientState>(device, 0, [](const domain::ClientStateSnapshot &candidate) {
    return candidate.clientID == domain::ClientID::claude() && candidate.detail == "Claude Desktop is not installed";
  });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->servicePhase, domain::ClientServicePhase::unavailable);
  EXPECT_TRUE(state->resources.empty());
  EXPECT_FALSE(state->runtimeVersion);

  // Sends one action and waits for its result.
  auto act = [&device](std::string behaviorID, std::optional<std::string> target = std::nullopt) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::claude();
    action.behaviorID = std::move(behaviorID);
    action.targetID = std::move(target);
    action.interaction.type = domain::ClientInteractionType::press;
    auto result = testing::sendAction(device, std::move(action));
    EXPECT_TRUE(result);
    return result.value_or(domain::ClientActionResult{});
  };
  // The adapter refuses a task it does not list; the service finds no
  // Claude Desktop to open a new task in.
  auto open = act("resource.open", "local_missing");
  EXPECT_FALSE(open.success);
  EXPECT_EQ(open.detail, "Claude task not found");
  EXPECT_EQ(open.failure, domain::ClientActionFailure::targetNotFound);
  auto newTask = act("newTask");
  EXPECT_FALSE(newTask.success);
  EXPECT_EQ(newTask.detail, "Claude Desktop is not installed");
  EXPECT_EQ(newTask.failure, domain::ClientActionFailure::internalFailure);
  ASSERT_TRUE(newTask.resultingState);
  EXPECT_EQ(newTask.resultingState->clientID, domain::ClientID::claude());

  // The client's start registered the status hook in Claude Code's settings
  // below the program's home folder.
  const auto settings = home.path() / ".claude/settings.json";
  EXPECT_TRUE(automation::testing::eventually([&] {
    return automation::testing::readWholeFile(settings).find("ClaudeStatusHook.sh") != std::string::npos;
  })) << automation::testing::readWholeFile(settings);
}

} // namespace
} // namespace vesk::host
