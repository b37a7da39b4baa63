// The observer's steps run inline (no main executor): the catch-up and
// the reads of main.log behind the cursor, the intake, the order of start, and the
// rebuild of the open requests from the log.

#include "clients/claude/ClaudeStatusEventObserver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "clients/claude/ClaudeStatusJournal.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
namespace fs = std::filesystem;
using Phase = ClaudeObservedPhase;
using State = ClaudeObservedState;

void appendLogText(const fs::path &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

std::uint64_t logFileNumber(const fs::path &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// An observer with no journal at first, a log it reads and a clock that stands still. The steps
// run inline, so a test appends to the log, calls catchUpMainLog() or read(), and checks the
// phases, the cursor and the journal's inode straight away.
class ClaudeObserverLogTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  core::ManualClock clock;
  fs::path support = folder / "support";
  fs::path log = folder / "main.log";
  std::unique_ptr<ClaudeStatusEventObserver> observer = makeObserver();
  int changes = 0;

  // Called again in a test, it stands for a restart: the new observer knows just what the journal
  // on disk kept.
  std::unique_ptr<ClaudeStatusEventObserver> makeObserver() {
    auto made = std::make_unique<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{support, folder / ".claude" / "settings.json", log},
        clock.wallClock());
    made->setOnChange([this] { ++changes; });
    return made;
  }

  void advance() { clock.setWall(clock.wallNow() + core::Seconds(1)); }

  // One pass over the log, giving whether it changed a phase or a request. The callback writes to
  // a local by reference, so it has to run before readMainLog returns; the expectation fails when
  // it has not, and false is returned then.
  bool read(bool notify = false) {
    std::optional<bool> changed;
    observer->readMainLog(notify, [&](bool result) { changed = result; });
    EXPECT_TRUE(changed) << "inline: done at once";
    return changed.value_or(false);
  }

  std::optional<Phase> phase(const std::string &session) const {
    auto found = observer->phases().localStates().find(session);
    if (found == observer->phases().localStates().end())
      return std::nullopt;
    return found->second.phase;
  }

  // The journal's inode: a save always makes a new one.
  std::uint64_t journalInode() const { return logFileNumber(support / claudeStatusJournalFileName); }
};

TEST_F(ClaudeObserverLogTest, WithoutACursorTheCatchUpSkipsTheLogsHistory) {
  // The history ends in the middle of a line. The cursor goes to the end of the file, past that
  // fragment, so the rest of it, appended below, is read alone and names no session.
  appendLogText(log, "Starting local session local_old\nInterrupting session local_");
  observer->catchUpMainLog();
  EXPECT_FALSE(phase("local_old"));
  EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{logFileNumber(log), fs::file_size(log)}));
  EXPECT_NE(journalInode(), 0u) << "the catch-up that set the cursor saved it";

  appendLogText(log, "new\nStarting local session local_new\n");
  EXPECT_TRUE(read(true));
  EXPECT_EQ(phase("local_new"), Phase::active);
  EXPECT_FALSE(phase("local_old"));
  EXPECT_EQ(changes, 1);
}

TEST_F(ClaudeObserverLogTest, EveryReadThatSetTheCursorSavesChangedOrNot) {
  appendLogText(log, "Starting local session local_a\n");
  // Without a cursor a plain read starts at the beginning of the log; the skipping of history
  // belongs to the catch-up.
  EXPECT_TRUE(read());
  std::uint64_t saved = journalInode();
  // This line changes no phase but does move the cursor, and the moved cursor has to be saved or a
  // restart would read the line again.
  appendLogText(log, "nothing to see\n");
  EXPECT_FALSE(read(true));
  EXPECT_NE(journalInode(), saved);
  EXPECT_EQ(observer->mainLogCursor()->offset, fs::file_size(log));
  // Nothing new: the cursor stands, nothing is saved.
  saved = journalInode();
  EXPECT_FALSE(read());
  EXPECT_EQ(journalInode(), saved);
  EXPECT_EQ(changes, 0);
}

