// The latest assistant turn read from a transcript's tail.

#include "clients/claude/ClaudeDesktopSessionStore.h"

#include <gtest/gtest.h>

#include "core/DateFormat.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace {

using namespace vesk;
using namespace vesk::clients;

// The text has to parse: there is no fallback, so a mistyped expected time cannot pass for a
// missing one.
core::Date at(const char *text) { return core::parseInternetDateTime(text).value(); }

// Each entry is closed with a line feed, the last one too, so the tail ends in a finished line.
// The test of bad lines builds its tail by hand to end without one.
std::string lines(std::initializer_list<std::string> entries) {
  std::string text;
  for (const auto &entry : entries)
    text += entry + "\n";
  return text;
}

// `extra` goes in as it stands behind the message object, so it must bring its own leading comma.
// The timestamp is not checked either, which lets a test pass a word such as "yesterday".
std::string userLine(const std::string &timestamp, const std::string &extra = "") {
  return R"({"type":"user","timestamp":")" + timestamp + R"(","message":{"content":"do it"})" + extra + "}";
}

// An assistant entry; `content` is the message's content as JSON text.
std::string assistantLine(const std::string &timestamp, const std::string &content,
                          const std::string &stopReason = "") {
  // The content is inserted without quoting, so a test can pass an array, a bare JSON string or an
  // object where an array belongs.
  std::string message = R"({"content":)" + content;
  // An empty reason leaves the key out altogether; it does not write an empty "stop_reason".
  if (!stopReason.empty())
    message += R"(,"stop_reason":")" + stopReason + R"(")";
  message += "}";
  return R"({"type":"assistant","timestamp":")" + timestamp + R"(","message":)" + message + "}";
}

// Each text passes through the JSON writer, so line feeds, tabs and quotes in it arrive escaped
// and cannot break the one-entry-per-line form.
std::string textBlocks(std::initializer_list<std::string> texts) {
  std::string content = "[";
  for (const auto &text : texts) {
    // More than the opening bracket means a block is already there, so every block but the first
    // gets a comma before it.
    if (content.size() > 1)
      content += ",";
    content += R"({"type":"text","text":)" + json::Value(text).dump() + "}";
  }
  return content + "]";
}

// The text and the completion may come from different entries. "old turn" and its "end_turn" at
// 09:00:01 lie before the last user line, so neither may show up in the result.
TEST(ClaudeAssistantTurn, TakesTheLastTextAfterTheLastUserTurnAndTheLastEndOfTurnAfterIt) {
  // After the user turn: a text without a stop reason, another text with a
  // stop reason other than "end_turn", then no text and "end_turn".
  auto tail = lines({
      userLine("2026-01-01T09:00:00.000Z"),
      assistantLine("2026-01-01T09:00:01.000Z", textBlocks({"old turn"}), "end_turn"),
      userLine("2026-01-01T10:00:00.000Z"),
      assistantLine("2026-01-01T10:00:01.000Z", textBlocks({"first"})),
      assistantLine("2026-01-01T10:00:02.000Z", textBlocks({"second"}), "tool_use"),
      assistantLine("2026-01-01T10:00:03.000Z", R"([{"type":"tool_use","name":"Bash"}])", "end_turn"),
  });
  // "second" comes from the entry at 10:00:02, whose "tool_use" completes nothing. The entry at
  // 10:00:03 has no text block, so it leaves the text alone and gives only the completion time.
  auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "second");
  EXPECT_EQ(turn->startedAt, at("2026-01-01T10:00:00Z"));
  EXPECT_EQ(turn->completedAt, at("2026-01-01T10:00:03Z"));

  // While the turn runs there is no completion, whatever the log says.
  auto running = claudeAssistantTurnFromTranscriptTail(tail, true);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->text, "second");
  EXPECT_EQ(running->startedAt, at("2026-01-01T10:00:00Z"));
  EXPECT_EQ(running->completedAt, std::nullopt);
}

