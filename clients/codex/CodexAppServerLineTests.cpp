/*
 * Tests the path from raw output bytes to typed messages: how one line is classified, how the
 * quick test recognizes the head of a result, and how the reader cuts, skips and resets. The first
 * two are checked with tables of literal input; the reader tests feed chunks to a reader and
 * compare the ordered log of sink calls, often together with the number of bytes still held.
 */
#include "clients/codex/CodexAppServerLineReader.h"
#include "clients/codex/CodexAppServerMessages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace vesk::clients;
using vesk::domain::ClientValue;

// A line with an id and a text method is a request, even if it also carries a result. Without a
// method, a numeric id makes it a response, and a response lacking both a result and a readable
// error message gets the general failure text.
TEST(CodexAppServerLine, ReadsResponsesServerRequestsAndNotificationsAndDropsTheRest) {
  // Stands for absent params, which read as an empty object; an explicit null stays null.
  auto emptyObject = ClientValue::object({});
  struct Case {
    const char *line;
    CodexAppServerLine expected;
  };
  // A null result still counts as a result, so it differs from the missing one, which is expected
  // as `nullopt`. The id 3.9 is cut to 3, while 1e30 gives no response at all.
  const Case cases[] = {
      {R"({"id":3,"result":null})", CodexAppServerResponse{3, ClientValue::null(), ""}},
      {R"({"id":3.9,"result":[1]})",
       CodexAppServerResponse{3, ClientValue::array({ClientValue::number(1)}), ""}},
      {R"({"id":3,"error":{"message":"no such thread","code":-32600}})",
       CodexAppServerResponse{3, std::nullopt, "no such thread"}},
      {R"({"id":3,"error":"broken"})", CodexAppServerResponse{3, std::nullopt, "Codex App Server request failed"}},
      {R"({"id":3,"error":{"message":7}})",
       CodexAppServerResponse{3, std::nullopt, "Codex App Server request failed"}},
      {R"({"id":3})", CodexAppServerResponse{3, std::nullopt, "Codex App Server request failed"}},
      {R"({"id":"a","method":"item/tool/requestUserInput","params":{"q":1}})",
       CodexAppServerEventRequest{ClientValue::string("a"), "item/tool/requestUserInput",
                                  ClientValue::object({{"q", ClientValue::number(1)}})}},
      {R"({"id":null,"method":"x"})", CodexAppServerEventRequest{ClientValue::null(), "x", emptyObject}},
      {R"({"id":4,"method":"x","result":1})", CodexAppServerEventRequest{ClientValue::number(4), "x", emptyObject}},
      {R"({"method":"turn/completed"})", CodexAppServerEventNotification{"turn/completed", emptyObject}},
      {R"({"method":"m","params":null})", CodexAppServerEventNotification{"m", ClientValue::null()}},
      // Dropped without a trace.
      {R"({"id":"a","result":{}})", std::monostate{}},
      {R"({"id":3,"method":7})", std::monostate{}},
      {R"({"method":7})", std::monostate{}},
      {R"({})", std::monostate{}},
      {R"([1])", std::monostate{}},
      {R"("text")", std::monostate{}},
      {"not json", std::monostate{}},
      {R"({"id":1e30,"result":1})", std::monostate{}},
      {R"({"id":3,"result":1} trailing)", std::monostate{}},
      {"", std::monostate{}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(classifyCodexAppServerLine(c.line), c.expected) << c.line;
}

TEST(CodexAppServerLine, ReadsNestingUpToTheKitsLimitAndKeepsTheLastOfARepeatedKey) {
  auto nested = [](std::size_t depth) {
    return R"({"method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The two depths lie on either side of the limit without fixing its exact value: 400 must be
  // read, 100000 must be refused.
  EXPECT_TRUE(std::holds_alternative<CodexAppServerEventNotification>(classifyCodexAppServerLine(nested(400))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classifyCodexAppServerLine(nested(100000))))
      << "a hostile depth is refused, not recursed into";
  EXPECT_EQ(classifyCodexAppServerLine(R"({"id":2,"result":1,"result":"last"})"),
            CodexAppServerLine(CodexAppServerResponse{2, ClientValue::string("last"), ""}));
}

// The quick test compares bytes rather than parsing JSON, so a single space in the head, though
// valid JSON, makes it give no id. Such a line is then simply held and handed on whole.
TEST(CodexAppServerLine, TheQuickTestReadsOnlyAnExactHead) {
  const std::string padding(200, 'x');
  struct Case {
    std::string bytes;
    std::optional<std::int64_t> id;
  };
  // For the cut at 96 bytes: the head up to the opening quote of the result is 19 bytes. With 76
  // letters after it, the two-byte character starts at byte 96 and is split, so no id is given;
  // with 75 it fills bytes 95 and 96 and the id is read.
  const Case cases[] = {
      {R"({"id":12,"result":)", 12},
      {R"({"id":12,"result":")" + padding, 12},
      {R"({"id":0,"result":{}})", 0},
      {R"({"id":-4,"result":{}})", -4},
      {R"({"id": 12,"result":{}})", std::nullopt},
      {R"({ "id":12,"result":{}})", std::nullopt},
      {R"({"id":12, "result":{}})", std::nullopt},
      {R"({"id":12,"error":{}})", std::nullopt},
      {R"({"id":12,"result")", std::nullopt},  // the key not yet whole
      {R"({"id":1.5,"result":{}})", std::nullopt},
      {R"({"id":,"result":{}})", std::nullopt},
      {R"({"id":"12","result":{}})", std::nullopt},
      {R"({"id":99999999999999999999,"result":{}})", std::nullopt}, // past 64 bits
      // ,"result": must start within the first 32 characters.
      {R"({"id":0000000000000000000000000,"result":{}})", 0},
      {R"({"id":00000000000000000000000000,"result":{}})", std::nullopt},
      // The first 96 bytes must be valid UTF-8, even when cut inside a character.
      {R"({"id":12,"result":")" + std::string(76, 'x') + "\xC3\xA9" + padding, std::nullopt},
      {R"({"id":12,"result":")" + std::string(75, 'x') + "\xC3\xA9" + padding, 12},
      {std::string(R"({"id":12,"result":")") + "\xFF", std::nullopt},
  };
  // The padded inputs are long, so a failure message shows just their first 100 bytes.
  for (const auto &c : cases)
    EXPECT_EQ(discardedResultHead(c.bytes), c.id) << c.bytes.substr(0, 100);
}

// What the reader handed on, in order.
class LineLog : public CodexAppServerLineReader::Sink {
public:
  std::set<std::int64_t> discarded;
  std::vector<std::string> events;

  bool isDiscardedResult(std::int64_t id) override { return discarded.contains(id); }
  // The view is valid during the call only, so the log keeps a copy.
  void line(std::string_view text) override { events.push_back("line " + std::string(text)); }
  void discardedResultEnded(std::int64_t id) override { events.push_back("discarded " + std::to_string(id)); }
  // The byte count is left out of the log; these tests check that a skip is reported once and in
  // the right place.
  void lineSkipped(std::size_t) override { events.push_back("skipped"); }
};

TEST(CodexAppServerLineReader, CutsLinesAcrossChunksOfAnySize) {
  // The empty third line must be handed on too, as an empty text.
  const std::string stream = "{\"id\":1,\"result\":1}\n{\"id\":2,\"result\":2}\n\n{\"method\":\"m\"}\n";
  const std::vector<std::string> expected = {"line {\"id\":1,\"result\":1}", "line {\"id\":2,\"result\":2}",
                                             "line ", "line {\"method\":\"m\"}"};
  // Size 1 delivers each line feed in a chunk of its own, after the whole line was buffered; the
  // full size takes the path that hands lines on without buffering. The last chunk may be shorter
  // than the rest, which `substr` allows for.
  for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    CodexAppServerLineReader reader;
    LineLog log;
    for (std::size_t at = 0; at < stream.size(); at += size)
      reader.consume(std::string_view(stream).substr(at, size), log);
    EXPECT_EQ(log.events, expected) << "chunks of " << size;
    EXPECT_EQ(reader.bufferedBytes(), 0u);
  }
}

TEST(CodexAppServerLineReader, SkipsADiscardedResultOnceItsHeadShowsWithoutHoldingIt) {
  CodexAppServerLineReader reader;
  LineLog log;
  log.discarded = {12};
  reader.consume(R"({"id":12,"res)", log);
  EXPECT_EQ(reader.bufferedBytes(), 13u) << "the head is not whole yet";
  reader.consume(R"(ult":")", log);
  EXPECT_EQ(reader.bufferedBytes(), 0u) << "the head named a discarded id";
  // About 400 KB, far below the default line limit, so the buffer stays empty because of the
  // discard and not because of the length check.
  for (int i = 0; i < 100; ++i)
    reader.consume(std::string(4096, 'x'), log);
  EXPECT_EQ(reader.bufferedBytes(), 0u);
  EXPECT_TRUE(log.events.empty());
  // One chunk ends the discarded line and brings a whole new one, so the reader must go on with
  // the rest of the chunk after reporting the end.
  reader.consume("\"}\n{\"id\":13,\"result\":1}\n", log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"discarded 12", "line {\"id\":13,\"result\":1}"}));

  // An id not discarded is held and handed on whole.
  reader.consume(R"({"id":14,"result":")", log);
  reader.consume("abc\"}\n", log);
  EXPECT_EQ(log.events.back(), "line {\"id\":14,\"result\":\"abc\"}");
}

TEST(CodexAppServerLineReader, SkipsALineOverTheLimitOnceAndGoesOnWithTheNext) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
  };
  const std::string longLine(40, 'a');
  // The three cases reach the limit by different ways. In the first, 20 + 20 bytes exceed 32 with
  // no line feed in sight, so the reader must remember to skip "bb" as well. In the other two the
  // line feed is in the same chunk, and reading resumes right after it.
  const Case cases[] = {
      {"over the limit before its line feed", {longLine.substr(0, 20), longLine.substr(20), "bb\n", "ok\n"}},
      {"over the limit with its line feed", {longLine.substr(0, 20), longLine.substr(20) + "\nok\n"}},
      {"over the limit within one chunk", {longLine + "\nok\n"}},
  };
  for (const auto &c : cases) {
    CodexAppServerLineReader reader(32);
    LineLog log;
    for (const auto &chunk : c.chunks)
      reader.consume(chunk, log);
    EXPECT_EQ(log.events, (std::vector<std::string>{"skipped", "line ok"})) << c.name;
    EXPECT_EQ(reader.bufferedBytes(), 0u) << c.name;
  }
  // A line of exactly the limit is read.
  CodexAppServerLineReader reader(32);
  LineLog log;
  // 16 + 16 bytes make exactly 32, and only a larger sum is skipped; the line feed itself does not
  // count.
  reader.consume(std::string(16, 'c'), log);
  reader.consume(std::string(16, 'c') + "\n", log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"line " + std::string(32, 'c')}));
}

// The first chunk puts the reader into discarding request 5. After the reset the tail is read as
// an ordinary line and no end of a discarded result is reported; without it, the tail would be
// swallowed.
TEST(CodexAppServerLineReader, ResetForgetsTheLineInProgress) {
  CodexAppServerLineReader reader;
  LineLog log;
  log.discarded = {5};
  reader.consume(R"({"id":5,"result":"half)", log);
  reader.reset();
  reader.consume("tail\"}\n{\"method\":\"m\"}\n", log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"line tail\"}", "line {\"method\":\"m\"}"}));
}

} // namespace
