/*
 * Exercises how a Cursor task's transcript is located and read and how a task preview is put
 * together from it and a database row. The first fixture offers a temporary home with an index
 * over its paths, and its tests check file placement, the failed-turn answer and the latest
 * assistant message, mostly both on text in memory and through a written file. The second fixture
 * adds the SQLite table, which must exist before rows go in, and its tests check the preview's
 * errors, times and titles.
 */
#include "clients/cursor/CursorComposerHeaderIndex.h"

#include <gtest/gtest.h>

#include "clients/cursor/CursorTranscriptReader.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using namespace cursor::testing;
using domain::ClientActionFailure;
using domain::CursorIntegrationError;

// The integration error converts into the variant wrapper on return, so a comparison with it also
// checks which alternative the cause holds.
CursorTaskDataError previewError(ClientActionFailure failure, std::string message) {
  return CursorIntegrationError{failure, std::move(message)};
}

class CursorTranscriptTest : public ::testing::Test {
protected:
  // Declaration order matters: home is built from directory and index from home's paths, and
  // destruction runs in reverse, so the directory goes last.
  vesk::testing::TemporaryDirectory directory;
  CursorHome home{directory / "home"};
  CursorComposerHeaderIndex index{home.database(), home.projectsRoot()};
};

TEST_F(CursorTranscriptTest, TheTranscriptLiesUnderItsProjectFolderAndNeverOutsideTheRoot) {
  struct Case {
    std::optional<std::string> folderPath;
    std::string name;
  };
  // Outer slashes are dropped and inner ones become dashes, so "/a/b/" and "a/b" share one folder.
  // Without a folder path the workspace id is the name, while "//" leaves an empty name, not the
  // workspace id.
  for (const auto &entry : {Case{"/a/b/", "a-b"}, Case{"a/b", "a-b"}, Case{"/Users/me/code/app", "Users-me-code-app"},
                            Case{std::nullopt, "workspace-7"}, Case{"//", ""}})
    EXPECT_EQ(CursorComposerHeaderIndex::projectFolderName("workspace-7", entry.folderPath), entry.name);
  EXPECT_EQ(index.transcriptURL("c1", "w1", "/a/b/"), home.transcript("a-b", "c1"));
  EXPECT_EQ(index.transcriptURL("c1", "w1", std::nullopt), home.transcript("w1", "c1"));

  // Pieces that are not one path component each are refused without a read:
  // a transcript planted where they would lead is never seen.
  struct Refused {
    const char *name;
    std::string composerID;
    std::string workspaceID;
    std::optional<std::string> folderPath;
  };
  // The NUL case passes its length of 3 explicitly; built from the bare literal, the id would stop
  // at "c" and be an ordinary one.
  const Refused refused[] = {
      {"a composer id ..", "..", "w1", std::nullopt},
      {"a composer id .", ".", "w1", std::nullopt},
      {"a composer id with a slash", "a/b", "w1", std::nullopt},
      {"a composer id with NUL", std::string("c\0d", 3), "w1", std::nullopt},
      {"a workspace id ..", "c1", "..", std::nullopt},
      {"a workspace id with a slash", "c1", "a/b", std::nullopt},
      {"a folder path of ..", "c1", "w1", "/../"},
      {"an empty composer id", "", "w1", std::nullopt},
      {"an empty folder path", "c1", "w1", "/"},
  };
  // Both records matter: a read of this text would answer true for the failed turn and "planted"
  // for the message, so neither expected answer below could come from it.
  auto records = turnEndedRecord("error") + assistantTextRecord("planted");
  // Reached if ".." were taken as the project folder, whether it comes from the workspace id or
  // from the folder path "/../".
  writeWholeFile(home.projectsRoot() / ".." / "agent-transcripts" / "c1" / "c1.jsonl", records);
  // For the composer id "..", the file name is the id plus ".jsonl", hence the three dots.
  writeWholeFile(home.projectsRoot() / "w1" / "agent-transcripts" / ".." / "...jsonl", records);
  // Reached if the workspace id "a/b" were joined as two path components.
  writeWholeFile(home.projectsRoot() / "a" / "b" / "agent-transcripts" / "c1" / "c1.jsonl", records);
  for (const auto &entry : refused) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(index.transcriptURL(entry.composerID, entry.workspaceID, entry.folderPath), std::nullopt);
    EXPECT_FALSE(index.latestTurnFailed(entry.composerID, entry.workspaceID, entry.folderPath));
    EXPECT_EQ(index.latestAssistantMessage(entry.composerID, entry.workspaceID, entry.folderPath), std::nullopt);
  }
}