TEST_F(ClaudeObserverLogTest, ALineInTwoWritesIsAppliedOnceWhenItEnds) {
  // The empty append creates the log, so the catch-up has a file to set the cursor on and the next
  // read starts at 0.
  appendLogText(log, "");
  observer->catchUpMainLog();
  appendLogText(log, "Emitted tool permission request k1 for Ba");
  // Applied now, the fragment would be lost or misread as a request for a tool named Ba; it waits
  // for its line feed.
  EXPECT_FALSE(read());
  EXPECT_TRUE(observer->phases().pendingPermissions().empty());
  appendLogText(log, "sh in session local_a\n");
  EXPECT_TRUE(read());
  EXPECT_EQ(observer->phases().pendingPermissions(),
            (std::map<std::string, ClaudePendingPermission>{{"k1", {"local_a", "Bash"}}}));
}

TEST_F(ClaudeObserverLogTest, ACatchUpEndingWithoutALineFeedAppliesThatLineOnceItEnds) {
  appendLogText(log, "x\n");
  // Offset 2 is just past x and its line feed. With a cursor the catch-up applies what follows
  // instead of skipping it.
  observer->setMainLogCursor(ClaudeSavedMainLogCursor{logFileNumber(log), 2});
  appendLogText(log, "Starting local session local_a\nStarting local session local_b");
  observer->catchUpMainLog();
  EXPECT_EQ(phase("local_a"), Phase::active);
  EXPECT_FALSE(phase("local_b"));
  appendLogText(log, "\n");
  EXPECT_TRUE(read());
  EXPECT_EQ(phase("local_b"), Phase::active);
}

// The unfinished line lives in memory only: the journal's cursor stays at
// its start, so a restart reads it whole, whether its line feed came before
// the restart's catch-up or after it.
TEST_F(ClaudeObserverLogTest, ALineUnfinishedAtARestartIsReadWholeAfterIt) {
  for (bool endsBeforeTheCatchUp : {true, false}) {
    SCOPED_TRACE(endsBeforeTheCatchUp ? "ends before the catch-up" : "ends after it");
    fs::remove_all(support);
    fs::remove(log);
    observer = makeObserver();
    appendLogText(log, "Starting local session local_a\n");
    observer->catchUpMainLog();
    appendLogText(log, "[info] Starting local sess");
    EXPECT_FALSE(read());
    // The first line is 31 bytes and the fragment 26, so the file is 57 long and the cursor stays
    // at 57 - 26 = 31.
    const std::uint64_t lineStart = fs::file_size(log) - std::string_view("[info] Starting local sess").size();
    EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{logFileNumber(log), lineStart}));

    observer = makeObserver(); // the host restarts
    if (endsBeforeTheCatchUp)
      appendLogText(log, "ion local_b\n");
    // Reads from the saved line start. When the line is still unfinished, the catch-up keeps the
    // fragment and the read after it joins the two.
    observer->catchUpMainLog();
    if (!endsBeforeTheCatchUp) {
      EXPECT_FALSE(phase("local_b"));
      appendLogText(log, "ion local_b\n");
      EXPECT_TRUE(read());
    }
    EXPECT_EQ(phase("local_b"), Phase::active);
    EXPECT_FALSE(phase("local_a")) << "the history before the first start stays skipped";
  }
}

