/*
 * Exercises the journal end to end through the observer, on real files in a temporary folder. A
 * test writes JSON text to the journal's path, builds an observer, whose constructor loads it, and
 * then checks the phases, cursor and open requests in memory, or parses the file again after a
 * save. The rebuild of open requests is swapped for a counter, so its trigger is tested here apart
 * from its work.
 */
#include "clients/claude/ClaudeStatusJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::claude::testing;
namespace fs = std::filesystem;
using Phase = ClaudeObservedPhase;
using State = ClaudeObservedState;

core::Date sinceReference(double seconds) { return core::dateFromSecondsSinceReferenceDate(seconds); }

// A journal save replaces the file atomically, so the path gets a new inode even when the text is
// the same; an unchanged inode means nothing was saved. A failed stat gives 0.
ino_t inodeOf(const fs::path &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ClaudeJournalTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  core::ManualClock clock;
  fs::path support = folder / "VESK Nimbo";
  fs::path file = support / "ClaudeStatusJournal.json";
  int rebuilds = 0;

  // Reads support at the time of the call, so a test may point support and file elsewhere first.
  // The replacement captures the fixture, which therefore has to outlive the observer.
  std::unique_ptr<ClaudeStatusEventObserver> load() {
    ClaudeStatusEventObserver::Replacements replacements;
    replacements.rebuildPendingPermissions = [this] { ++rebuilds; };
    return std::make_unique<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{support, folder / "settings.json", folder / "main.log"},
        clock.wallClock(), std::move(replacements));
  }
  void write(const std::string &text) { writeClaudeTestFile(file, text); }
  json::Value written() const { return json::parse(vesk::testing::readWholeFile(file)).value(); }
};

TEST_F(ClaudeJournalTest, WhatIsSavedLoadsAgainAsItWas) {
  // The values sit at the edges: 18446744073709551615 is the largest 64-bit unsigned number, which
  // a signed integer or a double could not hold exactly; .125 is exact in binary, so the times can
  // be compared for equality; -5 lies before 2001; and extra is a member the struct lacks.
  write(R"({"version":2,"localStates":{"local_1":{"phase":"waitingForApproval","updatedAt":789000000.125}},)"
        R"("cliStates":{"c1":{"phase":"completedUnread","updatedAt":789000000.125},"c2":{"phase":"failed","updatedAt":-5}},)"
        R"("pendingPermissions":{"k1":{"localSessionID":"local_1","toolName":"Bash"}},)"
        R"("mainLogFileNumber":18446744073709551615,"mainLogOffset":1234,"extra":[1]})");
  auto observer = load();
  EXPECT_EQ(observer->phases().localStates(),
            (std::map<std::string, State>{{"local_1", {Phase::waitingForApproval, sinceReference(789000000.125)}}}));
  EXPECT_EQ(observer->phases().cliStates(),
            (std::map<std::string, State>{{"c1", {Phase::completedUnread, sinceReference(789000000.125)}},
                                          {"c2", {Phase::failed, sinceReference(-5)}}}));
  EXPECT_EQ(observer->phases().pendingPermissions(),
            (std::map<std::string, ClaudePendingPermission>{{"k1", {"local_1", "Bash"}}}));
  EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{18446744073709551615u, 1234}));
  EXPECT_EQ(rebuilds, 0);

  observer->saveJournal();
  auto text = vesk::testing::readWholeFile(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(written()["version"], 2);
  EXPECT_EQ(written()["localStates"]["local_1"]["updatedAt"], 789000000.125); // seconds since 2001
  EXPECT_FALSE(written().contains("extra"));

  auto again = load();
  EXPECT_EQ(again->phases().localStates(), observer->phases().localStates());
  EXPECT_EQ(again->phases().cliStates(), observer->phases().cliStates());
  EXPECT_EQ(again->phases().pendingPermissions(), observer->phases().pendingPermissions());
  EXPECT_EQ(again->mainLogCursor(), observer->mainLogCursor());
}

TEST_F(ClaudeJournalTest, UpdatedAtCountsFromTwoThousandOne) {
  write(R"({"version":2,"localStates":{"local_1":{"phase":"idle","updatedAt":0}},"cliStates":{},)"
        R"("pendingPermissions":{}})");
  // 2001 began 11,323 days after 1970: 31 years of 365 days and 8 leap days, times 86,400 seconds,
  // is 978,307,200.
  EXPECT_EQ(load()->phases().localStates().at("local_1").updatedAt, core::dateFromSecondsSince1970(978'307'200.0));
}