TEST_F(CursorTranscriptTest, TheLastTurnEndDecidesWhetherTheLatestTurnFailed) {
  // Carries an error status but another type, so it must neither decide the turn nor stop the
  // backward search.
  std::string other = R"({"type":"tool_call","status":"error"})" "\n";
  struct Case {
    const char *name;
    std::string transcript;
    bool failed;
  };
  // The search runs from the last line back and stops at the first turn_ended record. A status of
  // 1 therefore still decides, as not failed, and the error before it is not consulted; a turn_end
  // record is passed over, so the "ok" before it decides.
  const Case cases[] = {
      {"error, then other records", turnEndedRecord("ok") + turnEndedRecord("error") + other + "not json\n", true},
      {"an earlier error", turnEndedRecord("error") + turnEndedRecord("completed"), false},
      {"a status that is no text", turnEndedRecord("error") + R"({"type":"turn_ended","status":1})" "\n", false},
      {"turn_end is not a turn end", turnEndedRecord("ok") + R"({"type":"turn_end","status":"error"})" "\n", false},
      {"no line feed at the end", turnEndedRecord("ok") + R"({"type":"turn_ended","status":"error"})", true},
      {"nothing", "", false},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(CursorTranscriptReader::latestTurnFailedIn(entry.transcript), entry.failed);
    // Each round overwrites the same path under the same index, so an answer kept from the
    // previous round would show up here as a wrong one.
    home.writeTranscript("w1", "c1", entry.transcript);
    EXPECT_EQ(index.latestTurnFailed("c1", "w1", std::nullopt), entry.failed);
  }
  // A transcript that does not exist counts as not failed, not as an error.
  EXPECT_FALSE(index.latestTurnFailed("absent", "w1", std::nullopt));

  // Only the last 65,536 bytes are read: an error turn early in a long
  // transcript is not seen.
  std::string transcript = std::string(10'000, ' ') + "\n" + turnEndedRecord("error");
  // Each filler line is valid JSON of 930 bytes that ends no turn, so the search has to go past
  // all of them.
  std::string filler = R"({"type":"progress","text":")" + std::string(900, 'x') + "\"}\n";
  // The window of a 100,000-byte file starts at 34,464, so an error record that ends before 30,000
  // lies wholly outside it.
  ASSERT_LT(transcript.size(), 30'000U);
  while (transcript.size() + filler.size() <= 100'000)
    transcript += filler;
  // Pads with one blank line to exactly 100,000 bytes, which keeps the window's start at the
  // computed place.
  transcript += std::string(100'000 - transcript.size() - 1, ' ') + "\n";
  ASSERT_EQ(transcript.size(), 100'000U);
  home.writeTranscript("long", "c1", transcript);
  EXPECT_FALSE(index.latestTurnFailed("c1", "long", std::nullopt));
  // Given the whole text, the parser does find the error, so the false above comes from the
  // limited read and not from the record's form.
  EXPECT_TRUE(CursorTranscriptReader::latestTurnFailedIn(transcript));
}

TEST_F(CursorTranscriptTest, TheLatestAssistantMessageJoinsItsTextElementsUntrimmed) {
  // Takes the content as raw JSON, so that cases can give it shapes other than a list of texts.
  auto assistant = [](const std::string &content) {
    return R"({"role":"assistant","message":{"content":)" + content + "}}\n";
  };
  struct Case {
    const char *name;
    std::string transcript;
    std::optional<std::string> message;
  };
  // The \n inside the raw strings is a JSON escape, so the record stays on one line and the line
  // feed appears only after decoding. Blank texts are left out of the join, but kept ones are not
  // trimmed. One element that is not an object rejects its whole record, even with a good text
  // beside it, and the search goes on to the earlier message.
  const Case cases[] = {
      {"one text and a tool use", assistant(R"([{"type":"text","text":"  Done.\n"},{"type":"tool_use","text":"x"}])"),
       "  Done.\n"},
      {"two texts", assistant(R"([{"type":"text","text":"One"},{"type":"text","text":"   "},{"type":"text","text":"Two"}])"),
       "One\n\nTwo"},
      {"no text: the previous message",
       assistantTextRecord("Earlier") + assistant(R"([{"type":"tool_use","input":{}}])") +
           R"({"role":"user","message":{"content":[{"type":"text","text":"Question"}]}})" "\n",
       "Earlier"},
      {"content a plain string", assistantTextRecord("Earlier") + assistant(R"("Later")"), "Earlier"},
      {"content with an element not an object",
       assistantTextRecord("Earlier") + assistant(R"([{"type":"text","text":"Later"},"x"])"), "Earlier"},
      {"a text of another type", assistant(R"([{"type":"text","text":7}])"), std::nullopt},
      {"no assistant", R"({"role":"user","message":{"content":[{"type":"text","text":"Q"}]}})" "\n", std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(CursorTranscriptReader::latestAssistantMessageIn(entry.transcript), entry.message);
    home.writeTranscript("w1", "c1", entry.transcript);
    EXPECT_EQ(index.latestAssistantMessage("c1", "w1", std::nullopt), entry.message);
  }
}

// Adds the composerHeaders table to the transcript fixture, since a preview needs a row as well as
// a transcript.
class CursorPreviewTest : public CursorTranscriptTest {
protected:
  // The index already exists by now, as it is a member of the base fixture; the database's folder
  // has to be there before SQLite can create the file.
  void SetUp() override {
    std::filesystem::create_directories(home.database().parent_path());
    vesk::testing::executeSQL(home.database(), cursorStateSchemaSQL().c_str());
  }
  // The values are positional, one for each column in table order, so this no longer works once a
  // test has added a column. The text goes into the SQL as it is: a single quote within a header
  // would end its literal.
  void addRow(const std::string &values) {
    vesk::testing::executeSQL(home.database(), ("INSERT INTO composerHeaders VALUES (" + values + ");").c_str());
  }
};

TEST_F(CursorPreviewTest, EachFailureInItsOrder) {
  // Neither the row's workspace column nor the header names a workspace here, which gives
  // targetNotFound although the row exists.
  addRow("'no-workspace', NULL, 1, 5, 0, 0, 1, 0, '" + agentHeader("no-workspace") + "'");
  addRow("'other-id', 'w1', 1, 5, 0, 0, 1, 0, '" + agentHeader("someone-else") + "'");
  // The JSON is cut off after the key, so the row is found but its header does not parse.
  addRow("'not-json', 'w1', 1, 5, 0, 0, 1, 0, '{\"composerId\":'");
  addRow("'no-transcript', 'w1', 1, 5, 0, 0, 1, 0, '" + agentHeader("no-transcript") + "'");
  addRow("'escaping', '..', 1, 5, 0, 0, 1, 0, '" + agentHeader("escaping") + "'");
  // Planted where the workspace id ".." would lead. If it were followed, the preview would succeed
  // with this text; instead it must fail just as for a missing transcript.
  home.writeTranscript("..", "escaping", assistantTextRecord("never read"));
  struct Case {
    const char *composerID;
    CursorTaskDataError error;
  };
  const Case cases[] = {
      {"absent", previewError(ClientActionFailure::verificationFailed, "Cursor's task preview could not be queried")},
      {"no-workspace", previewError(ClientActionFailure::targetNotFound, "That Cursor task is no longer available")},
      {"other-id", previewError(ClientActionFailure::verificationFailed, "Cursor's task header is invalid")},
      {"no-transcript",
       previewError(ClientActionFailure::messagePreviewUnavailable, "Cursor's latest assistant message is unavailable")},
      {"escaping",
       previewError(ClientActionFailure::messagePreviewUnavailable, "Cursor's latest assistant message is unavailable")},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(index.preview(entry.composerID, false, std::nullopt).error(), entry.error) << entry.composerID;
  // Checked apart from the table because its cause is the JSON reader's error, of which only the
  // kind is compared, not the text.
  auto unparsable = index.preview("not-json", false, std::nullopt);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(std::holds_alternative<json::CodingError>(unparsable.error().cause));

  // The schema comes first.
  vesk::testing::executeSQL(home.database(), "ALTER TABLE composerHeaders ADD COLUMN extra TEXT;");
  // The same id gave verificationFailed above, so the different error shows that the schema is
  // checked before the row is looked up, and checked again on an index that has already been used.
  EXPECT_EQ(index.preview("absent", false, std::nullopt).error(),
            previewError(ClientActionFailure::incompatibleVersion, "Cursor's task registry schema is not supported"));
}

TEST_F(CursorPreviewTest, ARunningTaskShowsItsStartAndATaskAtRestItsFinishedRunOrItsLastUpdate) {
  // The fourth value is the last update in milliseconds: 1700000000500 becomes 1,700,000,000.5
  // seconds below. The header's folder path takes precedence over the workspace id, which is why
  // this transcript is written under "a-b" and not "w1".
  addRow("'c1', 'w1', 1, 1700000000500, 0, 0, 1, 0, '" +
         agentHeader("c1", R"("name":"Fix the build","workspaceIdentifier":{"uri":{"fsPath":"/a/b/"}})") + "'");
  addRow("'c2', 'w2', 1, 0, 0, 0, 1, 0, '" + agentHeader("c2", R"("name":" \n ")") + "'");
  // SQLite stores this text in the row as given, so the preview has to cope with a last update
  // that is not a number.
  addRow("'c3', 'w3', 1, 'soon', 0, 0, 1, 0, '" + agentHeader("c3") + "'");
  home.writeTranscript("a-b", "c1", assistantTextRecord("Fixed it."));
  home.writeTranscript("w2", "c2", assistantTextRecord("Hello"));
  home.writeTranscript("w3", "c3", assistantTextRecord("Hi"));

  auto start = core::dateFromSecondsSince1970(1'699'999'000.0);
  auto end = core::dateFromSecondsSince1970(1'699'999'500.0);
  auto lastUpdate = core::dateFromSecondsSince1970(1'700'000'000.5);
  CursorRunTiming open{start, std::nullopt};
  CursorRunTiming closed{start, end};
  struct Case {
    const char *name;
    std::string composerID;
    bool isActive;
    std::optional<CursorRunTiming> timing;
    std::optional<core::Date> startedAt;
    std::optional<core::Date> completedAt;
  };
  // A running task takes only the start of its timing, even when that timing is closed. At rest, a
  // closed timing gives both times; an open one is dropped along with its start, and the last
  // update stands in as the completion. A last update of 0 or of text gives no completion time at
  // all.
  const Case cases[] = {
      {"running with a timing", "c1", true, open, start, std::nullopt},
      {"running, the timing closed", "c1", true, closed, start, std::nullopt},
      {"running without a timing", "c1", true, std::nullopt, std::nullopt, std::nullopt},
      {"at rest, the run never seen to end", "c1", false, open, std::nullopt, lastUpdate},
      {"at rest, the run ended", "c1", false, closed, start, end},
      {"at rest without a timing", "c1", false, std::nullopt, std::nullopt, lastUpdate},
      {"lastUpdatedAt 0", "c2", false, std::nullopt, std::nullopt, std::nullopt},
      {"lastUpdatedAt not a number", "c3", false, open, std::nullopt, std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    auto preview = index.preview(entry.composerID, entry.isActive, entry.timing);
    // Stops the test at the first failed preview, since the lines after it read through the
    // result.
    ASSERT_TRUE(preview) << preview.error().description();
    EXPECT_EQ(preview->taskID, entry.composerID);
    EXPECT_EQ(preview->turnStartedAt, entry.startedAt);
    EXPECT_EQ(preview->turnCompletedAt, entry.completedAt);
  }
  auto first = index.preview("c1", false, std::nullopt);
  EXPECT_EQ(first->title, "Fix the build");
  EXPECT_EQ(first->latestAssistantMessage, "Fixed it.");
  // The stored name is only white space, so it counts as no name.
  EXPECT_EQ(index.preview("c2", false, std::nullopt)->title, "Untitled task");
}

} // namespace
} // namespace vesk::clients
