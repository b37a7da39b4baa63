/*
 * Checks how a session's phase is worked out from its log in two directions. Going forward, a
 * parser that starts from a given phase takes one line at a time and reports a phase only when it
 * changes. Going backward, a chunked reader hands out lines newest first, and the initial phase
 * comes from the last events that decide it. The table tests pair log text with expected phases.
 * Others read from in-memory logs that count the bytes asked for, so the cost of a read is
 * asserted as well as its result.
 */
#include "clients/codex/CodexSessionLifecycle.h"

#include <gtest/gtest.h>

#include <vector>

#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using Phase = CodexObservedPhase;

TEST(CodexObservedPhase, AbsentTurnIDsAreEqualOnlyToEachOther) {
  EXPECT_EQ(Phase::active(std::nullopt), Phase::active(std::nullopt));
  // An empty string is a present id, so turning a missing turn id into "" would change what
  // equality means here.
  EXPECT_NE(Phase::active(std::nullopt), Phase::active(std::string()));
  EXPECT_NE(Phase::completed("t"), Phase::failed("t"));
  EXPECT_NE(Phase::waitingForInput("t", "a"), Phase::waitingForInput("t", "b"));
  // Turn and call ids are the same on both sides; the kind of wait alone must make them differ.
  EXPECT_NE(Phase::waitingForInput("t", "a"), Phase::waitingForApproval("t", "a"));
  EXPECT_EQ(Phase::idle(), Phase::idle());
}

// One parser lives through all lines of a case, so each report depends on the lines before it.
struct ForwardCase {
  const char *name;
  Phase start;
  std::vector<std::string> lines;
  // What each line reports, in order; none when it changed nothing.
  std::vector<std::optional<Phase>> reports;
};

TEST(CodexSessionLifecycleParser, AppliesTheFirstMatchingRuleAndReportsOnlyChanges) {
  // This means "no report", which is different from a reported phase whose turn id is absent, such
  // as Phase::active(std::nullopt).
  const std::optional<Phase> none;
  // The later cases show which state outlives an event. After an error, the output for c1 still
  // leads back to active t1, so turn and pending call were kept; after a completion the same
  // output reports nothing. With approvals a and b open, answering a alone already gives active,
  // although b has no answer yet.
  const ForwardCase cases[] = {
      {"a start without a turn, then a completion without one",
       Phase::idle(),
       {taskStarted(), taskComplete()},
       {Phase::active(std::nullopt), Phase::completed(std::nullopt)}},
      {"completion falls back to the current turn",
       Phase::idle(),
       {taskStarted("t1"), taskComplete()},
       {Phase::active("t1"), Phase::completed("t1")}},
      {"a start does not fall back",
       Phase::active("t1"),
       {taskStarted()},
       {Phase::active(std::nullopt)}},
      {"a repeated start in the same turn reports nothing",
       Phase::idle(),
       {taskStarted("t1"), taskStarted("t1")},
       {Phase::active("t1"), none}},
      {"error null is no error, an object is",
       Phase::idle(),
       {taskStarted("t1"), taskComplete("t1", R"(,"error":null)"), taskStarted("t2"),
        taskComplete("", R"(,"error":{"message":"x"})")},
       {Phase::active("t1"), Phase::completed("t1"), Phase::active("t2"), Phase::failed("t2")}},
      {"interrupted gives idle, another reason or none fails with the turn",
       Phase::idle(),
       {taskStarted("t1"), turnAborted("", "interrupted"), taskStarted("t2"), turnAborted("", "replaced"),
        taskStarted("t3"), turnAborted("", "")},
       {Phase::active("t1"), Phase::idle(), Phase::active("t2"), Phase::failed("t2"), Phase::active("t3"),
        Phase::failed("t3")}},
      {"an aborted turn's own id wins over the current one",
       Phase::active("t1"),
       {turnAborted("t9", "other")},
       {Phase::failed("t9")}},
      {"a question and its answer",
       Phase::active("t1"),
       {functionCall("request_user_input", "c1"), functionOutput("c1")},
       {Phase::waitingForInput("t1", "c1"), Phase::active("t1")}},
      {"an output of an unknown call reports nothing",
       Phase::active("t1"),
       {functionOutput("nobody")},
       {none}},
      {"approval in any case, other names change nothing",
       Phase::active("t1"),
       {functionCall("shell", "c0"), functionCall("Request_Permission", "c1")},
       {none, Phase::waitingForApproval("t1", "c1")}},
      {"the question test comes before the approval test",
       Phase::active("t1"),
       {functionCall("request_user_input", "c1")},
       {Phase::waitingForInput("t1", "c1")}},
      {"two approvals, the first answered, give active",
       Phase::active("t1"),
       {functionCall("exec_approval", "a"), functionCall("apply_patch_approval", "b"), functionOutput("a")},
       {Phase::waitingForApproval("t1", "a"), Phase::waitingForApproval("t1", "b"), Phase::active("t1")}},
      {"an error keeps the turn and the pending calls",
       Phase::active("t1"),
       {functionCall("request_user_input", "c1"), errorEvent(), functionOutput("c1")},
       {Phase::waitingForInput("t1", "c1"), Phase::failed("t1"), Phase::active("t1")}},
      {"a waiting phase's call is pending from the start",
       Phase::waitingForInput("t1", "c1"),
       {functionOutput("c1")},
       {Phase::active("t1")}},
      {"a completion empties the pending calls",
       Phase::active("t1"),
       {functionCall("request_user_input", "c1"), taskComplete(), functionOutput("c1")},
       {Phase::waitingForInput("t1", "c1"), Phase::completed("t1"), none}},
      {"lines that match nothing",
       Phase::active("t1"),
       {"not json", "[1]", R"({"type":"event_msg"})", R"({"type":"event_msg","payload":{}})",
        R"({"type":"event_msg","payload":{"type":7}})", R"({"type":"other","payload":{"type":"task_complete"}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":"request_user_input"}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":1,"call_id":"x"}})", ""},
       {none, none, none, none, none, none, none, none, none}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CodexSessionLifecycleParser parser(c.start);
    // The loop below indexes reports with the position in lines, so a table entry of uneven length
    // has to end the test before it reads past the shorter vector.
    ASSERT_EQ(c.lines.size(), c.reports.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(c.lines[i]);
      // The call both advances the parser and yields the report, so it must run exactly once per
      // line and in order.
      EXPECT_EQ(parser.consume(c.lines[i]), c.reports[i]);
    }
  }
}