TEST_F(ClaudeJournalTest, AJournalBeforeVersionTwoIsMigratedAndRewritten) {
  // A missing or null version decodes to none and is treated like a number below 2, negative ones
  // included.
  for (const std::string version : {"", R"("version":null,)", R"("version":1,)", R"("version":-3,)"}) {
    write("{" + version +
          R"("localStates":{"local_done":{"phase":"completedUnread","updatedAt":100},)"
          R"("local_busy":{"phase":"active","updatedAt":200}},)"
          R"("cliStates":{"c1":{"phase":"completedUnread","updatedAt":100}},)"
          R"("pendingPermissions":{},"mainLogFileNumber":7,"mainLogOffset":99})");
    auto observer = load();
    // Migration makes an unread completion idle and stamps it with the current time, while an
    // active state keeps its phase and its own time. The manual clock does not move, so wallNow()
    // here equals the time of loading.
    EXPECT_EQ(observer->phases().localStates().at("local_done"), (State{Phase::idle, clock.wallNow()})) << version;
    EXPECT_EQ(observer->phases().localStates().at("local_busy"), (State{Phase::active, sinceReference(200)})) << version;
    EXPECT_EQ(observer->phases().cliStates().at("c1"), (State{Phase::idle, clock.wallNow()})) << version;
    EXPECT_EQ(observer->mainLogCursor(), std::nullopt) << version;
    // No save was asked for: loading an old journal writes the migrated one itself. The dropped
    // cursor has to vanish from the file too, or the next load, now at version 2, would take it
    // up.
    auto document = written();
    EXPECT_EQ(document["version"], 2) << version;
    EXPECT_FALSE(document.contains("mainLogFileNumber")) << version;
    EXPECT_FALSE(document.contains("mainLogOffset")) << version;
    EXPECT_EQ(document["localStates"]["local_done"]["phase"], "idle") << version;
    EXPECT_EQ(document["pendingPermissions"], json::Value::object()) << version;
  }
}

TEST_F(ClaudeJournalTest, VersionTwoAndLaterLoadAsTheyAre) {
  // 3 is above the version this build writes and is still read, not migrated: the unread
  // completion and the cursor survive.
  for (int version : {2, 3}) {
    write(R"({"version":)" + std::to_string(version) +
          R"(,"localStates":{"local_done":{"phase":"completedUnread","updatedAt":100}},"cliStates":{},)"
          R"("pendingPermissions":{},"mainLogFileNumber":7,"mainLogOffset":99})");
    auto inode = inodeOf(file);
    auto observer = load();
    EXPECT_EQ(observer->phases().localStates().at("local_done"), (State{Phase::completedUnread, sinceReference(100)}));
    EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{7, 99}));
    EXPECT_EQ(inodeOf(file), inode) << version; // not rewritten
  }
}

