// The transcripts' reader on its own: what a transcript's bytes say, and
// the reader over transcript files below a projects root, with no task
// registry, database or queue.

#include "clients/cursor/CursorTranscriptReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clients/cursor/testing/CursorFixtures.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using namespace cursor::testing;
using LatestTurn = CursorTranscriptReader::LatestTurn;

// What the check keeps of a transcript besides its answer: where the
// deciding record starts, and where the last line starts with the (at most
// 64) bytes before it, all counted from the file's start.
TEST(CursorTranscriptBytes, TheLatestTurnKnowsWhereItDecidedAndWhereTheLastLineStarts) {
  const std::string erred = turnEndedRecord("error");
  const std::string fine = turnEndedRecord("fine");
  const std::string progress = R"({"type":"progress","text":")" + std::string(100, 'x') + "\"}\n";
  const std::int64_t size = static_cast<std::int64_t>(erred.size());
  auto tail = [](const std::string &bytes) {
    return bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 64));
  };
  struct Case {
    const char *name;
    std::string bytes;
    std::int64_t start;
    LatestTurn turn;
  };
  const Case cases[] = {
      {"an empty file", "", 0, {false, std::nullopt, 0, ""}},
      {"nothing past a cut", "", 500, {false, std::nullopt, std::nullopt, ""}},
      {"a turn that failed", erred, 0, {true, 0, size, erred}},
      {"a turn that failed, read from a cut", progress + erred, 1'000,
       {true, 1'000 + static_cast<std::int64_t>(progress.size()),
        1'000 + static_cast<std::int64_t>(progress.size()) + size, tail(progress + erred)}},
      {"a later turn that ended well", erred + fine, 0,
       {false, size, size + static_cast<std::int64_t>(fine.size()), tail(erred + fine)}},
      {"half a record after it", erred + R"({"type":"turn_en)", 0, {true, 0, size, erred}},
      {"half a record past a cut", R"({"type":"turn_en)", 40, {false, std::nullopt, std::nullopt, ""}},
      {"half a record alone", R"({"type":"turn_en)", 0, {false, std::nullopt, 0, ""}},
      {"lines that are no record after it", erred + "not json\n[1]\n", 0,
       {true, 0, size + 13, tail(erred + "not json\n[1]\n")}},
      {"a turn end inside an array", "[" + erred.substr(0, erred.size() - 1) + "]\n", 0,
       {false, std::nullopt, size + 2, tail("[" + erred.substr(0, erred.size() - 1) + "]\n")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CursorTranscriptReader::latestTurnIn(c.bytes, c.start), c.turn);
    EXPECT_EQ(CursorTranscriptReader::latestTurnFailedIn(c.bytes), c.turn.failed);
  }
}

// A transcript that ends in the middle of a message's record, or whose last
// message is cut off by the read's window: the last whole one counts.
TEST(CursorTranscriptBytes, TheLatestAssistantMessageIsTheLastWholeRecord) {
  const std::string earlier = assistantTextRecord("Earlier");
  const std::string later = assistantTextRecord("Later");
  struct Case {
    const char *name;
    std::string bytes;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"two messages", earlier + later, "Later"},
      {"the last one half written", earlier + later.substr(0, later.size() / 2), "Earlier"},
      {"the first one cut by the window", later.substr(later.size() / 2) + earlier, "Earlier"},
      {"a turn end after it", later + turnEndedRecord("error"), "Later"},
      {"the text escaped", assistantTextRecord("line\n\"quoted\"\tend"), "line\n\"quoted\"\tend"},
      {"a blank text", assistantTextRecord(" \n\t"), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CursorTranscriptReader::latestAssistantMessageIn(c.bytes), c.message);
  }
}

class CursorTranscriptReaderTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory directory;
  std::filesystem::path root = directory / "projects";
  // Ten seconds ahead, so that every transcript's answer settles at once.
  CursorTranscriptReader reader{root, {}, [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); }};

  std::filesystem::path transcript(const std::string &id) const {
    return root / "w1" / "agent-transcripts" / id / (id + ".jsonl");
  }
};

// A listing's settled answers are handed back, with no transcript examined,
// until something is heard in the transcripts' folders; then only the
// transcript that changed is read again.
TEST_F(CursorTranscriptReaderTest, AListingsAnswersStandUntilATranscriptsFolderHearsAChange) {
  const auto first = transcript("c0"), second = transcript("c1"), absent = transcript("c2");
  writeWholeFile(first, turnEndedRecord("error"));
  writeWholeFile(second, assistantTextRecord("Working"));
  const std::vector<const std::filesystem::path *> listed{&first, &second, &absent};
  const auto listing = std::make_shared<const int>(1);

  EXPECT_EQ(reader.latestTurnsFailedAt(listing, listed), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(reader.latestTurnDerivations(), 3u);
  EXPECT_EQ(reader.latestTurnsFailedAt(listing, listed), (std::vector<bool>{true, false, false}));
  // Another listing of the same transcripts takes each kept answer.
  EXPECT_EQ(reader.latestTurnsFailedAt(std::make_shared<const int>(2), listed),
            (std::vector<bool>{true, false, false}));
  EXPECT_EQ(reader.latestTurnDerivations(), 3u) << "nothing was heard: no transcript is read";

  appendToFile(second, turnEndedRecord("error"));
  EXPECT_EQ(reader.latestTurnsFailedAt(listing, listed), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(reader.latestTurnDerivations(), 4u);

  writeWholeFile(absent, turnEndedRecord("error"));
  EXPECT_EQ(reader.latestTurnsFailedAt(listing, listed), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(reader.latestTurnDerivations(), 5u);
  EXPECT_EQ(reader.latestAssistantMessageAt(second), "Working");
  EXPECT_EQ(reader.latestAssistantMessageAt(root / "missing.jsonl"), std::nullopt);
}

} // namespace
} // namespace vesk::clients
