/*
 * Pins the JSON form of Claude actions, state snapshots and action results, and the mapping from
 * Claude failures to client codes. Most checks go through the shared helpers: codesAs takes a
 * value with its expected text, refuses takes a text with a fragment of the expected error, and
 * roundTrips takes a value alone. The expected texts list their keys alphabetically, while the C++
 * initialisers follow member order, so the two often differ in sequence.
 */
#include "domain/ClaudeAction.h"
#include "domain/ClaudeActionResult.h"
#include "domain/ClaudeStateSnapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <utility>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::invalidKeyCount;
using vesk::domain::testing::refuses;
using vesk::domain::testing::roundTrips;
using vesk::domain::testing::uint64Max;
namespace json = vesk::json;
namespace core = vesk::core;

TEST(ClaudeActionCoding, EveryCaseIsOneKeyNamingTheCase) {
  struct Form {
    ClaudeAction action;
    const char *json;
  };
  // Actions with an optional field appear both with and without it, to fix that nullopt leaves no
  // key behind. The revision and the delta sit at the ends of their integer ranges, where a detour
  // through a narrower or floating type would show.
  const Form forms[] = {
      {ClaudeActionActivateSession{3, "session-1", uint64Max, true},
       R"({"activateSession":{"focusWindow":true,"mappingRevision":18446744073709551615,)"
       R"("sessionID":"session-1","slotIndex":3}})"},
      {ClaudeActionOpenNewTask{}, R"({"openNewTask":{}})"},
      {ClaudeActionSubmitComposer{}, R"({"submitComposer":{}})"},
      {ClaudeActionSubmitComposer{"session-1"}, R"({"submitComposer":{"sessionID":"session-1"}})"},
      {ClaudeActionRespondToApproval{std::nullopt, ClaudeApprovalDecision::approve},
       R"({"respondToApproval":{"decision":"approve"}})"},
      {ClaudeActionRespondToApproval{"session-2", ClaudeApprovalDecision::decline},
       R"({"respondToApproval":{"decision":"decline","sessionID":"session-2"}})"},
      {ClaudeActionRequestTaskPreview{"session-1"},
       R"({"requestTaskPreview":{"sessionID":"session-1"}})"},
      {ClaudeActionUpdateSessionSettings{"opus", "high"},
       R"({"updateSessionSettings":{"modelID":"opus","reasoningEffort":"high"}})"},
      {ClaudeActionUpdatePermissions{"plan"}, R"({"updatePermissions":{"permissionID":"plan"}})"},
      {ClaudeActionUpdateFastMode{false}, R"({"updateFastMode":{"enabled":false}})"},
      {ClaudeActionNavigateComposer{std::numeric_limits<std::int64_t>::min()},
       R"({"navigateComposer":{"delta":-9223372036854775808}})"},
      {ClaudeActionActivateComposerControl{"reasoning", "High"},
       R"({"activateComposerControl":{"optionTitle":"High","targetID":"reasoning"}})"},
      {ClaudeActionActivateComposerControl{"model", std::nullopt},
       R"({"activateComposerControl":{"targetID":"model"}})"},
      {ClaudeActionCancelComposerControl{}, R"({"cancelComposerControl":{}})"},
      {ClaudeActionInvokeDesktopCommand{"toggleSidebar"},
       R"({"invokeDesktopCommand":{"commandID":"toggleSidebar"}})"},
  };
  // Holds variant indices, so repeated alternatives count once: the fifteen forms give twelve
  // entries, because submit, approval and composer control each appear twice.
  std::set<std::size_t> cases;
  for (const Form &form : forms) {
    EXPECT_TRUE(codesAs(form.action, form.json));
    cases.insert(form.action.index());
  }
  // Fails when an alternative is added to ClaudeAction without a form in the table above.
  EXPECT_EQ(cases.size(), std::variant_size_v<ClaudeAction>);
}