TEST_F(ClaudeJournalTest, OnlyAJournalWithoutItsPendingPermissionsHasThemRebuilt) {
  const std::string states = R"("localStates":{"local_1":{"phase":"waitingForApproval","updatedAt":5}},"cliStates":{})";
  struct Case {
    std::string pending;
    int rebuilds;
  };
  // An absent member and a null one both decode to no table, which asks for a rebuild; an empty
  // object is a table known to hold nothing and does not.
  for (const Case &c : {Case{"", 1}, Case{R"(,"pendingPermissions":null)", 1}, Case{R"(,"pendingPermissions":{})", 0}}) {
    rebuilds = 0;
    write(R"({"version":2,"mainLogFileNumber":3,"mainLogOffset":4,)" + states + c.pending + "}");
    auto observer = load();
    EXPECT_EQ(rebuilds, c.rebuilds) << c.pending;
    // The states and the cursor are in place before the rebuild.
    EXPECT_EQ(observer->phases().localStates().at("local_1").phase, Phase::waitingForApproval);
    EXPECT_EQ(observer->mainLogCursor(), (ClaudeSavedMainLogCursor{3, 4}));
    EXPECT_TRUE(observer->phases().pendingPermissions().empty());
  }
  // No journal, or one that does not decode, rebuilds nothing.
  rebuilds = 0;
  fs::remove(file);
  load();
  // An empty object lacks localStates and cliStates, so it fails to decode, and the missing table
  // in it counts for nothing.
  write("{}");
  load();
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(ClaudeJournalTest, AJournalThatDoesNotDecodeIsIgnoredAndLeftAsItIs) {
  const std::string states = R"("localStates":{},"cliStates":{})";
  // Strictness applies to the whole document: one wrong member discards the valid ones beside it.
  // Idle with a capital fails because phase names are matched by case, and 1.5 or -1 because the
  // offset is an unsigned integer.
  const std::string cases[] = {
      "",
      "not json",
      R"([{"localStates":{},"cliStates":{}}])",
      R"({"version":2,"cliStates":{}})",
      R"({"version":2,"localStates":{}})",
      R"({"version":2,"localStates":null,"cliStates":{}})",
      R"({"version":"2",)" + states + "}",
      R"({"version":2.5,)" + states + "}",
      R"({"version":2,"localStates":{"local_1":{"phase":"done","updatedAt":1}},"cliStates":{}})",
      R"({"version":2,"localStates":{"local_1":{"phase":"Idle","updatedAt":1}},"cliStates":{}})",
      R"({"version":2,"localStates":{"local_1":{"updatedAt":1}},"cliStates":{}})",
      R"({"version":2,"localStates":{"local_1":{"phase":"idle","updatedAt":"1"}},"cliStates":{}})",
      R"({"version":2,"localStates":{"local_1":{"phase":"idle"}},"cliStates":{}})",
      R"({"version":2,"localStates":[],"cliStates":{}})",
      R"({"version":2,)" + states + R"(,"mainLogOffset":-1})",
      R"({"version":2,)" + states + R"(,"mainLogOffset":1.5})",
      R"({"version":2,)" + states + R"(,"mainLogFileNumber":"7","mainLogOffset":1})",
      R"({"version":2,)" + states + R"(,"pendingPermissions":{"k":{"localSessionID":"local_1"}}})",
      R"({"version":2,)" + states + R"(,"pendingPermissions":[]})",
  };
  for (const auto &text : cases) {
    write(text);
    auto inode = inodeOf(file);
    auto observer = load();
    EXPECT_TRUE(observer->phases().localStates().empty()) << text;
    EXPECT_TRUE(observer->phases().cliStates().empty()) << text;
    EXPECT_EQ(observer->mainLogCursor(), std::nullopt) << text;
    EXPECT_EQ(vesk::testing::readWholeFile(file), text);
    EXPECT_EQ(inodeOf(file), inode) << text;
  }
  // Not reset in the loop, so this covers all the cases together. Many of them lack the table, yet
  // a document that fails to decode does not ask for a rebuild.
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(ClaudeJournalTest, AJournalOverSixteenMebibytesCountsAsUnreadable) {
  std::string text = R"({"version":2,"localStates":{"local_1":{"phase":"active","updatedAt":1}},"cliStates":{},)"
                     R"("pendingPermissions":{},"padding":")";
  // Pads to one byte past the limit: the 1 is the excess, and the 2 leaves room for the closing
  // quote and brace added next.
  text.append(claudeStatusJournalMaximumBytes + 1 - text.size() - 2, ' ');
  text += "\"}";
  ASSERT_EQ(text.size(), claudeStatusJournalMaximumBytes + 1);
  write(text);
  EXPECT_TRUE(load()->phases().localStates().empty());
  // Index size - 3 is the last padding space, just before the quote and brace. Removing it brings
  // the text to exactly the limit, which still loads.
  text.erase(text.size() - 3, 1);
  write(text);
  EXPECT_EQ(load()->phases().localStates().size(), 1u);
}

TEST_F(ClaudeJournalTest, OnlyBothCursorMembersMakeACursorAndASaveWritesWhatTheCursorHas) {
  // An offset without a file number does not say which log it belongs to, so it loads as no
  // cursor.
  write(R"({"version":2,"localStates":{},"cliStates":{},"pendingPermissions":{},"mainLogOffset":40})");
  auto observer = load();
  EXPECT_EQ(observer->mainLogCursor(), std::nullopt);

  observer->saveJournal();
  EXPECT_FALSE(written().contains("mainLogFileNumber"));
  EXPECT_FALSE(written().contains("mainLogOffset"));

  // A cursor in memory may lack its file number; the two members are written independently, so the
  // offset goes out alone.
  observer->setMainLogCursor(ClaudeSavedMainLogCursor{std::nullopt, 40});
  observer->saveJournal();
  EXPECT_FALSE(written().contains("mainLogFileNumber"));
  EXPECT_EQ(written()["mainLogOffset"], 40);

  observer->setMainLogCursor(ClaudeSavedMainLogCursor{12, 40});
  observer->saveJournal();
  EXPECT_EQ(written()["mainLogFileNumber"], 12);
  EXPECT_EQ(written()["mainLogOffset"], 40);
  EXPECT_EQ(written()["pendingPermissions"], json::Value::object());
}

TEST_F(ClaudeJournalTest, TheFoldersASaveMakesAreClosedToOthersAndAnExistingOneKeepsItsMode) {
  fs::create_directories(folder / "existing");
  ::chmod((folder / "existing").c_str(), 0755);
  support = folder / "existing" / "made" / "VESK Nimbo";
  file = support / "ClaudeStatusJournal.json";
  auto observer = load();
  EXPECT_FALSE(fs::exists(folder / "existing" / "made")); // loading writes nothing
  // The phase change itself saves the journal, which is what makes the missing folders.
  EXPECT_TRUE(observer->phases().setCLIPhase(Phase::active, "c1"));
  EXPECT_EQ(written()["cliStates"]["c1"]["phase"], "active");
  EXPECT_EQ(vesk::testing::permissionBits(folder / "existing"), 0755u);
  EXPECT_EQ(vesk::testing::permissionBits(folder / "existing" / "made"), 0700u);
  EXPECT_EQ(vesk::testing::permissionBits(support), 0700u);
}

TEST_F(ClaudeJournalTest, AFailedSaveIsSilentAndTheStateInMemoryStands) {
  // A regular file at the folder's path makes both creating the folder and writing the journal
  // inside it fail.
  writeClaudeTestFile(support, "a file where the folder belongs");
  auto observer = load();
  EXPECT_TRUE(observer->phases().setCLIPhase(Phase::active, "c1"));
  EXPECT_EQ(observer->phases().cliStates().at("c1").phase, Phase::active);
  EXPECT_EQ(vesk::testing::readWholeFile(support), "a file where the folder belongs");
}

} // namespace
