/*
 * Drives a ClaudeStatusEventObserver over a temporary folder and a hand-moved clock, and checks
 * how the states of CLI sessions and local sessions are recorded, mirrored onto each other, aged
 * out and saved in a JSON journal. States come in through the phase setters, through parsed hook
 * events, or through event files that the observer ingests, and reconcile() ties the two kinds
 * together by session records. Results are read from the in-memory maps, from a counter fed by the
 * change callback, and from the journal on disk. A second observer over the same folder plays the
 * part of a restart. States are weighed by their times, so many tests move the clock between
 * steps.
 */
#include "clients/claude/ClaudeStatusEventObserver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "clients/claude/ClaudeHookEventIntake.h"
#include "clients/claude/ClaudeStatusJournal.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/JsonCoding.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::claude::testing;
namespace fs = std::filesystem;
using Phase = ClaudeObservedPhase;
using State = ClaudeObservedState;

// What the journal file is: its inode and bytes. An atomic write always
// makes a new inode, so an unchanged identity means nothing was written.
struct JournalFile {
  ino_t inode = 0;
  std::string bytes;
  // Also lets two std::optional<JournalFile> be compared: a missing journal equals only another
  // missing one.
  friend bool operator==(const JournalFile &, const JournalFile &) = default;
};

// GoogleTest builds a new fixture for each TEST_F, so every test starts with its own folder, its
// own clock and a zero counter.
class ClaudeObserverTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  core::ManualClock clock;
  fs::path support = folder / "VESK Nimbo";
  // Members are initialised in declaration order, and makeObserver() reads folder, clock and
  // support, so those three must stay above this one. They are also destroyed after it, so the
  // folder and clock outlive the observer.
  std::unique_ptr<ClaudeStatusEventObserver> observer = makeObserver();
  int changes = 0;

  // A second call gives an observer that shares the folder and the clock with the first, which is
  // how the restart tests load what was saved.
  std::unique_ptr<ClaudeStatusEventObserver> makeObserver() {
    auto made = std::make_unique<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{support, folder / "settings.json", folder / "main.log"},
        clock.wallClock());
    // Attached after construction, so whatever the constructor does cannot count as a change. The
    // lambda holds a pointer to the fixture, so the observer must not outlive it.
    made->setOnChange([this] { ++changes; });
    return made;
  }

  ClaudeStatusPhases &phases() { return observer->phases(); }
  core::Date now() const { return clock.wallNow(); }
  // Moves the wall clock relative to where it stands. A negative value sets it back, and fractions
  // such as 0.001 work for testing an exact limit.
  void advance(double seconds) { clock.setWall(clock.wallNow() + core::Seconds(seconds)); }

  // Gives nullopt when the file cannot be found. Two snapshots taken around a call tell whether
  // that call wrote the journal, even if it wrote the same bytes again.
  std::optional<JournalFile> journal() const {
    struct stat info {};
    auto path = support / "ClaudeStatusJournal.json";
    if (::stat(path.c_str(), &info) != 0)
      return std::nullopt;
    return JournalFile{info.st_ino, vesk::testing::readWholeFile(path)};
  }

  // The result tells whether the phase changed, while `notify` decides whether such a change also
  // reaches the callback. It is off by default so that setup events leave `changes` alone.
  bool apply(const std::string &event, bool notify = false) {
    return observer->applyHookEvent(json::parse(event).value(), notify);
  }
};

