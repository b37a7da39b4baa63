/*
 * Checks how thread objects become slot descriptors and which source wins when several speak about
 * a phase. Most tests fill the fixture's maps, parse a JSON thread against them and compare the
 * outcome, often from a table whose rows each vary one detail. The phase rules are also called
 * directly, once with plain values and once through the maps, to cover updates made without a
 * thread object. A fixed clock makes a defaulted recency exact. Maps may be changed between two
 * parses of one test, since each parse looks at their current content.
 */
#include "clients/codex/CodexSlotDescriptors.h"

#include <gtest/gtest.h>

#include <limits>

#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EnumNames.h"
#include "core/JsonCoding.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using domain::ClientValue;
using domain::CodexThreadDescriptor;
using domain::CodexThreadPhase;
using vesk::clients::codex::testing::jsonValue;
using Attention = ChatGPTThreadAttention;
using Observed = CodexObservedPhaseKind;

// Fixed, so that a thread without a usable recency can be compared for equality, and large enough
// to lie past the small recencies used in the tables.
const core::Date descriptorsNow = core::dateFromSecondsSince1970(1'767'225'600.0);

// The service's maps, empty until a test fills them, and its clock.
class CodexSlotDescriptorsTest : public ::testing::Test {
protected:
  // Fills the struct by position, so the order here must follow its declaration. It holds
  // references to the fixture's fields, not copies, which is why a test can change a map and
  // simply parse again.
  CodexThreadKnowledge knowledge() const {
    return {attention, observed, helperUnread, acknowledged, latestTurnIDs, wallClock};
  }
  // The JSON value is a temporary that lasts until the call returns, which is enough because the
  // descriptor owns its strings.
  std::optional<CodexThreadDescriptor> parse(const std::string &json) const {
    return parseThread(jsonValue(json), sidebar, knowledge());
  }

  std::map<std::string, Attention> attention;
  std::map<std::string, CodexObservedPhase> observed;
  std::set<std::string> helperUnread;
  std::map<std::string, double> acknowledged;
  std::map<std::string, std::string> latestTurnIDs;
  // A member and not a lambda passed on the spot, because the knowledge borrows the clock by
  // reference and a temporary would be gone before it is read.
  core::WallClock wallClock = [] { return descriptorsNow; };
  ChatGPTSidebarState sidebar;
};

// The defaults are what a thread with nothing but an id and a recency yields, so each row names
// only what differs. The parameters are not in the struct's order: `cwd` comes late here but third
// in the initializer.
CodexThreadDescriptor descriptor(std::string id, std::string title, double updatedAt,
                                 CodexThreadPhase phase = CodexThreadPhase::notLoaded, std::string cwd = "",
                                 std::optional<std::string> latestTurnID = std::nullopt, bool isPinned = false) {
  return {std::move(id), std::move(title), std::move(cwd), core::dateFromSecondsSince1970(updatedAt),
          phase,         std::move(latestTurnID), isPinned};
}

// Used for failure messages only. An absent descriptor and an absent turn id both print as "none".
std::string describe(const std::optional<CodexThreadDescriptor> &parsed) {
  if (!parsed)
    return "none";
  return parsed->id + " \"" + parsed->title + "\" cwd=" + parsed->cwd +
         " at=" + std::to_string(core::secondsSince1970(parsed->updatedAt)) + " " +
         std::string(core::enumName(parsed->phase)) + " turn=" + parsed->latestTurnID.value_or("none") +
         (parsed->isPinned ? " pinned" : "");
}

TEST_F(CodexSlotDescriptorsTest, ADescriptorNeedsAnObjectWithAStringIdAndReadsEachMemberOnlyInItsOwnKind) {
  // The pin under test is second in the list, so the search has to go past the first entry. "T" in
  // the table shows that ids compare by case.
  sidebar.pinnedThreadIDs = {"other", "t"};
  const double now = core::secondsSince1970(descriptorsNow);
  struct Case {
    const char *thread;
    std::optional<CodexThreadDescriptor> expected;
  };
  // The rows go from values that give no descriptor, through title and folder, to the recency. A
  // wrong kind is never converted: "recencyAt" as the text "100" is passed over and "updatedAt" 50
  // is taken, and with both as text the clock decides. A number 0 or -2.5 is a real recency, and
  // an empty id is still an id.
  const Case cases[] = {
      {"null", std::nullopt},
      {R"(["t"])", std::nullopt},
      {R"("t")", std::nullopt},
      {"{}", std::nullopt},
      {R"({"name":"no id"})", std::nullopt},
      {R"({"id":7,"name":"numeric id"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":""})", descriptor("", "Untitled task", now)},
      {R"({"id":"u","name":"  ","preview":"Fix the build"})", descriptor("u", "Fix the build", now)},
      {R"({"id":"u","name":" Keep\tspaces ","preview":"p"})", descriptor("u", " Keep\tspaces ", now)},
      {R"({"id":"u","name":"\n","preview":" \t"})", descriptor("u", "Untitled task", now)},
      {R"({"id":"u","name":3,"preview":"From preview"})", descriptor("u", "From preview", now)},
      {R"({"id":"u","name":"","preview":null})", descriptor("u", "Untitled task", now)},
      {R"({"id":"u","cwd":"/work/app/"})", descriptor("u", "Untitled task", now, CodexThreadPhase::notLoaded,
                                                      "/work/app/")},
      {R"({"id":"u","cwd":["/work"]})", descriptor("u", "Untitled task", now)},
      {R"({"id":"t"})", descriptor("t", "Untitled task", now, CodexThreadPhase::notLoaded, "", std::nullopt, true)},
      {R"({"id":"T"})", descriptor("T", "Untitled task", now)},
      {R"({"id":"u","recencyAt":100.25,"updatedAt":50})", descriptor("u", "Untitled task", 100.25)},
      {R"({"id":"u","recencyAt":"100","updatedAt":50})", descriptor("u", "Untitled task", 50)},
      {R"({"id":"u","recencyAt":null,"updatedAt":-2.5})", descriptor("u", "Untitled task", -2.5)},
      {R"({"id":"u","recencyAt":"100","updatedAt":"50"})", descriptor("u", "Untitled task", now)},
      {R"({"id":"u","recencyAt":0})", descriptor("u", "Untitled task", 0)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse(c.thread), c.expected) << c.thread << " gave " << describe(parse(c.thread));
}

TEST_F(CodexSlotDescriptorsTest, ARecencyTheWireCouldNotCarryCountsAsNoneSoTheSlotStillReachesTheController) {
  // Built by hand because JSON has no way to write an infinity. Both members are unusable, so the
  // fallback has to go past "updatedAt" as well.
  auto thread = ClientValue::object({{"id", ClientValue::string("u")},
                                     {"recencyAt", ClientValue::number(std::numeric_limits<double>::infinity())},
                                     {"updatedAt", ClientValue::number(-std::numeric_limits<double>::infinity())}});
  EXPECT_EQ(parseThread(thread, sidebar, knowledge()),
            descriptor("u", "Untitled task", core::secondsSince1970(descriptorsNow)));

  // Finite in seconds, infinite in the milliseconds the wire carries.
  auto huge = parse(R"({"id":"u","recencyAt":1.7976931348623157e308,"updatedAt":-1e306})");
  // Times 1000, the first value overflows to plus infinity and -1e306 to minus infinity, so
  // neither is taken and the clock steps in.
  EXPECT_EQ(huge, descriptor("u", "Untitled task", core::secondsSince1970(descriptorsNow)));
  // The counterpart just within reach: 1e300 seconds are 1e303 milliseconds, still finite, so the
  // value is kept and the 5 is not looked at.
  EXPECT_EQ(parse(R"({"id":"u","recencyAt":1e300,"updatedAt":5})"), descriptor("u", "Untitled task", 1e300));
  // The point of the whole rule: the descriptor that came from unusable recencies can still be
  // encoded for the wire.
  EXPECT_TRUE(json::encode(*huge, json::Style::wire));
}

TEST_F(CodexSlotDescriptorsTest, TheStatusAndTheLastTurnComeFromTheirOwnMembersAndTheNotificationsOverrideOnlyTheId) {
  // Only the thread "newer" has an id from a notification; the rows with "u" have to find theirs
  // in "turns".
  latestTurnIDs["newer"] = "turn-from-notification";
  struct Case {
    const char *thread;
    CodexThreadPhase phase;
    std::optional<std::string> latestTurnID;
  };
  // No log and no attention are set, so the phase shows the list's data alone. A status that is a
  // bare string, or whose "type" is an array, leaves notLoaded. "turns" must be an array, and its
  // last element an object. Id and status are read apart: a turn with the numeric id 9 gives no
  // id, yet its "failed" still decides the phase. For "newer" the phase comes from the listed turn
  // while the id comes from the notification.
  const Case cases[] = {
      {R"({"id":"u","status":"idle"})", CodexThreadPhase::notLoaded, std::nullopt},
      {R"({"id":"u","status":{"type":"idle"}})", CodexThreadPhase::idle, std::nullopt},
      {R"({"id":"u","status":{"type":"Idle"}})", CodexThreadPhase::notLoaded, std::nullopt},
      {R"({"id":"u","status":{"type":"active"}})", CodexThreadPhase::notLoaded, std::nullopt},
      {R"({"id":"u","status":{"type":["idle"]}})", CodexThreadPhase::notLoaded, std::nullopt},
      {R"({"id":"u","status":{"type":"systemError"}})", CodexThreadPhase::failed, std::nullopt},
      {R"({"id":"u","status":{"type":"idle"},"turns":[]})", CodexThreadPhase::idle, std::nullopt},
      {R"({"id":"u","status":{"type":"idle"},"turns":{"id":"x","status":"failed"}})", CodexThreadPhase::idle,
       std::nullopt},
      // The last element decides, even when an earlier turn failed.
      {R"({"id":"u","status":{"type":"idle"},"turns":[{"id":"a","status":"failed"},{"id":"b","status":"completed"}]})",
       CodexThreadPhase::idle, "b"},
      {R"({"id":"u","status":{"type":"idle"},"turns":[{"id":"a","status":"completed"},{"id":"b","status":"failed"}]})",
       CodexThreadPhase::failed, "b"},
      {R"({"id":"u","status":{"type":"idle"},"turns":[{"id":"a","status":"failed"},"b"]})", CodexThreadPhase::idle,
       std::nullopt},
      {R"({"id":"u","status":{"type":"idle"},"turns":[{"id":9,"status":"failed"}]})", CodexThreadPhase::failed,
       std::nullopt},
      {R"({"id":"u","status":{"type":"idle"},"turns":[{"id":"a","status":"Failed"}]})", CodexThreadPhase::idle, "a"},
      {R"({"id":"newer","status":{"type":"idle"},"turns":[{"id":"a","status":"failed"}]})", CodexThreadPhase::failed,
       "turn-from-notification"},
      {R"({"id":"newer","status":{"type":"idle"}})", CodexThreadPhase::idle, "turn-from-notification"},
  };
  for (const auto &c : cases) {
    auto parsed = parse(c.thread);
    // Stops before the dereferences below when a row gives no descriptor.
    ASSERT_TRUE(parsed) << c.thread;
    EXPECT_EQ(parsed->phase, c.phase) << c.thread << " gave " << describe(parsed);
    EXPECT_EQ(parsed->latestTurnID, c.latestTurnID) << c.thread;
  }
}

TEST_F(CodexSlotDescriptorsTest, TheSidebarsUnreadMarkCountsOnlyForARecencyNewerThanTheAcknowledgedOne) {
  sidebar.unreadThreadIDs = {"t", "seen-later"};
  // 1e12 lies far past the fixed clock, so "seen-later" stays read even when its recency defaults
  // to now. "host-unread" has 500 acknowledged against a recency of 1, which would clear a sidebar
  // mark but not the host's.
  acknowledged = {{"t", 100}, {"seen-later", 1e12}, {"host-unread", 500}};
  helperUnread = {"host-unread"};
  struct Case {
    const char *thread;
    CodexThreadPhase phase;
  };
  // The first three rows step around the acknowledged 100: equal and older are read, 100.5 is
  // unread. "never-acknowledged" is not yet in the sidebar's unread set, so the missing
  // acknowledgement alone marks nothing.
  const Case cases[] = {
      {R"({"id":"t","recencyAt":100,"status":{"type":"idle"}})", CodexThreadPhase::idle},
      {R"({"id":"t","recencyAt":99.5,"status":{"type":"idle"}})", CodexThreadPhase::idle},
      {R"({"id":"t","recencyAt":100.5,"status":{"type":"idle"}})", CodexThreadPhase::completedUnread},
      {R"({"id":"t","updatedAt":100.5})", CodexThreadPhase::completedUnread},
      {R"({"id":"t"})", CodexThreadPhase::completedUnread}, // now is far past 100
      {R"({"id":"seen-later"})", CodexThreadPhase::notLoaded},
      {R"({"id":"never-acknowledged","recencyAt":-1e300})", CodexThreadPhase::notLoaded},
      // The host's own mark needs no acknowledgement check.
      {R"({"id":"host-unread","recencyAt":1,"status":{"type":"idle"}})", CodexThreadPhase::completedUnread},
      // Rules before the unread one still decide first.
      {R"({"id":"t","recencyAt":100.5,"status":{"type":"systemError"}})", CodexThreadPhase::failed},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse(c.thread)->phase, c.phase) << c.thread;

  // Without an acknowledgement every recency is newer.
  sidebar.unreadThreadIDs.insert("never-acknowledged");
  // The same thread as in the table, now with the sidebar's mark: even -1e300 is greater than
  // minus infinity, so the phase turns to unread.
  EXPECT_EQ(parse(R"({"id":"never-acknowledged","recencyAt":-1e300})")->phase, CodexThreadPhase::completedUnread);
}

TEST_F(CodexSlotDescriptorsTest, TheAttentionBeatsTheLogAndTheLogBeatsTheThreadList) {
  // For "t" all three sources disagree: attention says approval, the log says active, the list
  // says error. Taking the upper one away uncovers the next.
  attention = {{"t", Attention::waitingForApproval}};
  observed = {{"t", CodexObservedPhase::active("turn")}, {"done", CodexObservedPhase::completed("turn")}};
  EXPECT_EQ(parse(R"({"id":"t","status":{"type":"systemError"}})")->phase, CodexThreadPhase::waitingForApproval);
  attention.clear();
  EXPECT_EQ(parse(R"({"id":"t","status":{"type":"systemError"}})")->phase, CodexThreadPhase::active);
  // The log's completed turn is already read, so it steps aside and the list decides, here with
  // "idle" and below with an error.
  EXPECT_EQ(parse(R"({"id":"done","status":{"type":"idle"}})")->phase, CodexThreadPhase::idle);
  EXPECT_EQ(parse(R"({"id":"done","status":{"type":"systemError"}})")->phase, CodexThreadPhase::failed);
  helperUnread.insert("done");
  // Only the unread mark changed, yet the answer moves from failed to completedUnread, because the
  // log's rule now applies and comes before the list's error.
  EXPECT_EQ(parse(R"({"id":"done","status":{"type":"systemError"}})")->phase, CodexThreadPhase::completedUnread);
}

// Needs no fixture: this overload takes every input as a plain value and looks nothing up.
TEST(CodexThreadPhaseRules, TheFirstRuleThatAppliesWins) {
  using P = CodexThreadPhase;
  const auto none = Attention::none;
  const std::optional<Observed> unobserved;
  const std::optional<std::string> noTurn;
  struct Case {
    Attention attention;
    std::optional<Observed> observed;
    const char *statusType;
    std::optional<std::string> lastTurnStatus;
    bool unread;
    P expected;
  };
  // Rows for the upper rules also carry inputs that lower rules would answer differently, so a
  // changed order of rules shows up. With "systemError" and unread both set, a completed log gives
  // completedUnread, while no log gives failed. The misspelt cases, "Idle", "FAILED" and
  // "systemerror", check that texts are compared exactly and unknown ones fall through.
  const Case cases[] = {
      // 1 and 2: the desktop application's attention over everything.
      {Attention::waitingForInput, Observed::waitingForApproval, "systemError", "failed", true, P::waitingForInput},
      {Attention::waitingForApproval, Observed::active, "systemError", "failed", true, P::waitingForApproval},
      // 3 to 6: the session log.
      {none, Observed::active, "systemError", "failed", true, P::active},
      {none, Observed::waitingForInput, "systemError", noTurn, false, P::waitingForInput},
      {none, Observed::waitingForApproval, "idle", noTurn, true, P::waitingForApproval},
      {none, Observed::failed, "idle", noTurn, true, P::failed},
      // 7: a completed turn counts only while unread.
      {none, Observed::completed, "systemError", "failed", true, P::completedUnread},
      {none, Observed::completed, "idle", noTurn, false, P::idle},
      {none, Observed::completed, "systemError", noTurn, false, P::failed},
      {none, Observed::completed, "active", noTurn, false, P::notLoaded},
      {none, Observed::idle, "idle", noTurn, true, P::completedUnread},
      {none, Observed::idle, "idle", noTurn, false, P::idle},
      // 8 and 9: the thread list's failures, before unread.
      {none, unobserved, "systemError", noTurn, true, P::failed},
      {none, unobserved, "idle", "failed", true, P::failed},
      {none, unobserved, "idle", "FAILED", false, P::idle},
      {none, unobserved, "idle", "interrupted", false, P::idle},
      // 10 and 11.
      {none, unobserved, "notLoaded", noTurn, true, P::completedUnread},
      {none, unobserved, "idle", "completed", false, P::idle},
      // 12: everything else.
      {none, unobserved, "notLoaded", noTurn, false, P::notLoaded},
      {none, unobserved, "active", "inProgress", false, P::notLoaded},
      {none, unobserved, "Idle", noTurn, false, P::notLoaded},
      {none, unobserved, "", noTurn, false, P::notLoaded},
      {none, unobserved, "systemerror", noTurn, false, P::notLoaded},
  };
  for (const auto &c : cases) {
    // Spells out the row's inputs, since a failure would otherwise show only the two phases. The
    // enums print as their numbers.
    std::string story = std::string(c.statusType) + " turn=" + c.lastTurnStatus.value_or("none") +
                        " unread=" + (c.unread ? "yes" : "no") + " observed=" +
                        (c.observed ? std::to_string(static_cast<int>(*c.observed)) : "none") +
                        " attention=" + std::to_string(static_cast<int>(c.attention));
    EXPECT_EQ(deriveThreadPhase(c.attention, c.observed, c.statusType, c.lastTurnStatus, c.unread), c.expected)
        << story;
  }
}

// What the service does when only the log or the attention changed: the
// thread list's status is not at hand, so a slot whose log went idle falls
// back past "idle".
TEST_F(CodexSlotDescriptorsTest, ASlotUpdatedWithoutTheThreadListFallsBackToNotLoadedOrUnread) {
  // Calls the lookup overload directly, with "notLoaded" standing in for the status that only a
  // thread object could supply.
  observed = {{"t", CodexObservedPhase::idle()}};
  EXPECT_EQ(deriveThreadPhase(knowledge(), "t", "notLoaded", std::nullopt, false), CodexThreadPhase::notLoaded);
  EXPECT_EQ(deriveThreadPhase(knowledge(), "t", "notLoaded", std::nullopt, true), CodexThreadPhase::completedUnread);
  // The log entry stays idle, so the new phase can only come from the attention, which is asked
  // first.
  attention = {{"t", Attention::waitingForInput}};
  EXPECT_EQ(deriveThreadPhase(knowledge(), "t", "notLoaded", std::nullopt, false), CodexThreadPhase::waitingForInput);
  // "other" has no entry in either map. What is known of "t" must not reach it, so it ends at the
  // last rule.
  EXPECT_EQ(deriveThreadPhase(knowledge(), "other", "notLoaded", std::nullopt, false), CodexThreadPhase::notLoaded);
}

} // namespace