TEST_F(ClaudeObserverLogTest, ARotatedOrTruncatedLogIsReadFromItsStart) {
  appendLogText(log, "Starting local session local_a\n");
  EXPECT_TRUE(read());
  advance();

  // Rotation: renamed away, a new file under the path, an unfinished line
  // of the old one dropped.
  appendLogText(log, "Interrupting sess");
  EXPECT_FALSE(read());
  fs::rename(log, folder / "main.old.log");
  appendLogText(log, "ion local_a\nInterrupting session local_a\n");
  EXPECT_TRUE(read());
  EXPECT_EQ(phase("local_a"), Phase::idle);
  EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{logFileNumber(log), fs::file_size(log)}));
  advance();

  // Truncation: the same file, shorter than the cursor.
  fs::resize_file(log, 0);
  // The cursor stands at 41, after lines of 12 and 29 bytes, and the new text is 31 bytes, so the
  // file is still shorter than the cursor when read.
  appendLogText(log, "Starting local session local_a\n");
  EXPECT_TRUE(read());
  EXPECT_EQ(phase("local_a"), Phase::active);
}

TEST_F(ClaudeObserverLogTest, StartAppliesTheLinesLoggedSinceTheCursorBeforeTheHookEvents) {
  appendLogText(log, "old line\n");
  observer->setMainLogCursor(ClaudeSavedMainLogCursor{logFileNumber(log), fs::file_size(log)});
  // Ties cli-a to local_a, so that the hook event, which knows just the CLI session, reaches the
  // local one.
  observer->phases().reconcile({claude::testing::claudeSessionRecord("local_a", 1'000, "cli-a")});
  // Both at the same clock time: the one applied last decides.
  appendLogText(log, "Interrupting session local_a\n");
  fs::create_directories(support / "Claude Hook Events");
  appendLogText(support / "Claude Hook Events" / "event.1.abcdef.json",
                R"({"hook_event_name":"UserPromptSubmit","session_id":"cli-a"})");

  observer->start();
  // The log line makes the session idle and the prompt makes it active, so active shows that the
  // log came first.
  EXPECT_EQ(phase("local_a"), Phase::active);
  EXPECT_TRUE(fs::is_empty(support / "Claude Hook Events"));
  EXPECT_EQ(changes, 0) << "start notifies nothing";
  EXPECT_TRUE(fs::exists(folder / ".claude" / "settings.json"));
}

// Journals without the table of open requests, the log they are rebuilt
// from, and what comes of each session.
class ClaudeObserverRebuildTest : public ClaudeObserverLogTest {
protected:
  // A minute before the clock's time, so a state left alone (t0) can be told from one the rebuild
  // stamped (now).
  core::Date t0 = clock.wallNow() - core::Seconds(60);

  void writeJournal(std::optional<std::map<std::string, ClaudePendingPermission>> pending) {
    ClaudeStatusJournal journal{claudeStatusJournalVersion, {}, {}, std::move(pending), std::nullopt, std::nullopt};
    journal.localStates = {
        {"local_denied", {Phase::waitingForApproval, t0 - core::Seconds(5)}}, {"local_allowed", {Phase::waitingForInput, t0}},
        {"local_half", {Phase::waitingForApproval, t0}},   {"local_active", {Phase::active, t0}},
        {"local_early", {Phase::waitingForApproval, t0}},  {"local_twice", {Phase::waitingForApproval, t0}},
        {"local_silent", {Phase::waitingForApproval, t0}},
    };
    // A CLI state counts as the mirror of a local one when phase and time both agree; cli-other is
    // one second off local_denied's time and so stands apart.
    journal.cliStates = {
        {"cli-denied", {Phase::waitingForApproval, t0 - core::Seconds(5)}}, // mirrors local_denied
        {"cli-other", {Phase::waitingForApproval, t0 - core::Seconds(4)}},  // same phase, another time
        {"cli-allowed", {Phase::waitingForInput, t0}},                        // mirrors local_allowed
    };
    fs::create_directories(support);
    std::ofstream(support / claudeStatusJournalFileName) << encodeClaudeStatusJournal(journal).value();
  }
};

// Read by request: h1 is answered but h2 is not; the answer to e1 stands before its request, so e1
// stays open; t1 is allowed and t2 denied, so the last answer decides for local_twice.
constexpr std::string_view rebuildLog =
    "Emitted tool permission request d1 for Bash in session local_denied\n"
    "Received permission response for d1:Deny\n"
    "Emitted tool permission request a1 for AskUserQuestion in session local_allowed\n"
    "Received permission response for a1:always\n"
    "Emitted tool permission request h1 for Bash in session local_half\n"
    "Emitted tool permission request h2 for Edit in session local_half\n"
    "Received permission response for h1:allow\n"
    "Emitted tool permission request x1 for Bash in session local_active\n"
    "Received permission response for e1:deny\n"
    "Emitted tool permission request e1 for Bash in session local_early\n"
    "Emitted tool permission request t1 for Bash in session local_twice\n"
    "Received permission response for t1:allow\n"
    "Emitted tool permission request t2 for Bash in session local_twice\n"
    "Received permission response for t2:deny\n"
    "Starting local session local_silent\n";

TEST_F(ClaudeObserverRebuildTest, AJournalWithoutTheTableIsRebuiltFromTheLog) {
  writeJournal(std::nullopt);
  appendLogText(log, rebuildLog);
  observer = makeObserver();
  core::Date now = clock.wallNow();

  // x1 has no answer either, but local_active is not waiting, so its request is left out.
  EXPECT_EQ(observer->phases().pendingPermissions(),
            (std::map<std::string, ClaudePendingPermission>{{"h2", {"local_half", "Edit"}},
                                                            {"e1", {"local_early", "Bash"}}}));
  // With no request left open, the last answer sets the phase: idle after a denial, active after
  // allow or always, stamped now. Sessions with an open request, no request at all or another
  // phase keep t0.
  const std::map<std::string, State> expectedLocal{
      {"local_denied", {Phase::idle, now}},           {"local_allowed", {Phase::active, now}},
      {"local_half", {Phase::waitingForApproval, t0}}, {"local_active", {Phase::active, t0}},
      {"local_early", {Phase::waitingForApproval, t0}}, {"local_twice", {Phase::idle, now}},
      {"local_silent", {Phase::waitingForApproval, t0}},
  };
  EXPECT_EQ(observer->phases().localStates(), expectedLocal);
  const std::map<std::string, State> expectedCLI{
      {"cli-denied", {Phase::idle, now}},
      {"cli-other", {Phase::waitingForApproval, t0 - core::Seconds(4)}},
      {"cli-allowed", {Phase::active, now}},
  };
  EXPECT_EQ(observer->phases().cliStates(), expectedCLI);
  // In a normal read a Starting line makes a session active; the rebuild takes just requests and
  // answers from the log, so this one still waits.
  EXPECT_TRUE(observer->phases().localStates().contains("local_silent")) << "replaying records no phase";

  // Saved: the next load finds the table and rebuilds nothing.
  auto journal = decodeClaudeStatusJournal(vesk::testing::readWholeFile(support / claudeStatusJournalFileName));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->pendingPermissions, observer->phases().pendingPermissions());
}

TEST_F(ClaudeObserverRebuildTest, AnEmptyTableOrAnUnreadableLogRebuildsNothing) {
  for (bool emptyTable : {true, false}) {
    SCOPED_TRACE(emptyTable ? "empty table" : "no log");
    fs::remove(log);
    using Table = std::map<std::string, ClaudePendingPermission>;
    // A table that is present but empty means no request is open, so the full log beside it is not
    // consulted; in the other pass the table is missing but so is the log, and the waiting phases
    // stay as they were.
    writeJournal(emptyTable ? std::make_optional<Table>() : std::nullopt);
    if (emptyTable)
      appendLogText(log, rebuildLog);
    auto before = logFileNumber(support / claudeStatusJournalFileName);
    observer = makeObserver();
    EXPECT_TRUE(observer->phases().pendingPermissions().empty());
    EXPECT_EQ(observer->phases().localStates().at("local_denied").phase, Phase::waitingForApproval);
    EXPECT_EQ(logFileNumber(support / claudeStatusJournalFileName), before) << "nothing saved";
  }
}

} // namespace