// The second argument is the same for all records made here, so no expectation can hang on it.
// Without a CLI id the record stands for a local session with no CLI session behind it.
ClaudeDesktopSessionRecord record(const std::string &sessionID, std::optional<std::string> cliSessionID = std::nullopt) {
  return claudeSessionRecord(sessionID, 1'000, std::move(cliSessionID));
}

TEST_F(ClaudeObserverTest, ReconcileCarriesACLIStateOntoItsLocalSessionTiesGoingToTheCLI) {
  core::Date t = now();
  // Both states of this pair carry the time t, so the tie goes to the CLI side and completedUnread
  // gives way to active.
  phases().setCLIPhase(Phase::active, "cli-tie", t);
  phases().setLocalPhase(Phase::completedUnread, "local_tie", t);
  // This CLI state is at t - 1 s and the local one at t, so the local idle is later and stays.
  phases().setCLIPhase(Phase::waitingForInput, "cli-older", t - core::Seconds(1));
  phases().setLocalPhase(Phase::idle, "local_older", t);
  // There is no local state for this pair yet, so reconcile() has to create one from the CLI
  // state.
  phases().setCLIPhase(Phase::failed, "cli-new", t);
  // Taken after the setters, which save too, so that a difference later on can only come from
  // reconcile().
  auto before = journal();

  phases().reconcile({record("local_tie", "cli-tie"), record("local_older", "cli-older"),
                       record("local_new", "cli-new"), record("local_plain")});
  EXPECT_EQ(phases().localStates().at("local_tie"), (State{Phase::active, t}));
  EXPECT_EQ(phases().localStates().at("local_older"), (State{Phase::idle, t}));
  EXPECT_EQ(phases().localStates().at("local_new"), (State{Phase::failed, t}));
  // With no CLI session there is nothing to carry over, and no placeholder idle entry is made.
  EXPECT_FALSE(phases().localStates().contains("local_plain"));
  EXPECT_EQ(phases().cliToLocal(), (std::map<std::string, std::string>{
                                        {"cli-new", "local_new"}, {"cli-older", "local_older"}, {"cli-tie", "local_tie"}}));
  auto after = journal();
  EXPECT_NE(after, before); // saved

  // Again, with nothing new: nothing changes and nothing is written.
  phases().reconcile({record("local_tie", "cli-tie"), record("local_older", "cli-older"),
                       record("local_new", "cli-new"), record("local_plain")});
  EXPECT_EQ(journal(), after);
  EXPECT_EQ(changes, 0); // reconciling never notifies
}

TEST_F(ClaudeObserverTest, TwoRecordsNamingOneCLISessionBothGetItsStateAndTheLaterOneTheMapping) {
  phases().setCLIPhase(Phase::waitingForApproval, "cli-1");
  phases().reconcile({record("local_a", "cli-1"), record("local_b", "cli-1")});
  EXPECT_EQ(phases().localStates().at("local_a").phase, Phase::waitingForApproval);
  EXPECT_EQ(phases().localStates().at("local_b").phase, Phase::waitingForApproval);
  // The map is keyed by CLI id and holds one local session for each, so local_b, which comes later
  // in the list, replaces local_a. The states are carried for each record on its own, which is why
  // both have one.
  EXPECT_EQ(phases().cliToLocal(), (std::map<std::string, std::string>{{"cli-1", "local_b"}}));
}

TEST_F(ClaudeObserverTest, StatesNoRecordNamesLastThreeHundredSecondsToTheInstant) {
  phases().setCLIPhase(Phase::active, "cli-unnamed");
  phases().setLocalPhase(Phase::active, "local_unnamed");
  phases().setCLIPhase(Phase::active, "cli-named");
  phases().setLocalPhase(Phase::active, "local_named");
  const std::vector<ClaudeDesktopSessionRecord> records{record("local_named", "cli-named")};
  // Settles the mapping first, so that the next reconcile has nothing new to save and the journal
  // comparison at 300 s looks at ageing alone.
  phases().reconcile(records);

  // An age of exactly 300 s is still kept: a state goes only once its age is greater than the
  // limit.
  advance(300);
  auto before = journal();
  phases().reconcile(records);
  EXPECT_TRUE(phases().cliStates().contains("cli-unnamed"));
  EXPECT_TRUE(phases().localStates().contains("local_unnamed"));
  EXPECT_EQ(journal(), before);

  // The age is now 300.001 s, so both unnamed states go, while the named pair, just as old, stays.
  advance(0.001);
  phases().reconcile(records);
  EXPECT_EQ(phases().cliStates().size(), 1u);
  EXPECT_TRUE(phases().cliStates().contains("cli-named"));
  EXPECT_EQ(phases().localStates().size(), 1u);
  EXPECT_TRUE(phases().localStates().contains("local_named"));
  EXPECT_NE(journal(), before); // a drop is saved

  // Named sessions are never dropped for their age.
  advance(86'400);
  phases().reconcile(records);
  EXPECT_EQ(phases().localStates().size(), 1u);
  EXPECT_EQ(phases().cliStates().size(), 1u);
}

TEST_F(ClaudeObserverTest, ReconcilingWithNoRecordsForgetsTheMappingAndEveryOldState) {
  phases().setCLIPhase(Phase::active, "cli-old");
  phases().reconcile({record("local_old", "cli-old")});
  advance(400);
  phases().setCLIPhase(Phase::active, "cli-recent");
  // An empty list names nobody, so nothing is exempt from the age limit any more. cli-old and
  // local_old are 400 s old and go, while cli-recent, set at this very instant, stays.
  phases().reconcile({});
  EXPECT_TRUE(phases().cliToLocal().empty());
  EXPECT_EQ(phases().cliStates().size(), 1u);
  EXPECT_TRUE(phases().cliStates().contains("cli-recent"));
  EXPECT_TRUE(phases().localStates().empty());
}

// No reconcile runs here, so each answer comes from the record's own ids and error, not from the
// stored mapping.
TEST_F(ClaudeObserverTest, TheObservedPhaseIsTheRecordsErrorThenTheLocalThenTheCLIState) {
  phases().setCLIPhase(Phase::waitingForInput, "cli-1");
  phases().setCLIPhase(Phase::active, "cli-2");
  phases().setLocalPhase(Phase::completedUnread, "local_2");
  // cli-1 is waiting for input, yet the error on the record wins.
  auto failing = record("local_err", "cli-1");
  failing.error = "Rate limited";
  // An empty error text counts as no error, so the lookup goes on to the states. local_1 has none
  // of its own and takes that of cli-1.
  auto emptyError = record("local_1", "cli-1");
  emptyError.error = "";
  struct Case {
    ClaudeDesktopSessionRecord record;
    Phase phase;
  };
  // local_2 has a state on both sides and takes the local one. local_3 names no CLI session and
  // local_4 names one without a state, so both end at idle.
  const Case cases[] = {
      {failing, Phase::failed},
      {emptyError, Phase::waitingForInput},
      {record("local_2", "cli-2"), Phase::completedUnread},
      {record("local_3"), Phase::idle},
      {record("local_4", "cli-unknown"), Phase::idle},
  };
  for (const auto &c : cases)
    EXPECT_EQ(phases().observedPhase(c.record), c.phase) << c.record.sessionId;

  // Two records sharing a session id: the map keeps the first.
  auto observed = phases().observedPhases({record("local_2", "cli-2"), failing, record("local_2")});
  EXPECT_EQ(observed, (std::map<std::string, Phase>{{"local_2", Phase::completedUnread}, {"local_err", Phase::failed}}));
}

TEST_F(ClaudeObserverTest, ViewingAFinishedTaskMakesItIdleNowAndNothingElseChanges) {
  // No states exist yet, so this only sets up the mapping that lets the phase set on local_done
  // reach cli-done as well.
  phases().reconcile({record("local_done", "cli-done")});
  phases().setLocalPhase(Phase::completedUnread, "local_done");
  phases().setLocalPhase(Phase::active, "local_busy");
  // Separates the time the task finished from the time it is viewed, so the checks on now() show
  // that idle is stamped with the viewing time.
  advance(5);

  // Only completedUnread can be viewed away. An active task and an unknown id both give false, and
  // no callback comes even though notifying was asked for.
  EXPECT_FALSE(observer->markSessionViewed("local_busy", true));
  EXPECT_FALSE(observer->markSessionViewed("local_unknown", true));
  EXPECT_EQ(changes, 0);

  EXPECT_TRUE(observer->markSessionViewed("local_done", true));
  EXPECT_EQ(phases().localStates().at("local_done"), (State{Phase::idle, now()}));
  EXPECT_EQ(phases().cliStates().at("cli-done"), (State{Phase::idle, now()})); // mirrored
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(observer->markSessionViewed("local_done", true)); // already idle
  EXPECT_EQ(changes, 1);

  phases().setLocalPhase(Phase::completedUnread, "local_busy");
  advance(1);
  // With notifying off the result still reports the change, but the counter stays at 1. The setter
  // call above did not raise it either.
  EXPECT_TRUE(observer->markSessionViewed("local_busy", false));
  EXPECT_EQ(changes, 1);
}

// Each event on a fresh observer (after `before`, when given): what it
// records for CLI session "s".
TEST(ClaudeHookEvents, BecomePhasesByOneTable) {
  struct Case {
    std::string event;
    std::optional<Phase> recorded; // none: ignored, nothing saved
    std::string before = "";
  };
  // `extra` is spliced in before the closing brace, so it must bring its own leading comma: "Stop"
  // with `,"background_tasks":[]` becomes
  // {"hook_event_name":"Stop","session_id":"s","background_tasks":[]}.
  auto event = [](const std::string &name, const std::string &extra = "") {
    return R"({"hook_event_name":")" + name + R"(","session_id":"s")" + extra + "}";
  };
  // Names match exactly, case included: "stop" is ignored and "askuserquestion" is treated like
  // any other tool. Stop stays active only if background_tasks is a non-empty array of nothing but
  // objects, so [{},"x"] and a bare object both read as finished. SessionStart gives idle to a
  // session without a state but is ignored for one that is already active. A missing, empty or
  // non-string session id makes the event ignored.
  const Case cases[] = {
      {event("SessionStart"), Phase::idle},
      {event("SessionStart"), std::nullopt, event("UserPromptSubmit")},
      {event("UserPromptSubmit"), Phase::active},
      {event("PermissionRequest", R"(,"tool_name":"AskUserQuestion")"), Phase::waitingForInput},
      {event("PermissionRequest", R"(,"tool_name":"Bash")"), Phase::waitingForApproval},
      {event("PermissionRequest", R"(,"tool_name":"askuserquestion")"), Phase::waitingForApproval},
      {event("PermissionRequest", R"(,"tool_name":7)"), Phase::waitingForApproval},
      {event("PermissionRequest"), Phase::waitingForApproval},
      {event("PermissionDenied"), Phase::idle},
      {event("Elicitation"), Phase::waitingForInput},
      {event("ElicitationResult"), Phase::active},
      {event("Notification", R"(,"notification_type":"permission_prompt")"), Phase::waitingForApproval},
      {event("Notification", R"(,"notification_type":"agent_needs_input")"), Phase::waitingForInput},
      {event("Notification", R"(,"notification_type":"elicitation_dialog")"), Phase::waitingForInput},
      {event("Notification", R"(,"notification_type":"idle_prompt")"), Phase::completedUnread},
      {event("Notification", R"(,"notification_type":"auth_success")"), std::nullopt},
      {event("Notification", R"(,"notification_type":1)"), std::nullopt},
      {event("Notification"), std::nullopt},
      {event("Stop", R"(,"background_tasks":[{"id":"t1"}])"), Phase::active},
      {event("Stop", R"(,"background_tasks":[{}])"), Phase::active},
      {event("Stop", R"(,"background_tasks":[])"), Phase::completedUnread},
      {event("Stop", R"(,"background_tasks":["x"])"), Phase::completedUnread},
      {event("Stop", R"(,"background_tasks":[{},"x"])"), Phase::completedUnread},
      {event("Stop", R"(,"background_tasks":{"id":"t1"})"), Phase::completedUnread},
      {event("Stop"), Phase::completedUnread},
      {event("StopFailure"), Phase::failed},
      {event("SessionEnd"), Phase::idle},
      {event("stop"), std::nullopt},
      {event("SubagentStop"), std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":""})", std::nullopt},
      {R"({"hook_event_name":"Stop","session_id":5})", std::nullopt},
      {R"({"hook_event_name":"Stop"})", std::nullopt},
      {R"({"hook_event_name":1,"session_id":"s"})", std::nullopt},
      {R"([{"hook_event_name":"Stop","session_id":"s"}])", std::nullopt},
  };
  for (const auto &c : cases) {
    vesk::testing::TemporaryDirectory folder;
    core::ManualClock clock;
    ClaudeStatusEventObserver observer({folder / "support", folder / "settings.json", folder / "main.log"},
                                       clock.wallClock());
    int changes = 0;
    observer.setOnChange([&changes] { ++changes; });
    if (!c.before.empty())
      observer.applyHookEvent(json::parse(c.before).value(), false);
    auto statesBefore = observer.phases().cliStates();
    auto bytesBefore = vesk::testing::readWholeFile(folder / "support" / "ClaudeStatusJournal.json");
    // Puts the event one second after `before`, so a recorded state must carry the new time, and
    // an ignored event that was stored by mistake would show.
    clock.advance(std::chrono::seconds(1));

    bool changed = observer.applyHookEvent(json::parse(c.event).value(), true);
    // Recorded and changed mean the same only because no row repeats the phase its session already
    // has. A repeat is stored with its new time but returns false.
    EXPECT_EQ(changed, c.recorded.has_value()) << c.event;
    EXPECT_EQ(changes, changed ? 1 : 0) << c.event;
    if (c.recorded) {
      EXPECT_EQ(observer.phases().cliStates().at("s"), (State{*c.recorded, clock.wallNow()})) << c.event;
      // Decoding the file straight after the call shows that the state was saved before
      // applyHookEvent() returned.
      EXPECT_EQ(decodeClaudeStatusJournal(vesk::testing::readWholeFile(folder / "support" / "ClaudeStatusJournal.json"))
                    ->cliStates.at("s"),
                (State{*c.recorded, clock.wallNow()}))
          << c.event;
    } else {
      EXPECT_EQ(observer.phases().cliStates(), statesBefore) << c.event;
      EXPECT_EQ(vesk::testing::readWholeFile(folder / "support" / "ClaudeStatusJournal.json"), bytesBefore)
          << c.event;
    }
  }
}

TEST_F(ClaudeObserverTest, ARepeatedPhaseMovesItsTimeAndIsSavedButIsNoChange) {
  EXPECT_TRUE(apply(R"({"hook_event_name":"UserPromptSubmit","session_id":"s"})"));
  auto first = journal();
  // The same phase at the same time: nothing at all.
  EXPECT_FALSE(phases().setCLIPhase(Phase::active, "s", now()));
  EXPECT_EQ(journal(), first);

  advance(2);
  // Two seconds later the same phase is stored with the new time and saved, yet the result is
  // false because the phase itself did not change.
  EXPECT_FALSE(apply(R"({"hook_event_name":"UserPromptSubmit","session_id":"s"})", true));
  EXPECT_EQ(phases().cliStates().at("s"), (State{Phase::active, now()}));
  EXPECT_NE(journal(), first);
  // Stays at 0 for two reasons: the first event was applied without notifying, and the second,
  // though notifying, changed no phase.
  EXPECT_EQ(changes, 0);
}

TEST_F(ClaudeObserverTest, AClockSetBackNeverOverwritesALaterState) {
  phases().reconcile({record("local_1", "cli-1")});
  EXPECT_TRUE(phases().setCLIPhase(Phase::active, "cli-1"));
  auto saved = journal();
  core::Date stored = now();
  // The calls below take their time from the clock, now 10 s before the stored states, so both are
  // refused as older. They return false and write nothing.
  advance(-10);
  EXPECT_FALSE(apply(R"({"hook_event_name":"StopFailure","session_id":"cli-1"})"));
  EXPECT_FALSE(phases().setLocalPhase(Phase::failed, "local_1"));
  EXPECT_EQ(phases().cliStates().at("cli-1"), (State{Phase::active, stored}));
  EXPECT_EQ(phases().localStates().at("local_1"), (State{Phase::active, stored}));
  EXPECT_EQ(journal(), saved);
}

TEST_F(ClaudeObserverTest, ACLIPhaseIsMirroredOntoItsLocalSessionUnlessThatOneIsLater) {
  // Two CLI sessions behind local_1 ("cli-1" is the one local phases are
  // mirrored onto), and one behind a task whose id does not look local.
  phases().reconcile({record("local_1", "cli-1"), record("local_1", "cli-3"), record("desktop-2", "cli-2")});
  EXPECT_TRUE(phases().setCLIPhase(Phase::waitingForApproval, "cli-3"));
  EXPECT_EQ(phases().localStates().at("local_1"), (State{Phase::waitingForApproval, now()}));
  EXPECT_EQ(phases().localStates().at("local_1"), phases().cliStates().at("cli-3"));
  // The mirror follows the mapping, so a task gets its state this way even if its id lacks the
  // "local_" prefix that setLocalPhase() asks for.
  EXPECT_TRUE(phases().setCLIPhase(Phase::active, "cli-2"));
  EXPECT_EQ(phases().localStates().at("desktop-2"), (State{Phase::active, now()}));

  // The local state is later than the clock: only the CLI state changes,
  // and only the CLI change counts.
  phases().setLocalPhase(Phase::completedUnread, "local_1", now() + core::Seconds(60));
  // local_1 is now 59 s ahead of the clock, so the mirror from cli-3 is refused. cli-3 itself was
  // not moved ahead, because the local phase above was mirrored onto cli-1, and so it can still
  // take the new state.
  advance(1);
  EXPECT_TRUE(phases().setCLIPhase(Phase::failed, "cli-3"));
  EXPECT_EQ(phases().cliStates().at("cli-3"), (State{Phase::failed, now()}));
  EXPECT_EQ(phases().localStates().at("local_1").phase, Phase::completedUnread);
  advance(1);
  EXPECT_FALSE(phases().setCLIPhase(Phase::failed, "cli-3")); // the same CLI phase, the local one later
  EXPECT_EQ(phases().cliStates().at("cli-3"), (State{Phase::failed, now()}));
}

TEST_F(ClaudeObserverTest, ALocalPhaseIsMirroredOntoOneCLISessionAndTheMirrorNeverCounts) {
  // Two CLI sessions behind one task; the older CLI state is not carried.
  core::Date t = now();
  // One second ahead of cli-a's state, so the reconcile below must leave the local phase alone.
  phases().setLocalPhase(Phase::waitingForInput, "local_1", t + core::Seconds(1));
  phases().setCLIPhase(Phase::active, "cli-a", t);
  // cli-b is listed first on purpose: the mirror picks cli-a because it sorts first, not because
  // of its place in the list.
  phases().reconcile({record("local_1", "cli-b"), record("local_1", "cli-a")});
  ASSERT_EQ(phases().localStates().at("local_1"), (State{Phase::waitingForInput, t + core::Seconds(1)}));

  // The same local phase at a new time is no change, although the CLI
  // session it is mirrored onto (the first by id) changes its phase.
  advance(2);
  // The clock stands at t + 2 s, past the local state's t + 1 s, so the new time is accepted. The
  // result speaks for the local phase alone, so cli-a going from active to waitingForInput does
  // not make it true.
  EXPECT_FALSE(phases().setLocalPhase(Phase::waitingForInput, "local_1"));
  EXPECT_EQ(phases().cliStates().at("cli-a"), (State{Phase::waitingForInput, now()}));
  EXPECT_FALSE(phases().cliStates().contains("cli-b"));

  advance(1);
  EXPECT_TRUE(phases().setLocalPhase(Phase::active, "local_1"));
  EXPECT_EQ(phases().cliStates().at("cli-a"), (State{Phase::active, now()}));

  // Ids that are not local are refused.
  auto before = journal();
  EXPECT_FALSE(phases().setLocalPhase(Phase::active, "cli-a"));
  EXPECT_FALSE(phases().localStates().contains("cli-a"));
  EXPECT_EQ(journal(), before);
}

TEST(ClaudeObserverLocations, DefaultToTheHostsSupportFolderAndClaudesFilesInTheHomeFolder) {
  vesk::testing::TemporaryDirectory home;
  // Both variables must be set before the observer is built, since empty Locations are filled in
  // from them. HOME leads to Claude's own files and XDG_DATA_HOME to the support folder.
  vesk::testing::ScopedEnvironmentVariable homeVariable("HOME", home.path());
  vesk::testing::ScopedEnvironmentVariable dataVariable("XDG_DATA_HOME", (home / "data").string());
  core::ManualClock clock;
  ClaudeStatusEventObserver observer({}, clock.wallClock());
  EXPECT_EQ(observer.applicationSupportRoot(), home / "data" / "VESK Nimbo");
  EXPECT_EQ(observer.journalURL(), home / "data" / "VESK Nimbo" / "ClaudeStatusJournal.json");
  EXPECT_EQ(observer.claudeSettingsURL(), home / ".claude" / "settings.json");
  EXPECT_EQ(observer.claudeMainLogURL(), home / "Library" / "Logs" / "Claude" / "main.log");
  EXPECT_EQ(observer.logger().code.rawValue(), "claude.status");
  EXPECT_EQ(observer.logger().domain, observability::ObservabilityDomain::claude);
  EXPECT_FALSE(fs::exists(home / "data")); // nothing is written until something changes
}

// ---- Bounds under a flood of hook events --------------------------------

// An id of exactly the longest form taken: 120 letters and eight digits.
std::string longID(int index) {
  std::string digits = std::to_string(index);
  // The zeros fill the number up to eight characters, so longID(7) ends in "00000007" and ids sort
  // in the order of their index. The index must not be longer than eight characters, as the
  // unsigned subtraction would wrap around.
  return std::string(maximumClaudeSessionIDBytes - 8, 'c') + std::string(8 - digits.size(), '0') + digits;
}

TEST(ClaudeSessionIDs, OnlyIDsOfClaudesFormAreRecorded) {
  struct Case {
    const char *name;
    std::string id;
    bool taken;      // as a CLI session's id
    bool localTaken; // after "local_", as a local session's
  };
  // The "local_" prefix counts towards the length: the longest id has 128 bytes and is taken, but
  // with the prefix it has 134 and is refused. The empty id is the reverse case, as "local_" alone
  // passes. The NUL row gives its length of 7 because the string would otherwise end at "abc".
  const Case cases[] = {
      {"a UUID", "8f14e45f-ceea-467f-a0e6-1a5b2c3d4e5f", true, true},
      {"the longest", longID(7), true, false},
      {"one byte longer", longID(7) + "x", false, false},
      {"half a megabyte", std::string(500'000, 'c'), false, false},
      {"empty", "", false, true},
      {"a slash", "abc/def", false, false},
      {"a path out", "../../etc", false, false},
      {"a NUL", std::string("abc\0def", 7), false, false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(isClaudeSessionID(testCase.id), testCase.taken);
    // A Stop without background tasks yields a phase for any accepted id, so the id alone decides
    // the outcome.
    json::Value event = {{"hook_event_name", "Stop"}, {"session_id", testCase.id}};
    EXPECT_EQ(claudeStatusEventPhase(event).has_value(), testCase.taken);

    vesk::testing::TemporaryDirectory folder;
    core::ManualClock clock;
    ClaudeStatusEventObserver observer({folder / "support", folder / "settings.json", folder / "main.log"},
                                       clock.wallClock());
    EXPECT_EQ(observer.applyHookEvent(event, false), testCase.taken);
    EXPECT_EQ(observer.phases().cliStates().size(), testCase.taken ? 1u : 0u);
    EXPECT_EQ(fs::exists(folder / "support" / "ClaudeStatusJournal.json"), testCase.taken)
        << "nothing refused is saved";
    EXPECT_EQ(observer.phases().setLocalPhase(Phase::active, "local_" + testCase.id), testCase.localTaken);
    EXPECT_EQ(observer.phases().localStates().size(), testCase.localTaken ? 1u : 0u);
  }
}

// 5,000 sessions' hook events through the event folder, the first three of
// sessions that records name: the states held stay bounded, the journal
// stays readable, and the named sessions survive a restart.
TEST_F(ClaudeObserverTest, AFloodOfSessionsLeavesAReadableJournalThatKeepsTheNamedOnes) {
  std::vector<ClaudeDesktopSessionRecord> records;
  for (int index = 0; index < 3; ++index)
    records.push_back(record("local_named" + std::to_string(index), longID(index)));
  // Names the three sessions before any of their events arrive, so they are already exempt when
  // the limit on unnamed states starts to bite.
  phases().reconcile(records);
  const fs::path events = support / "Claude Hook Events";
  fs::create_directories(events);
  fs::permissions(events, fs::perms::owner_all);
  for (int index = 0; index < 5'000; ++index) {
    char name[32];
    // Padding to five digits makes the order by name the same as the order by index, so event
    // 4,999 sorts last.
    std::snprintf(name, sizeof name, "event.%05d.aaaaaa.json", index);
    writeClaudeTestFile(events / name, R"({"hook_event_name":"Stop","session_id":")" + longID(index) + "\"}");
  }
  int passes = 0;
  // The cap ends the loop if ingesting stops making progress, and the emptiness check after it
  // then fails. At one second a pass it also keeps the whole run within 100 s, well under the 300
  // s age limit.
  while (!fs::is_empty(events) && passes < 100) {
    // Gives each pass its own second, so states from later passes are newer than those from
    // earlier ones.
    advance(1);
    observer->ingestHookEvents(false);
    ++passes;
  }
  EXPECT_TRUE(fs::is_empty(events));
  EXPECT_GE(passes, 5'000 / static_cast<int>(maximumClaudeHookEventsPerPass));
  // The three named sessions come on top of the limit, which counts unnamed ones only.
  EXPECT_LE(phases().cliStates().size(), 3 + maximumUnnamedClaudeSessionStates);
  EXPECT_TRUE(phases().cliStates().contains(longID(4'999))) << "the newest stays";
  EXPECT_LE(fs::file_size(support / "ClaudeStatusJournal.json"), claudeStatusJournalMaximumBytes);

  auto restarted = makeObserver();
  // Equal maps mean the journal held every state in memory, so nothing had to be left out for
  // size.
  EXPECT_EQ(restarted->phases().cliStates(), phases().cliStates());
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(restarted->phases().cliStates().at(longID(index)).phase, Phase::completedUnread) << index;
    // No event named these local sessions. Their phase was mirrored from the CLI sessions' Stop
    // events through the mapping.
    EXPECT_EQ(restarted->phases().localStates().at("local_named" + std::to_string(index)).phase, Phase::completedUnread)
        << index;
  }
}

// Claude Desktop's records name their sessions with ids of any length: a
// state past the readable size is saved without its oldest states, never
// as a journal the next start would ignore whole.
TEST_F(ClaudeObserverTest, AJournalPastTheReadableSizeIsSavedWithoutItsOldestStates) {
  std::vector<ClaudeDesktopSessionRecord> records;
  const int count = 17; // 17 MiB of ids, just past the bound
  for (int index = 0; index < count; ++index) {
    std::string cli = "cli-" + std::to_string(index);
    // Each local id holds 1 MiB of filler, so the ids alone outgrow the journal. Such states can
    // only come from reconcile(), since setLocalPhase() refuses ids of this length.
    records.push_back(record("local_" + std::string(1 << 20, 'x') + std::to_string(index), cli));
    // Each state is a second newer than the one before, so index 0 is the oldest and index 16 the
    // newest. reconcile() carries these times over to the local states.
    phases().setCLIPhase(Phase::active, cli, now() + core::Seconds(index));
  }
  phases().reconcile(records);
  // Memory keeps all 17 states. Only the saved copy is cut down to size.
  ASSERT_EQ(phases().localStates().size(), static_cast<std::size_t>(count));
  EXPECT_LE(fs::file_size(support / "ClaudeStatusJournal.json"), claudeStatusJournalMaximumBytes);

  // A session's two states are as old as each other, and go together.
  auto restarted = makeObserver();
  // Having something left rules out a journal that was ignored whole, and having fewer than 17
  // shows that some states were left out.
  EXPECT_FALSE(restarted->phases().localStates().empty());
  EXPECT_LT(restarted->phases().localStates().size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(restarted->phases().localStates().contains(records.back().sessionId)) << "the newest stays";
  EXPECT_TRUE(restarted->phases().cliStates().contains(*records.back().cliSessionId));
  EXPECT_FALSE(restarted->phases().localStates().contains(records.front().sessionId)) << "the oldest goes first";
  EXPECT_FALSE(restarted->phases().cliStates().contains(*records.front().cliSessionId));
  // The states that were kept must come back with the same phase and time as in memory.
  for (const auto &[id, state] : restarted->phases().localStates())
    EXPECT_EQ(state, phases().localStates().at(id));
}

} // namespace
