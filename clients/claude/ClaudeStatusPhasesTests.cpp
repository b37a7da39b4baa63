// The phase model on its own: a hook event's JSON or a main.log line in,
// the phases, the open permission requests and the saves out, on a manual
// clock, with no file, thread or queue.

#include "clients/claude/ClaudeStatusPhases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/JsonCoding.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using Phase = ClaudeObservedPhase;
using State = ClaudeObservedState;

ClaudeDesktopSessionRecord sessionRecordFor(const std::string &sessionID,
                                            std::optional<std::string> cliSessionID = std::nullopt) {
  return claude::testing::claudeSessionRecord(sessionID, 1'000, std::move(cliSessionID));
}

class ClaudePhasesTest : public ::testing::Test {
protected:
  core::ManualClock clock;
  core::WallClock wall = clock.wallClock();
  int saves = 0;
  ClaudeStatusPhases phases{wall, [this] { ++saves; }};

  core::Date now() const { return clock.wallNow(); }
  void advance(double seconds) { clock.setWall(clock.wallNow() + core::Seconds(seconds)); }

  std::optional<Phase> localPhase(const std::string &session) const {
    auto found = phases.localStates().find(session);
    if (found == phases.localStates().end())
      return std::nullopt;
    return found->second.phase;
  }

  bool line(std::string_view text) { return phases.applyMainLogLine(classifyClaudeMainLogLine(text)); }
};

// What each event decodes to, the session id and the "only for a session
// not observed yet" flag included.
TEST(ClaudeStatusEventTable, DecodesEachEventToItsPhase) {
  struct Case {
    std::string event;
    std::optional<ClaudeStatusEventPhase> phase;
  };
  auto event = [](const std::string &name, const std::string &extra = "") {
    return R"({"hook_event_name":")" + name + R"(","session_id":"s-1")" + extra + "}";
  };
  auto phase = [](Phase decoded, bool onlyForUnobserved = false) {
    return std::make_optional(ClaudeStatusEventPhase{"s-1", decoded, onlyForUnobserved});
  };
  const Case cases[] = {
      {event("SessionStart"), phase(Phase::idle, true)},
      {event("SessionEnd"), phase(Phase::idle)},
      {event("UserPromptSubmit"), phase(Phase::active)},
      {event("ElicitationResult"), phase(Phase::active)},
      {event("Elicitation"), phase(Phase::waitingForInput)},
      {event("PermissionRequest", R"(,"tool_name":"AskUserQuestion")"), phase(Phase::waitingForInput)},
      {event("PermissionRequest", R"(,"tool_name":"Bash")"), phase(Phase::waitingForApproval)},
      {event("PermissionRequest", R"(,"tool_name":["AskUserQuestion"])"), phase(Phase::waitingForApproval)},
      {event("PermissionDenied"), phase(Phase::idle)},
      {event("Notification", R"(,"notification_type":"permission_prompt")"), phase(Phase::waitingForApproval)},
      {event("Notification", R"(,"notification_type":"elicitation_dialog")"), phase(Phase::waitingForInput)},
      {event("Notification", R"(,"notification_type":"idle_prompt")"), phase(Phase::completedUnread)},
      {event("Notification", R"(,"notification_type":"Idle_prompt")"), std::nullopt},
      {event("Notification"), std::nullopt},
      {event("Stop", R"(,"background_tasks":[{"id":"t1"},{}])"), phase(Phase::active)},
      {event("Stop", R"(,"background_tasks":[{"id":"t1"},null])"), phase(Phase::completedUnread)},
      {event("Stop", R"(,"background_tasks":null)"), phase(Phase::completedUnread)},
      {event("StopFailure"), phase(Phase::failed)},
      {event("SubagentStop"), std::nullopt},
      {event(" Stop"), std::nullopt},
      // The session id is taken as it stands, or not at all.
      {R"({"hook_event_name":"Stop","session_id":" s-1 "})",
       std::make_optional(ClaudeStatusEventPhase{" s-1 ", Phase::completedUnread, false})},
      {R"({"hook_event_name":"Stop","session_id":"a/b"})", std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":null})", std::nullopt},
      {R"({"session_id":"s-1"})", std::nullopt},
      {R"("Stop")", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(claudeStatusEventPhase(json::parse(c.event).value()), c.phase);
  }
}

// How one phase meets the state stored before it, for either kind of
// session: whether it counts as a change, what is stored, whether it is
// saved.
TEST_F(ClaudePhasesTest, APhaseMeetsTheStoredStateByOneRule) {
  const core::Date t = now();
  struct Case {
    const char *name;
    std::optional<State> stored;
    State given;
    bool changed;
    State after;
    bool saved;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, {Phase::active, t}, true, {Phase::active, t}, true},
      {"another phase later", State{Phase::idle, t}, {Phase::active, t + core::Seconds(1)}, true,
       {Phase::active, t + core::Seconds(1)}, true},
      {"another phase at the same time", State{Phase::idle, t}, {Phase::active, t}, true, {Phase::active, t}, true},
      {"the same phase later", State{Phase::active, t}, {Phase::active, t + core::Seconds(1)}, false,
       {Phase::active, t + core::Seconds(1)}, true},
      {"the same phase at the same time", State{Phase::active, t}, {Phase::active, t}, false, {Phase::active, t},
       false},
      {"an earlier time", State{Phase::active, t}, {Phase::failed, t - core::Seconds(1)}, false,
       {Phase::active, t}, false},
  };
  for (bool local : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(local ? "local: " : "CLI: ") + c.name);
      ClaudeStatusPhases model(wall, [this] { ++saves; });
      const std::string id = local ? "local_1" : "cli-1";
      auto set = [&](State state) {
        return local ? model.setLocalPhase(state.phase, id, state.updatedAt)
                     : model.setCLIPhase(state.phase, id, state.updatedAt);
      };
      if (c.stored)
        set(*c.stored);
      const int savesBefore = saves;
      const auto revisionBefore = model.revision();
      EXPECT_EQ(set(c.given), c.changed);
      const auto &states = local ? model.localStates() : model.cliStates();
      EXPECT_EQ(states.at(id), c.after);
      EXPECT_EQ(saves - savesBefore, c.saved ? 1 : 0);
      EXPECT_EQ(model.revision() != revisionBefore, c.saved) << "the revision moves with every stored state";
    }
  }
}