// The starting phase seeds more than the phase itself: a waiting phase also supplies the current
// turn and puts its call into the pending set of its own kind, leaving the other set empty.
TEST(CodexSessionLifecycleParser, StartsFromAPhase) {
  CodexSessionLifecycleParser idle(Phase::idle());
  EXPECT_EQ(idle.currentTurnID(), std::nullopt);
  CodexSessionLifecycleParser approval(Phase::waitingForApproval("t", "c"));
  EXPECT_EQ(approval.currentTurnID(), std::optional<std::string>("t"));
  EXPECT_EQ(approval.pendingApprovalCallIDs(), std::set<std::string>{"c"});
  EXPECT_TRUE(approval.pendingInputCallIDs().empty());
}

// Every line the backward reader hands out, with a given chunk size.
std::vector<std::string> linesBackward(const std::string &text, std::size_t chunk, std::size_t cap = 1 << 20,
                                       std::size_t *skipped = nullptr) {
  CountingSessionLog log(text);
  CodexSessionLogReading reading;
  reading.chunkBytes = chunk;
  reading.maximumLineBytes = cap;
  // The length of the skipped line is ignored; only the number of calls matters, and callers that
  // don't count pass no pointer.
  reading.onLineSkipped = [skipped](std::uint64_t) {
    if (skipped)
      ++*skipped;
  };
  std::vector<std::string> lines;
  auto read = readCodexSessionLogBackward(log, text.size(), reading, [&](std::string_view line) {
    // The view points into the reader's chunk or line buffer, which is reused or released after
    // the callback, so the text has to be copied to outlive it.
    lines.emplace_back(line);
    return true;
  });
  // A fatal assertion needs a function returning void, so this one records the failure and still
  // returns the lines gathered so far.
  EXPECT_TRUE(read);
  return lines;
}

TEST(CodexSessionLogBackwardReader, GivesTheSameLinesWhereverChunksEnd) {
  // Boundaries at a line feed, at the start of a line and inside lines, with
  // empty lines and without a final line feed.
  const std::string texts[] = {"abc\ndef\n\nghij\n", "abc\ndef\n\nghij", "\n\nabc\n", "a\nb\nc\n", "abcdefgh", ""};
  for (const auto &text : texts) {
    SCOPED_TRACE(text);
    // One chunk larger than each text gives the reference, with no line crossing a chunk boundary.
    auto whole = linesBackward(text, 1 << 20);
    // Size 1 puts a boundary between every two bytes, and the last size exceeds the text. For the
    // empty text the loop still runs once, with size 1.
    for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(linesBackward(text, chunk), whole);
    }
  }
  // The loop only proves that chunk sizes agree with each other; this fixes the actual result,
  // newest first and without the empty line. With chunks of 3, "ghij" begins in the chunk at
  // offset 8, which holds its "gh", and "ij" is read again from offset 11.
  EXPECT_EQ(linesBackward("abc\ndef\n\nghij\n", 3), (std::vector<std::string>{"ghij", "def", "abc"}));
}