// A candidate line between an assistant text ("before") and an assistant
// entry without text: when it is a user turn, nothing with text follows it
// and there is no turn; otherwise the text before it is the turn's.
TEST(ClaudeAssistantTurn, AUserTurnIsAHumansMessageAndNeverAToolsResult) {
  struct Case {
    const char *story;
    std::string candidate;
    bool isUserTurn;
  };
  // An "origin" that is an object decides alone, by whether its kind is "human", even beside a
  // tool result. Without such an object, the mere presence of "toolUseResult" or
  // "sourceToolAssistantUUID" rules the line out, a null value included. The type is compared with
  // its case.
  const Case cases[] = {
      {"a plain user line", R"({"type":"user","timestamp":"2026-01-01T10:00:00.000Z"})", true},
      {"an origin of a human", R"({"type":"user","origin":{"kind":"human"}})", true},
      {"an origin of a human, with a tool result", R"({"type":"user","origin":{"kind":"human"},"toolUseResult":{}})",
       true},
      {"an origin of another kind", R"({"type":"user","origin":{"kind":"tool"}})", false},
      {"an origin without a kind", R"({"type":"user","origin":{}})", false},
      {"an origin whose kind is no text", R"({"type":"user","origin":{"kind":1}})", false},
      {"an origin that is no object", R"({"type":"user","origin":"human"})", true},
      {"an origin that is no object, with a tool result", R"({"type":"user","origin":"human","toolUseResult":1})",
       false},
      {"a tool result", R"({"type":"user","toolUseResult":{"stdout":""}})", false},
      {"a null tool result", R"({"type":"user","toolUseResult":null})", false},
      {"made for a tool call", R"({"type":"user","sourceToolAssistantUUID":null})", false},
      {"another type", R"({"type":"User"})", false},
      {"no type", R"({"message":{}})", false},
  };
  for (const auto &c : cases) {
    auto tail = lines({
        assistantLine("2026-01-01T09:00:00.000Z", textBlocks({"before"})),
        c.candidate,
        assistantLine("2026-01-01T10:00:01.000Z", "[]", "end_turn"),
    });
    // The last entry has an empty content and so gives only a completion time. Any text in the
    // result must therefore come from before the candidate, which works only if the candidate did
    // not start a new turn.
    auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
    if (c.isUserTurn) {
      EXPECT_FALSE(turn) << c.story;
    } else {
      ASSERT_TRUE(turn) << c.story;
      EXPECT_EQ(turn->text, "before") << c.story;
      // No user turn is in the tail in these cases, so there is no start time, although text and
      // completion are found.
      EXPECT_EQ(turn->startedAt, std::nullopt) << c.story;
      EXPECT_EQ(turn->completedAt, at("2026-01-01T10:00:01Z")) << c.story;
    }
  }
}

// One element that is no object spoils the whole entry, not just that element. The completion
// stays at 10:00:01, which shows that the "end_turn" at 10:00:02 is dropped together with the
// content.
TEST(ClaudeAssistantTurn, AnEntryWhoseContentIsNotAllObjectsIsSkippedWithItsStopReason) {
  // In the last content the text "null" is an ordinary string; it is the bare null after it that
  // disqualifies the array.
  for (const std::string content : {R"("a string")", R"([{"type":"text","text":"mixed"},"x"])", R"({"type":"text"})",
                                    R"([{"type":"text","text":"null"},null])"}) {
    auto tail = lines({
        userLine("2026-01-01T10:00:00.000Z"),
        assistantLine("2026-01-01T10:00:01.000Z", textBlocks({"kept"}), "end_turn"),
        assistantLine("2026-01-01T10:00:02.000Z", content, "end_turn"),
    });
    auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
    ASSERT_TRUE(turn) << content;
    EXPECT_EQ(turn->text, "kept") << content;
    EXPECT_EQ(turn->completedAt, at("2026-01-01T10:00:01Z")) << content;
  }
}

// Only blocks of type "text" whose text is a string are joined, so the "tool_use" block, the
// number 5 and the block without a text add nothing, not even an empty line.
TEST(ClaudeAssistantTurn, JoinsTextBlocksWithALineFeedAndTrimsTheResult) {
  auto tail = lines({
      userLine("2026-01-01T10:00:00.000Z"),
      assistantLine("2026-01-01T10:00:01.000Z",
                    R"([{"type":"text","text":"\n  One"},{"type":"tool_use","text":"not text"},)"
                    R"({"type":"text","text":5},{"type":"text"},{"type":"text","text":"Two \t\n"}])"),
      // Only white space: the text stays as it was.
      assistantLine("2026-01-01T10:00:02.000Z", textBlocks({" \n ", "\t"})),
  });
  // The first entry joins to "\n  One\nTwo \t\n", and trimming takes the white space at both ends
  // but keeps the inner line feed. The second entry trims to nothing and must not replace that
  // text. Neither has a stop reason, hence no completion.
  auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "One\nTwo");
  EXPECT_EQ(turn->completedAt, std::nullopt);
}