TEST_F(ClaudePhasesTest, OnlyIDsOfASessionsFormAreStoredAndOnlyLocalOnesAsLocal) {
  EXPECT_FALSE(phases.setCLIPhase(Phase::active, ""));
  EXPECT_FALSE(phases.setCLIPhase(Phase::active, "../x"));
  EXPECT_FALSE(phases.setLocalPhase(Phase::active, "cli-1"));
  EXPECT_FALSE(phases.setLocalPhase(Phase::active, "local_" + std::string(maximumClaudeSessionIDBytes, 'x')));
  EXPECT_TRUE(phases.cliStates().empty());
  EXPECT_TRUE(phases.localStates().empty());
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(phases.revision(), 0u);

  // A "SessionStart" records only a session not observed yet.
  const ClaudeStatusEventPhase started{"cli-1", Phase::idle, true};
  EXPECT_TRUE(phases.applyEventPhase(started));
  EXPECT_TRUE(phases.applyEventPhase({"cli-1", Phase::active, false}));
  advance(1);
  EXPECT_FALSE(phases.applyEventPhase(started));
  EXPECT_EQ(phases.cliStates().at("cli-1").phase, Phase::active);
}

TEST_F(ClaudePhasesTest, MainLogLinesMoveTheirLocalSessionByTheLineRules) {
  struct Case {
    std::string line;
    bool changed;
    bool saved;
    std::optional<Phase> phase; // of local_s afterwards
  };
  // In order, one session: each row starts from the state the rows before
  // left, with the clock one second on.
  const Case cases[] = {
      {"[info] Starting local session local_s", true, true, Phase::active},
      {"Starting local session local_s again", false, true, Phase::active}, // the same phase, a new time
      {"Interrupting session local_s", true, true, Phase::idle},
      {"Sending message to session   local_s extra", true, true, Phase::active},
      {"[Stop hook] Query completed for session local_s", true, true, Phase::completedUnread},
      // Not "local_": the next rule is tried on the same line.
      {"Starting local session cli-1 Interrupting session local_s", true, true, Phase::idle},
      {"Starting local session local_s Interrupting session local_s", true, true, Phase::active},
      {"Emitted tool permission request k1 for Bash in session local_s", true, true, Phase::waitingForApproval},
      {"Received permission response for k1:DENY", true, true, Phase::idle},
      {"Received permission response for k1:allow", false, false, Phase::idle}, // no longer pending
      {"Emitted tool permission request k2 for AskUserQuestion in session local_s", true, true,
       Phase::waitingForInput},
      {"Received permission response for k2:denyAll", true, true, Phase::active},
      {"Emitted tool permission request k3 for Bash in session other", false, false, Phase::active},
      {"Emitted tool permission request k3 for  in session local_s", false, false, Phase::active},
      {"Received permission response for k9", false, false, Phase::active},
      {"", false, false, Phase::active},
      // Invalid UTF-8 before the marker: the line still matches.
      {"\xff\xfe Interrupting session local_s", true, true, Phase::idle},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    advance(1);
    const int savesBefore = saves;
    EXPECT_EQ(line(c.line), c.changed);
    EXPECT_EQ(localPhase("local_s"), c.phase);
    EXPECT_EQ(saves - savesBefore, c.saved ? 1 : 0);
  }
  EXPECT_TRUE(phases.pendingPermissions().empty());
}