TEST(CodexSessionLogBackwardReader, SkipsLinesOverTheBoundOnceWithoutReadingThem) {
  // With a bound of 32, the lines of 40 and 50 bytes are too long. The second has no final line
  // feed, so the reader starts out inside an oversized line.
  std::string text = "short\n" + std::string(40, 'x') + "\nlast\n" + std::string(50, 'y');
  for (std::size_t chunk : {3u, 7u, 16u, 100u}) {
    SCOPED_TRACE(chunk);
    std::size_t skipped = 0;
    EXPECT_EQ(linesBackward(text, chunk, 32, &skipped), (std::vector<std::string>{"last", "short"}));
    // A line's length is judged only once its start is found, so a line spread over many 3-byte
    // chunks is still reported once.
    EXPECT_EQ(skipped, 2u);
  }
}

TEST(CodexSessionLogBackwardReader, StopsWhenAskedAndReportsReadErrors) {
  CountingSessionLog log("a\nb\nc\nd\ne\n");
  CodexSessionLogReading reading;
  reading.chunkBytes = 2;
  int seen = 0;
  // Returning false from the callback is a normal end, not an error, so the result is still a
  // success.
  ASSERT_TRUE(readCodexSessionLogBackward(log, 10, reading, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // The reader asks for 8 bytes: three chunks of two, plus one byte read again for each of "e" and
  // "d", whose line feed came in with a chunk before their text was matched to a start.
  EXPECT_LT(log.bytesRead, 10u); // the first three lines are never reached

  log.failReads = true;
  auto failed = readCodexSessionLogBackward(log, 6, reading, [](std::string_view) { return true; });
  ASSERT_FALSE(failed);
  // The reader passes the source's error on unchanged, so kind and number are those the log gave.
  EXPECT_EQ(failed.error().kind, CodexSessionLogFailure::readFailed);
  EXPECT_EQ(failed.error().errorNumber, 5);

  vesk::testing::TemporaryDirectory folder;
  auto missing = codexInitialPhase(folder / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CodexSessionLogFailure::openFailed);
  EXPECT_EQ(missing.error().errorNumber, ENOENT);
  // Opening a directory read-only can succeed, so openCodexSessionLog finds it by its file status
  // and supplies EISDIR itself.
  auto directory = codexInitialPhase(folder.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, CodexSessionLogFailure::openFailed) << "refused before any read";
  EXPECT_EQ(directory.error().errorNumber, EISDIR);
}

// The log is one text rather than a list of lines, so a case can also end in a line that was cut
// off.
struct BackwardCase {
  const char *name;
  std::string log;
  Phase phase;
};

TEST(CodexInitialPhase, StopsAtTheLastDecisiveEvent) {
  // Results differ from the forward parser on purpose of the table: an error after the start of t1
  // gives failed without a turn, where the parser would fill in t1. Of several unanswered calls
  // the earliest decides, so a1 wins over the later q2. Without any turn event an open question
  // still gives idle.
  const BackwardCase cases[] = {
      {"empty", "", Phase::idle()},
      {"a second question waits after the first is answered",
       joinedLines({taskStarted("t1"), functionCall("request_user_input", "q1"), functionOutput("q1"),
                    functionCall("request_user_input", "q2")}),
       Phase::waitingForInput("t1", "q2")},
      {"the earliest unanswered call wins",
       joinedLines({taskStarted("t1"), functionCall("exec_approval", "a1"), functionCall("request_user_input", "q2")}),
       Phase::waitingForApproval("t1", "a1")},
      {"a completion ends it despite unanswered calls",
       joinedLines({taskStarted("t1"), functionCall("request_user_input", "q1"), taskComplete("t1")}),
       Phase::completed("t1")},
      {"no fallback to a turn",
       joinedLines({taskStarted("t1"), taskComplete("", R"(,"error":{"code":1})")}), Phase::failed(std::nullopt)},
      {"error null completes", joinedLines({taskComplete("t1", R"(,"error":null)")}), Phase::completed("t1")},
      {"interrupted", joinedLines({taskStarted("t1"), turnAborted("t1", "interrupted")}), Phase::idle()},
      {"aborted otherwise", joinedLines({turnAborted("t1", "x")}), Phase::failed("t1")},
      {"an error event", joinedLines({taskStarted("t1"), errorEvent()}), Phase::failed(std::nullopt)},
      {"only response items", joinedLines({functionCall("request_user_input", "q1"), userMessage()}), Phase::idle()},
      {"undecodable lines are skipped", joinedLines({taskStarted("t1"), "{broken", "[]"}) + "{\"type\":",
       Phase::active("t1")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The phase must not depend on the chunk size. At 1 byte, lines are put together from repeated
    // reads; the explicit std::size_t gives the list a single element type.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, codexInitialPhaseChunkBytes}) {
      SCOPED_TRACE(chunk);
      CountingSessionLog log(c.log);
      CodexSessionLogReading reading;
      reading.chunkBytes = chunk;
      auto phase = codexInitialPhase(log, c.log.size(), reading);
      ASSERT_TRUE(phase);
      EXPECT_EQ(*phase, c.phase);
    }
  }
}

TEST(CodexInitialPhase, ReadsAThreeMegabyteLastLineWholeAndOnce) {
  vesk::testing::TemporaryDirectory folder;
  std::string big = R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t7","filler":")" +
                    std::string(3 * 1000 * 1000, 'z') + "\"}}";
  // The big line has no line feed after it, so it is pending from the first chunk on. Were it
  // skipped, the older completion of t6 would decide the phase instead of t7.
  writeText(folder / "log.jsonl", joinedLines({taskComplete("t6")}) + big);
  auto phase = codexInitialPhase(folder / "log.jsonl");
  ASSERT_TRUE(phase);
  EXPECT_EQ(*phase, Phase::active("t7"));

  CountingSessionLog log(joinedLines({taskComplete("t6")}) + big);
  std::size_t seen = 0;
  CodexSessionLogReading reading;
  // The end offset is the size of the whole log: the big line, the older line, and 1 for the line
  // feed between them.
  ASSERT_TRUE(readCodexSessionLogBackward(log, big.size() + taskComplete("t6").size() + 1, reading,
                                          [&](std::string_view line) {
                                            if (seen++ == 0) {
                                              EXPECT_EQ(line, big);
                                            }
                                            // Stopping after the first line keeps the older one
                                            // from being handed out, which the count below
                                            // confirms.
                                            return false;
                                          }));
  EXPECT_EQ(seen, 1u);
  // Three chunks, then the line read once into its own buffer.
  EXPECT_LE(log.bytesRead, 3 * codexInitialPhaseChunkBytes + big.size());
}

// A long history of filler lines, then a short last turn.
class LongSessionLog : public CodexSessionLogSource {
public:
  // Filler bytes are computed from their offset, so a huge log takes no memory beyond its tail.
  LongSessionLog(std::uint64_t filler, std::string tail) : filler_(filler), tail_(std::move(tail)) {}
  CodexSessionLogResult<std::uint64_t> size() override { return filler_ + tail_.size(); }
  CodexSessionLogResult<void> read(std::uint64_t offset, char *into, std::size_t length) override {
    // Counts the bytes asked for, so a range read twice is counted twice.
    bytesRead += length;
    for (std::size_t i = 0; i < length; ++i) {
      std::uint64_t at = offset + i;
      // Every hundredth byte is a line feed, giving lines of 99 characters. The filler size should
      // be a multiple of 100, or the tail's first line would be glued to a partial filler line.
      // Offsets must stay below size(), since the tail is indexed without a check.
      into[i] = at < filler_ ? (at % 100 == 99 ? '\n' : 'f') : tail_[static_cast<std::size_t>(at - filler_)];
    }
    return {};
  }
  std::uint64_t bytesRead = 0;

private:
  std::uint64_t filler_;
  std::string tail_;
};

TEST(CodexInitialPhase, AHundredMebibyteLogCostsAboutItsLastTurn) {
  // 100 MiB is 104857600 bytes, a multiple of 100, so the last filler byte is a line feed and the
  // tail starts on a line of its own.
  LongSessionLog log(100ull * 1024 * 1024, joinedLines({taskStarted("t1"), functionCall("request_user_input", "q")}));
  auto phase = codexInitialPhase(log, *log.size());
  ASSERT_TRUE(phase);
  EXPECT_EQ(*phase, Phase::waitingForInput("t1", "q"));
  // Lines lying wholly within a chunk are handed out without a second read, so the budget is one
  // chunk and a small margin, whatever the length of the history.
  EXPECT_LE(log.bytesRead, codexInitialPhaseChunkBytes + 4096);
}

} // namespace
