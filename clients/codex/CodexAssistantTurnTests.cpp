/*
 * Checks the choice of text and times for a log's last turn, the selector on its own, and the
 * errors of the overload that takes a path. The table cases build small logs in memory and compare
 * whole snapshots, so a wrong date fails as surely as a wrong text. Each log is read twice with
 * different chunk sizes, and both reads must agree.
 */
#include "clients/codex/CodexAssistantTurn.h"

#include <gtest/gtest.h>

#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "core/DateFormat.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;

// The text must parse, as the result is dereferenced unchecked.
core::Date sessionDate(const char *text) { return *core::parseInternetDateTime(text); }

// Reads the log from its very end with the given chunk size. A failed read is recorded as a test
// failure and then returned as no snapshot, because a fatal assertion cannot be used in a function
// that returns a value.
std::optional<CodexAssistantTurnSnapshot> latestTurnOf(const std::string &log, std::size_t chunk = codexAssistantTurnChunkBytes) {
  CountingSessionLog source(log);
  CodexSessionLogReading reading;
  reading.chunkBytes = chunk;
  auto snapshot = codexLatestAssistantTurn(source, log.size(), reading);
  EXPECT_TRUE(snapshot);
  return snapshot ? *snapshot : std::nullopt;
}

struct TurnCase {
  const char *name;
  std::string log;
  std::optional<CodexAssistantTurnSnapshot> snapshot;
};

TEST(CodexLatestAssistantTurn, ChoosesTheTextAndTimesOfTheLastTurn) {
  // One time has fractional seconds and the other has none, so both accepted forms are exercised.
  const char *start = "2025-03-04T05:06:07.890Z";
  const char *end = "2025-03-04T05:07:00Z";
  // Logs are written oldest line first but read from the last line back. In "only the last turn
  // counts" the start of t1 is met at once, so neither the text nor the completion of t0 is
  // reached. In the last case "yesterday" is met first and gives no date, so the older completion
  // sets it; the start without a "T" still ends the read but leaves its own date empty.
  const TurnCase cases[] = {
      {"empty", "", std::nullopt},
      {"final answer over commentaries",
       joinedLines({taskStarted("t", start), assistantMessage("commentary", outputText("A")),
                    assistantMessage("commentary", outputText("B")), assistantMessage("final_answer", outputText("C")),
                    taskComplete("t", "", end)}),
       CodexAssistantTurnSnapshot{"C", sessionDate(start), sessionDate(end)}},
      {"commentaries joined oldest first",
       joinedLines({taskStarted("t", start), assistantMessage("commentary", outputText("A")),
                    assistantMessage("commentary", outputText("B"))}),
       CodexAssistantTurnSnapshot{"A\n\nB", sessionDate(start), std::nullopt}},
      {"only the last turn counts",
       joinedLines({taskStarted("t0", start), assistantMessage("final_answer", outputText("old")),
                    taskComplete("t0", "", end), taskStarted("t1", end)}),
       CodexAssistantTurnSnapshot{std::nullopt, sessionDate(end), std::nullopt}},
      {"a citation-only message is ignored, two output texts joined",
       joinedLines({taskStarted("t", start),
                    assistantMessage("final_answer", outputText("first") + "," + outputText("second")),
                    assistantMessage("final_answer", outputText("<oai-mem-citation id=1>\\nx\\n</oai-mem-citation>"))}),
       CodexAssistantTurnSnapshot{"first\nsecond", sessionDate(start), std::nullopt}},
      {"citations stripped across lines, look-alike tags kept",
       joinedLines({taskStarted("t", start),
                    assistantMessage("final_answer", outputText(" a<oai-mem-citation>\\n1</oai-mem-citation>b "
                                                                "<oai-mem-citations>c</oai-mem-citation> "))}),
       CodexAssistantTurnSnapshot{"ab <oai-mem-citations>c</oai-mem-citation>", sessionDate(start), std::nullopt}},
      {"other phases, non-array content and other items are skipped",
       joinedLines({taskStarted("t", start), assistantMessage("plan", outputText("P")),
                    R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":"x"}})",
                    assistantMessage("commentary", R"({"type":"input_text","text":"no"},)" + outputText("yes"))}),
       CodexAssistantTurnSnapshot{"yes", sessionDate(start), std::nullopt}},
      {"without a start: the answer after the last user message",
       joinedLines({assistantMessage("final_answer", outputText("older")), userMessage(),
                    assistantMessage("final_answer", outputText("newest")), taskComplete("t", "", end)}),
       CodexAssistantTurnSnapshot{"newest", std::nullopt, sessionDate(end)}},
      {"without a start: a user message last gives nothing",
       joinedLines({assistantMessage("final_answer", outputText("older")), userMessage()}), std::nullopt},
      {"an unparseable completion time gives no date, an older one may set it",
       joinedLines({taskStarted("t", "2025-03-04 05:06:07"), assistantMessage("final_answer", outputText("C")),
                    taskComplete("t", "", end), taskComplete("t", "", "yesterday")}),
       CodexAssistantTurnSnapshot{"C", std::nullopt, sessionDate(end)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latestTurnOf(c.log), c.snapshot);
    // At seven bytes a chunk, a single record spans many chunks, so this catches results that
    // depend on where a chunk happens to end.
    EXPECT_EQ(latestTurnOf(c.log, 7), c.snapshot);
  }
}

TEST(CodexLatestAssistantTurn, SelectsTextFromMessagesNewestFirst) {
  EXPECT_EQ(codexSelectAssistantText({}), std::nullopt);
  // The newest final answer wins over both the commentary and the older final answer behind it.
  EXPECT_EQ(codexSelectAssistantText({{"final_answer", "new"}, {"commentary", "c"}, {"final_answer", "old"}}),
            std::optional<std::string>("new"));
  // With commentaries only, the order is reversed: "2" is newer, so it comes last.
  EXPECT_EQ(codexSelectAssistantText({{"commentary", "2"}, {"commentary", "1"}}), std::optional<std::string>("1\n\n2"));
}

TEST(CodexLatestAssistantTurn, ReportsFileErrors) {
  vesk::testing::TemporaryDirectory folder;
  // A file that cannot be opened is an error, unlike an empty log, which succeeds without a
  // snapshot.
  auto missing = codexLatestAssistantTurn(folder / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CodexSessionLogFailure::openFailed);
  writeText(folder / "log.jsonl", joinedLines({taskStarted("t"), assistantMessage("final_answer", outputText("C"))}));
  auto found = codexLatestAssistantTurn(folder / "log.jsonl");
  ASSERT_TRUE(found);
  // There are two layers to check before reading the text: that the read succeeded, and that it
  // found a turn.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->text, std::optional<std::string>("C"));
}

} // namespace