TEST(ClaudeAssistantTurn, ALongTextIsCutToFourThousandCharactersNeverInsideOne) {
  // Three emoji held together by two zero-width joiners: 18 bytes that count as one character.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string pattern = "e\xCC\x81" + family + "abc"; // five characters
  std::string text;
  for (int repeat = 0; repeat < 1'000; ++repeat)
    text += pattern;
  // This pins the counting the expectations below rest on: 1,000 repeats of five characters each.
  ASSERT_EQ(core::unicode::graphemeCount(text), 5'000u);
  auto turn = claudeAssistantTurnFromTranscriptTail(
      lines({userLine("2026-01-01T10:00:00.000Z"), assistantLine("2026-01-01T10:00:01.000Z", textBlocks({text}))}),
      false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(core::unicode::graphemeCount(turn->text), 4'000u);
  // 4,000 characters are 800 whole patterns of 24 bytes, so the cut falls at byte 19,200. A limit
  // counted in bytes or code points would end somewhere else.
  EXPECT_EQ(turn->text, text.substr(0, 800 * pattern.size()));
}

TEST(ClaudeAssistantTurn, BadLinesAreDroppedAndTheOthersStillCount) {
  // The bad lines are a cut object, an array, blank lines, an object without a type and plain
  // text. The user line ends in a carriage return and line feed, and the last entry has no line
  // end at all; both must still be read.
  auto tail = std::string("{\"type\":\"assistant\",\"cut\":") + "\n" + "[1,2]\n" + "\n\n" + "{}\n" + "not json\n" +
              userLine("2026-01-01T10:00:00.000Z") + "\r\n" +
              assistantLine("2026-01-01T10:00:01.000Z", textBlocks({"answer"}), "end_turn");
  auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "answer");
  EXPECT_EQ(turn->startedAt, at("2026-01-01T10:00:00Z"));
  EXPECT_EQ(turn->completedAt, at("2026-01-01T10:00:01Z"));
}

// Text counts only behind the last user turn: an assistant entry before it gives no turn, even
// when nothing else is in the tail.
TEST(ClaudeAssistantTurn, NoTurnWithoutAssistantTextAfterTheLastUserTurn) {
  EXPECT_FALSE(claudeAssistantTurnFromTranscriptTail("", false));
  EXPECT_FALSE(claudeAssistantTurnFromTranscriptTail(
      lines({assistantLine("2026-01-01T09:00:00.000Z", textBlocks({"before"})), userLine("2026-01-01T10:00:00.000Z")}),
      false));
  // No user turn at all: scanning starts at the first entry.
  auto turn = claudeAssistantTurnFromTranscriptTail(
      lines({assistantLine("2026-01-01T09:00:00.000Z", textBlocks({"only"}), "end_turn")}), false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "only");
  EXPECT_EQ(turn->startedAt, std::nullopt);
}

// An unreadable time costs an entry only its time. The user line still opens the turn, and "b"
// still replaces "a" as the text.
TEST(ClaudeAssistantTurn, TimestampsThatDoNotParseGiveNoTimeAndKeepTheLastThatDid) {
  auto tail = lines({
      userLine("yesterday"),
      assistantLine("2026-01-01T10:00:01.000Z", textBlocks({"a"}), "end_turn"),
      assistantLine("soon", textBlocks({"b"}), "end_turn"),
      R"({"type":"assistant","timestamp":1767261602,"message":{"stop_reason":"end_turn","content":[]}})",
  });
  // The completion stays at 10:00:01, from the entry with "a". The numeric timestamp of the last
  // entry would be 10:00:02, so a reader that took numbers would show here.
  auto turn = claudeAssistantTurnFromTranscriptTail(tail, false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "b");
  EXPECT_EQ(turn->startedAt, std::nullopt); // the user turn was found, its time not
  EXPECT_EQ(turn->completedAt, at("2026-01-01T10:00:01Z"));
}

// The transcripts' own form, and the two near variants this reader also
// accepts: no fraction, and a colon in the offset.
TEST(ClaudeTranscriptTimestamp, ReadsTheInternetFormWithOrWithoutAFractionAndEitherOffsetForm) {
  struct Case {
    json::Value value;
    std::optional<double> secondsSince1970;
  };
  // The offsets are worked back to UTC: 12:00 at +0200 and 08:30 at -0130 are both 10:00. Digits
  // past the milliseconds are dropped, so .123456 reads as .123.
  const Case cases[] = {
      {"2026-01-01T10:00:00.250Z", 1767261600.25},
      {"2026-01-01T12:00:00.250+0200", 1767261600.25},
      {"2026-01-01T08:30:00.250-0130", 1767261600.25},
      {"2026-01-01T10:00:00.123456Z", 1767261600.123},
      {"2026-01-01T10:00:00Z", 1767261600.0},            // no fraction: accepted
      {"2026-01-01T12:00:00.250+02:00", 1767261600.25}, // a colon in the offset: accepted
      {"2026-01-01T10:00:00.250", std::nullopt},         // no zone
      {"2026-01-01 10:00:00.250Z", std::nullopt},
      {"2026-13-01T10:00:00.250Z", std::nullopt},
      {"2026-01-01T10:00:00.250Zjunk", std::nullopt},
      {"", std::nullopt},
      {1767261600, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto &c : cases) {
    auto date = claudeTranscriptTimestamp(c.value);
    // Stopping on a mismatch keeps the comparison below from reading an expected value that is not
    // there.
    ASSERT_EQ(date.has_value(), c.secondsSince1970.has_value()) << c.value.dump();
    if (date) {
      // The tolerance only absorbs floating-point error. It is far below the 0.000456 s that the
      // six-digit case loses, so keeping those digits would fail.
      EXPECT_NEAR(core::secondsSince1970(*date), *c.secondsSince1970, 1e-6) << c.value.dump();
    }
  }
}

} // namespace