TEST(ClaudeActionCoding, OptionalLabelsMayBeNullAndUnknownKeysAreIgnored) {
  struct Case {
    const char *json;
    ClaudeAction expected;
  };
  // Unknown keys are tried at both levels: beside the case key in the first row and among the
  // fields in the last.
  const Case cases[] = {
      {R"({"openNewTask":{},"somethingElse":{}})", ClaudeActionOpenNewTask{}},
      {R"({"submitComposer":{"sessionID":null}})", ClaudeActionSubmitComposer{}},
      {R"({"activateComposerControl":{"targetID":"model","optionTitle":null,"x":1}})",
       ClaudeActionActivateComposerControl{"model", std::nullopt}},
  };
  for (const Case &c : cases) {
    // Only reading is checked, because the encoder would not write these texts: it leaves out
    // empty optionals and knows nothing of the extra keys.
    auto decoded = json::decode<ClaudeAction>(c.json);
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

TEST(ClaudeActionCoding, MalformedFormsAreRefused) {
  struct Malformed {
    const char *why;
    const char *json;
    const char *errorFragment;
  };
  // The first two rows expect the same error, as both lack exactly one known case key; "newTask"
  // is no case name and so counts as none. The other rows expect the name of the case, followed by
  // a dot and the field where a field is at fault. In the last row the other three fields are
  // valid, so only the text in slotIndex can cause the refusal.
  const Malformed cases[] = {
      {"two case keys", R"({"openNewTask":{},"cancelComposerControl":{}})", invalidKeyCount.data()},
      {"no case key", R"({"newTask":{}})", invalidKeyCount.data()},
      {"a case without values given null", R"({"cancelComposerControl":null})",
       "cancelComposerControl"},
      {"a case without values given an array", R"({"openNewTask":[]})", "openNewTask"},
      {"an approval without a decision", R"({"respondToApproval":{"sessionID":"s"}})",
       "respondToApproval.decision"},
      {"a decision in another case", R"({"respondToApproval":{"decision":"Decline"}})",
       "respondToApproval.decision"},
      {"a preview without its session", R"({"requestTaskPreview":{}})",
       "requestTaskPreview.sessionID"},
      {"a control without its target", R"({"activateComposerControl":{"optionTitle":"High"}})",
       "activateComposerControl.targetID"},
      {"a slot index as text",
       R"({"activateSession":{"slotIndex":"1","sessionID":"s","mappingRevision":0,"focusWindow":true}})",
       "activateSession.slotIndex"},
  };
  // Not fatal, so one run reports every row that fails.
  for (const Malformed &c : cases)
    EXPECT_TRUE(refuses<ClaudeAction>(c.json, c.errorFragment)) << c.why;
}

// Sets only the service part, with its two optional values empty, and leaves the rest at its
// defaults. The result test below uses it as a nested state.
ClaudeStateSnapshot emptySnapshot() {
  ClaudeStateSnapshot snapshot;
  snapshot.service = {ClaudeServicePhase::unavailable, std::nullopt, std::nullopt,
                      "Claude Desktop is not installed"};
  return snapshot;
}

// Empty lists are written as [], and zero counters and a false flag are written too; only
// optionals without a value disappear, including the two inside service.
TEST(ClaudeStateSnapshot, AnEmptySnapshotWritesItsListsAndLeavesOutItsSelections) {
  EXPECT_TRUE(
      codesAs(emptySnapshot(),
              R"({"isFastModeEnabled":false,"mappingRevision":0,"modelCatalog":[],)"
              R"("permissionCatalog":[],"sequence":0,)"
              R"("service":{"detail":"Claude Desktop is not installed","phase":"unavailable"},)"
              R"("sessions":[]})"));
}

TEST(ClaudeStateSnapshot, RoundTripsWithCountersAboveTheSignedRange) {
  ClaudeStateSnapshot snapshot;
  snapshot.service = {ClaudeServicePhase::ready, "0.14.1", "2.0.5", "2 Claude Desktop tasks"};
  // The first session fills every optional field and the second leaves them all empty, so both
  // forms pass through one list.
  snapshot.sessions = {
      {"local_1", "cli-1", "bridge-2", "Refactor", "/src",
       core::dateFromMillisecondsSince1970(1e12), ClaudeSessionPhase::waitingForApproval, "opus",
       "high", "default", 4},
      {"local_2", std::nullopt, std::nullopt, "Docs", "/docs", core::Date{},
       ClaudeSessionPhase::idle, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  snapshot.selectedSessionID = "local_1";
  snapshot.mappingRevision = uint64Max;
  // This is 9223372036854775809, two above the largest signed 64-bit value. It is also odd, and
  // doubles of this size lie 2048 apart, so a conversion to double would lose the final 1.
  snapshot.sequence = (std::uint64_t{1} << 63) + 1;
  snapshot.composerNavigation =
      AgentComposerNavigationSnapshot{"model", "Model", false, 2, {}, std::nullopt};
  snapshot.modelCatalog = {
      {"opus", "Opus", std::nullopt, true, std::nullopt, {}, std::nullopt, {}}};
  snapshot.selectedModelID = "opus";
  snapshot.permissionCatalog = {{"plan", "Plan mode", std::nullopt}};
  snapshot.selectedPermissionID = "plan";
  snapshot.isFastModeEnabled = true;
  EXPECT_TRUE(roundTrips(snapshot));

  // Shows that equality looks at sequence; otherwise a comparison by value could not notice a lost
  // counter.
  ClaudeStateSnapshot resequenced = snapshot;
  resequenced.sequence = 0;
  EXPECT_NE(resequenced, snapshot);
}

TEST(ClaudeStateSnapshot, SessionDescriptorsRequireTheirTurnCount) {
  // Holds just the required keys. A turn count of zero still has to be given, as the first refusal
  // below shows.
  const char *sparse = R"({"id":"s","title":"T","cwd":"/","updatedAt":0,"phase":"active",)"
                       R"("completedTurns":0})";
  auto decoded = json::decode<ClaudeSessionDescriptor>(sparse);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->cliSessionID);
  EXPECT_FALSE(decoded->bridgeSessionID);
  EXPECT_FALSE(decoded->model);
  EXPECT_FALSE(decoded->effort);
  EXPECT_FALSE(decoded->permissionMode);
  // The same text without completedTurns; the missing count is an error and is not read as zero.
  EXPECT_TRUE(refuses<ClaudeSessionDescriptor>(
      R"({"id":"s","title":"T","cwd":"/","updatedAt":0,"phase":"active"})", "completedTurns"));
  // Only the capital letter in "Active" differs from the accepted text, so phase names are matched
  // with their case.
  EXPECT_TRUE(refuses<ClaudeSessionDescriptor>(
      R"({"id":"s","title":"T","cwd":"/","updatedAt":0,"phase":"Active","completedTurns":0})",
      "phase"));
  // An enum on its own is a bare JSON string, not an object.
  EXPECT_TRUE(codesAs(ClaudeServicePhase::accessibilityRequired, R"("accessibilityRequired")"));
  EXPECT_TRUE(refuses<ClaudeServicePhase>(R"("Ready")"));
}

TEST(ClaudeActionResult, AFailedResultWritesItsFailureAndMessageOnly) {
  const auto id = *core::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_TRUE(codesAs(ClaudeActionResult{id, false, ClaudeActionFailure::timeout,
                                         "Claude did not respond", std::nullopt, std::nullopt},
                      R"({"failure":"timeout","message":"Claude did not respond",)"
                      R"("requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false})"));
  // Covers the opposite case, a success with no failure but with a nested snapshot and preview.
  EXPECT_TRUE(roundTrips(ClaudeActionResult{
      id, true, std::nullopt, "Preview loaded", emptySnapshot(),
      AgentTaskPreview{"local_1", "Refactor", "All done", std::nullopt, std::nullopt}}));
  // Explicit nulls for the three optional fields must read like missing keys.
  auto nulls = json::decode<ClaudeActionResult>(
      R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":true,"message":"ok",)"
      R"("failure":null,"resultingState":null,"taskPreview":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->failure);
  // Being optional excuses a missing or null failure, but not an unknown name: "Timeout" is
  // refused and does not become nullopt.
  EXPECT_TRUE(refuses<ClaudeActionResult>(
      R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":false,"message":"",)"
      R"("failure":"Timeout"})",
      "failure"));
}

TEST(ClaudeActionFailureMapping, OnlyTheFailuresAControllerCanActOnKeepACodeOfTheirOwn) {
  using F = ClaudeActionFailure;
  using C = ClientActionFailure;
  // Lists only the exceptions; a failure not named here is expected to become internalFailure.
  const std::pair<F, C> mapped[] = {{F::sessionUnavailable, C::targetNotFound},
                                    {F::staleSessionMapping, C::targetNotFound},
                                    {F::accessibilityDenied, C::permissionDenied},
                                    {F::incompatibleVersion, C::incompatibleVersion},
                                    {F::timeout, C::timeout}};
  // Walks the name table, so a failure added there is checked without an edit here. F{} merely
  // selects the overload, and its value is not used.
  for (const auto &entry : enumNames(F{})) {
    // Starts from the common answer and is overwritten on a match: timeout finds the last pair and
    // expects C::timeout, while noApprovalRequest finds none and keeps internalFailure.
    C expected = C::internalFailure;
    for (const auto &[failure, client] : mapped)
      if (failure == entry.value)
        expected = client;
    EXPECT_EQ(clientActionFailure(entry.value), expected) << entry.name;
  }
  // Checks one unlisted failure directly, without relying on the name table or the loop.
  EXPECT_EQ(clientActionFailure(F::composerUnavailable), C::internalFailure);
}

} // namespace