TEST_F(ClaudePhasesTest, PendingRequestsAreKeptWithoutCountingAsAChange) {
  EXPECT_TRUE(line("Emitted tool permission request k1 for Bash in session local_a"));
  // The same key again, same phase at the same time: no change, but the
  // later tool and session replace the entry.
  EXPECT_FALSE(line("Emitted tool permission request k1 for Edit in session local_a"));
  EXPECT_EQ(phases.pendingPermissions(), (std::map<std::string, ClaudePendingPermission>{{"k1", {"local_a", "Edit"}}}));
  // An answer to a key not pending changes nothing, even while waiting.
  EXPECT_FALSE(line("Received permission response for k2:allow"));
  EXPECT_EQ(localPhase("local_a"), Phase::waitingForApproval);
  advance(1);
  EXPECT_TRUE(line("Received permission response for k1:allow"));
  EXPECT_EQ(localPhase("local_a"), Phase::active);
  EXPECT_TRUE(phases.pendingPermissions().empty());
}

// A flood of sessions no record names: the oldest go first, the named ones
// and the one just stored stay, however old.
TEST_F(ClaudePhasesTest, StatesNoRecordNamesAreBoundedOldestFirst) {
  const core::Date t = now();
  phases.setCLIPhase(Phase::active, "cli-named", t - core::Seconds(100));
  phases.reconcile({sessionRecordFor("local_named", "cli-named")});
  const int unnamed = static_cast<int>(maximumUnnamedClaudeSessionStates);
  for (int index = 0; index < unnamed; ++index)
    phases.setCLIPhase(Phase::active, "cli-" + std::to_string(index), t + core::Seconds(index));
  EXPECT_EQ(phases.cliStates().size(), maximumUnnamedClaudeSessionStates + 1);

  // One more, older than all: it stays, and the oldest other goes.
  EXPECT_TRUE(phases.setCLIPhase(Phase::idle, "cli-late", t - core::Seconds(50)));
  EXPECT_EQ(phases.cliStates().size(), maximumUnnamedClaudeSessionStates + 1);
  EXPECT_TRUE(phases.cliStates().contains("cli-late"));
  EXPECT_TRUE(phases.cliStates().contains("cli-named"));
  EXPECT_FALSE(phases.cliStates().contains("cli-0"));
  EXPECT_TRUE(phases.cliStates().contains("cli-1"));

  // The local states have a bound of their own.
  for (int index = 0; index <= unnamed; ++index)
    phases.setLocalPhase(Phase::active, "local_" + std::to_string(index), t + core::Seconds(index));
  EXPECT_EQ(phases.localStates().size(), maximumUnnamedClaudeSessionStates + 1); // local_named among them
  EXPECT_TRUE(phases.localStates().contains("local_named"));
  EXPECT_FALSE(phases.localStates().contains("local_0"));
}

// What the service's kept refresh relies on: the same records again may
// change something only after a state moved, or once a state no record
// names is past its 300 s.
TEST_F(ClaudePhasesTest, AReconciliationIsOwedOnlyAfterAChangeOrOnceAnUnnamedStateHasAged) {
  const std::vector<ClaudeDesktopSessionRecord> records{sessionRecordFor("local_a", "cli-a")};
  phases.reconcile(records);
  EXPECT_FALSE(phases.mayDropAgedStates());

  phases.setCLIPhase(Phase::active, "cli-a");
  EXPECT_TRUE(phases.mayDropAgedStates()) << "a state moved";
  const auto revision = phases.revision();
  const int savesBefore = saves;
  phases.reconcile(records);
  EXPECT_EQ(phases.revision(), revision) << "the mirror was there already";
  EXPECT_EQ(saves, savesBefore);
  EXPECT_FALSE(phases.mayDropAgedStates());

  phases.setCLIPhase(Phase::waitingForInput, "cli-stray");
  phases.reconcile(records);
  advance(300);
  EXPECT_FALSE(phases.mayDropAgedStates()) << "kept to the instant";
  advance(0.001);
  EXPECT_TRUE(phases.mayDropAgedStates());
  phases.reconcile(records);
  EXPECT_FALSE(phases.cliStates().contains("cli-stray"));
  EXPECT_NE(phases.revision(), revision);
  EXPECT_EQ(saves, savesBefore + 2) << "the stray state and its drop";
  EXPECT_FALSE(phases.mayDropAgedStates());
  EXPECT_EQ(phases.observedPhases(records), (std::map<std::string, Phase>{{"local_a", Phase::active}}));
}

} // namespace
