/*
 * Checks the conversation readers with tables of JSON states, each parsed, passed to the readers
 * and compared with the expected answers. One table runs both request readers on the same state,
 * because they differ on approvals without an id. The others pin down the order of the settings
 * sources, where trimming applies, and how blank text differs from absent text. Each row's name is
 * added to the failure message, since the rows share one loop.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/chatgpt/ChatGPTConversationReaders.h"
#include "clients/chatgpt/ChatGPTIPCMessages.h"
#include "clients/chatgpt/testing/ChatGPTTestSupport.h"

namespace vesk::clients {
namespace {

using domain::ClientValue;
using chatgpt::testing::parsed;

// The rows list requests oldest first, as the state does, so the last entry of each array is the
// first one the readers meet.
TEST(ChatGPTConversationReaders, AttentionAndPendingRequestWalkNewestFirst) {
  using A = ChatGPTThreadAttention;
  using F = ChatGPTIPCFailure;
  // `pendingID` selects what is checked: with a value the row expects a pending approval and
  // `kind` counts, without one it expects an error and `failure` counts. The unused field of a row
  // is just filled in with `F{}` or `{}`.
  struct Case {
    const char *name;
    const char *state;
    A attention;
    std::optional<const char *> pendingID; // JSON text of the id
    ChatGPTApprovalKind kind;
    F failure;
  };
  // The rows with an approval that lacks an id are where the two readers part. Attention is
  // `waitingForApproval` in both, yet the pending request fails with `noApprovalRequest` when the
  // approval stands alone and with `unsupportedApprovalRequest` when an input request with an id
  // lies behind it.
  const Case cases[] = {
      {"approval newer than input",
       R"({"requests":[{"method":"item/tool/requestUserInput","id":1},{"method":"item/fileChange/requestApproval","id":2}]})",
       A::waitingForApproval, "2", ChatGPTApprovalKind::fileChange, F{}},
      {"input newer than approval",
       R"({"requests":[{"method":"item/fileChange/requestApproval","id":2},{"method":"item/tool/requestUserInput","id":1}]})",
       A::waitingForApproval, "2", ChatGPTApprovalKind::fileChange, F{}},
      {"only input requests",
       R"({"requests":[{"method":"item/tool/requestUserInput","id":1},{"method":"mcpServer/elicitation/request","id":3}]})",
       A::waitingForInput, std::nullopt, {}, F::unsupportedApprovalRequest},
      {"approval without an id", R"({"requests":[{"method":"item/commandExecution/requestApproval"}]})",
       A::waitingForApproval, std::nullopt, {}, F::noApprovalRequest},
      {"approval without an id behind an input",
       R"({"requests":[{"method":"item/tool/requestUserInput","id":1},{"method":"item/commandExecution/requestApproval"}]})",
       A::waitingForApproval, std::nullopt, {}, F::unsupportedApprovalRequest},
      {"a null id is present", R"({"requests":[{"method":"item/commandExecution/requestApproval","id":null}]})",
       A::waitingForApproval, "null", ChatGPTApprovalKind::commandExecution, F{}},
      {"the newest of two approvals",
       R"({"requests":[{"method":"item/commandExecution/requestApproval","id":"old"},{"method":"item/permissions/requestApproval","id":"new"}]})",
       A::waitingForApproval, "\"new\"", ChatGPTApprovalKind::permissions, F{}},
      {"unknown methods and malformed entries are passed over",
       R"({"requests":[{"method":"item/fileChange/requestApproval","id":5},{"method":"other","id":6},{},7,{"method":3,"id":8}]})",
       A::waitingForApproval, "5", ChatGPTApprovalKind::fileChange, F{}},
      {"not an object", "[1,2]", A::none, std::nullopt, {}, F::noApprovalRequest},
      {"no requests", R"({"latestModel":"m"})", A::none, std::nullopt, {}, F::noApprovalRequest},
      {"requests not an array", R"({"requests":{}})", A::none, std::nullopt, {}, F::noApprovalRequest},
      {"empty requests", R"({"requests":[]})", A::none, std::nullopt, {}, F::noApprovalRequest},
  };
  for (const auto &c : cases) {
    ClientValue state = parsed(c.state);
    EXPECT_EQ(threadAttention(state), c.attention) << c.name;
    auto pending = latestPendingRequest(state);
    if (c.pendingID) {
      // An ASSERT ends the whole test, so the rows after a failing one do not run. It has to come
      // before the lines below, which read through `pending`.
      ASSERT_TRUE(pending.has_value()) << c.name;
      // The expected id is parsed from JSON text, so the comparison covers its type too: "2" means
      // a number, "\"new\"" a string and "null" a null value.
      EXPECT_EQ(pending->requestID, parsed(*c.pendingID)) << c.name;
      EXPECT_EQ(pending->kind, c.kind) << c.name;
    } else {
      ASSERT_FALSE(pending.has_value()) << c.name;
      EXPECT_EQ(pending.error().kind, c.failure) << c.name;
    }
  }
}

// Covers the three forms the permissions can take: an object, an explicit null and no member at
// all. The last two must stay apart, because a request naming null is not one naming nothing.
TEST(ChatGPTConversationReaders, PermissionsRequestsCarryTheirRequestedPermissions) {
  auto with = latestPendingRequest(parsed(
      R"({"requests":[{"method":"item/permissions/requestApproval","id":1,"params":{"permissions":{"network":true}}}]})"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->permissions, parsed(R"({"network":true})"));
  auto nullPermissions = latestPendingRequest(
      parsed(R"({"requests":[{"method":"item/permissions/requestApproval","id":1,"params":{"permissions":null}}]})"));
  ASSERT_TRUE(nullPermissions.has_value());
  // The expected value is converted to an optional that holds null, so an empty optional would
  // fail here.
  EXPECT_EQ(nullPermissions->permissions, ClientValue::null());
  auto without = latestPendingRequest(parsed(R"({"requests":[{"method":"item/permissions/requestApproval","id":1}]})"));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->permissions, std::nullopt);
  // Only permissions requests carry them.
  auto command = latestPendingRequest(parsed(
      R"({"requests":[{"method":"item/commandExecution/requestApproval","id":1,"params":{"permissions":{}}}]})"));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->permissions, std::nullopt);
}

// Every row is run through all three readers, so a row about one setting also shows that the other
// two find nothing, or what they find.
TEST(ChatGPTConversationReaders, SettingsReadersStopAtTheFirstStringSource) {
  struct Case {
    const char *name;
    const char *state;
    std::optional<std::string> profile, mode, tier;
  };
  // Two rules are at work. A blank string stops the search and gives no value, as with a latest
  // mode of " " before "default", while a value of another type is passed over, as with
  // permissions of 3 before " full ".
  const Case cases[] = {
      {"blank permissions hides the profile id",
       R"({"latestThreadSettings":{"permissions":"  \n","activePermissionProfile":{"id":"full"}}})", std::nullopt,
       std::nullopt, std::nullopt},
      {"profile from the active profile, trimmed",
       R"({"latestThreadSettings":{"permissions":3,"activePermissionProfile":{"id":" full "}}})", "full",
       std::nullopt, std::nullopt},
      {"profile from the current permissions",
       R"({"currentPermissions":{"activePermissionProfile":{"id":"read-only"}}})", "read-only", std::nullopt,
       std::nullopt},
      {"latest collaboration mode wins", R"({"latestCollaborationMode":{"mode":"plan"},
         "latestThreadSettings":{"collaborationMode":{"mode":"default"}}})",
       std::nullopt, "plan", std::nullopt},
      {"a blank latest mode is none, not the fallback", R"({"latestCollaborationMode":{"mode":" "},
         "latestThreadSettings":{"collaborationMode":{"mode":"default"}}})",
       std::nullopt, std::nullopt, std::nullopt},
      {"mode from the thread settings", R"({"latestThreadSettings":{"collaborationMode":{"mode":"default "},
         "serviceTier":" fast"}})",
       std::nullopt, "default", "fast"},
      {"blank tier", R"({"latestThreadSettings":{"serviceTier":"\t"}})", std::nullopt, std::nullopt, std::nullopt},
      {"wrong shapes everywhere", R"({"latestThreadSettings":[],"currentPermissions":"x",
         "latestCollaborationMode":{"mode":1}})",
       std::nullopt, std::nullopt, std::nullopt},
      {"not an object", R"("text")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    ClientValue state = parsed(c.state);
    EXPECT_EQ(permissionProfile(state), c.profile) << c.name;
    EXPECT_EQ(collaborationMode(state), c.mode) << c.name;
    EXPECT_EQ(serviceTier(state), c.tier) << c.name;
  }
}

// Expected results are compared as whole values, so an extra or missing member fails a row as well
// as a wrong string.
TEST(ChatGPTConversationReaders, ThreadSettingsAreUntrimmedWithThreeMembers) {
  struct Case {
    const char *name;
    const char *state;
    const char *expected;
  };
  // The sources are tried separately for each member. In the last row the model skips 1 and null
  // and comes from the thread settings as "t", while the effort comes from the latest effort as
  // "medium".
  const Case cases[] = {
      {"latest model and settings effort",
       R"({"latestModel":"gpt-x","latestThreadSettings":{"effort":"high","model":"other"}})",
       R"({"model":"gpt-x","reasoning_effort":"high","developer_instructions":null})"},
      {"empty state", "{}", R"({"model":null,"reasoning_effort":null,"developer_instructions":null})"},
      {"collaboration settings first, untrimmed", R"({"latestCollaborationMode":{"settings":{"model":" m ",
         "reasoning_effort":""}},"latestModel":"n","latestReasoningEffort":"low"})",
       R"({"model":" m ","reasoning_effort":"","developer_instructions":null})"},
      {"non-strings skipped", R"({"latestCollaborationMode":{"settings":{"model":1}},"latestModel":null,
         "latestThreadSettings":{"model":"t"},"latestReasoningEffort":"medium"})",
       R"({"model":"t","reasoning_effort":"medium","developer_instructions":null})"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(makeThreadSettings(parsed(c.state)), parsed(c.expected)) << c.name;
}

} // namespace
} // namespace vesk::clients
