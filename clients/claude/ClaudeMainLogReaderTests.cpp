/*
 * Runs the incremental log reader against real files in a temporary directory, and the line
 * splitter directly on byte strings. The file-based tests append bytes, run a pass and compare the
 * lines, the outcome and the cursor. The cursor is passed by reference and carries position, file
 * number and unfinished text from one pass to the next, so the order of appends and passes is part
 * of each case. Expected offsets are byte counts of the literals written, so changing such a text
 * means recounting them.
 */
#include "clients/claude/ClaudeMainLogReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <vector>

#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when the statement ends and the next pass
// sees the bytes. Append mode creates a missing file, even for empty text.
void append(const fs::path &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The inode number stays with a file across a rename and tells a rotated log from a grown one. The
// file must exist, as the result of stat is not looked at.
std::uint64_t fileNumber(const fs::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// A pass that records the lines it was handed.
struct Pass {
  ClaudeMainLogReadOutcome outcome;
  std::vector<std::string> lines;
};
Pass run(const fs::path &path, ClaudeMainLogPass pass, ClaudeMainLogCursor &cursor) {
  Pass result{};
  // Each line is copied into a string of its own, so a test can compare the lines after the pass
  // has ended.
  result.outcome = readClaudeMainLog(path, pass, cursor, [&](std::string_view line) { result.lines.emplace_back(line); });
  return result;
}
using Lines = std::vector<std::string>;

TEST(ClaudeMainLogReader, TheStartTableDecidesWhereEachPassBegins) {
  using P = ClaudeMainLogPass;
  // The number and end are those of the file as found now; the last two fields are the expected
  // offset and whether the pass starts over.
  struct Case {
    const char *name;
    ClaudeMainLogCursor cursor;
    std::optional<std::uint64_t> number;
    std::uint64_t end;
    ClaudeMainLogStart catchUp;
    ClaudeMainLogStart read;
  };
  // With the cursor at 100 an end of 100 continues there, while an end of 99 means the file shrank
  // and restarts at 0. The passes differ only in the last row, where the cursor's flag is false: a
  // catch-up jumps to the end, a read starts at 0.
  const Case cases[] = {
      {"same file, grown", {7, 40, true, ""}, 7, 100, {40, false}, {40, false}},
      {"same file, unchanged", {7, 100, true, ""}, 7, 100, {100, false}, {100, false}},
      {"same file, shorter", {7, 100, true, ""}, 7, 99, {0, true}, {0, true}},
      {"another file", {7, 40, true, ""}, 8, 100, {0, true}, {0, true}},
      {"no number either side", {std::nullopt, 40, true, ""}, std::nullopt, 100, {40, false}, {40, false}},
      {"a number on one side only", {std::nullopt, 40, true, ""}, 7, 100, {0, true}, {0, true}},
      {"no cursor", {7, 40, false, ""}, 7, 100, {100, false}, {0, true}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(claudeMainLogStart(P::catchUp, c.cursor, c.number, c.end), c.catchUp) << c.name;
    EXPECT_EQ(claudeMainLogStart(P::read, c.cursor, c.number, c.end), c.read) << c.name;
  }
}

TEST(ClaudeMainLogReader, ACatchUpWithoutACursorSkipsHistoryAndLaterReadsTakeOnlyNewLines) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  append(log, "Starting local session local_old\n");
  ClaudeMainLogCursor cursor;
  auto caughtUp = run(log, ClaudeMainLogPass::catchUp, cursor);
  EXPECT_EQ(caughtUp.outcome, ClaudeMainLogReadOutcome::read);
  EXPECT_TRUE(caughtUp.lines.empty());
  // The offset is the whole file, 32 characters and the newline, and the flag is now true, so the
  // next pass continues from here.
  EXPECT_EQ(cursor, (ClaudeMainLogCursor{fileNumber(log), 33, true, ""}));

  EXPECT_EQ(run(log, ClaudeMainLogPass::read, cursor).outcome, ClaudeMainLogReadOutcome::nothingNew);
  append(log, "one\n\ntwo\n");
  auto read = run(log, ClaudeMainLogPass::read, cursor);
  EXPECT_EQ(read.outcome, ClaudeMainLogReadOutcome::read);
  EXPECT_EQ(read.lines, (Lines{"one", "two"})) << "an empty line is no line";
  // 33 plus 9 new bytes: the empty line is not handed on, but its newline still counts.
  EXPECT_EQ(cursor.offset, 42u);
}

TEST(ClaudeMainLogReader, ACursorForTheSameFileTakesWhatWasAppendedWhileAway) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  append(log, "before\n");
  // Built by hand as if kept from an earlier run: 7 is the length of "before" and its newline. Two
  // lines of 13 bytes then bring the offset to 33.
  ClaudeMainLogCursor cursor{fileNumber(log), 7, true, ""};
  append(log, "while away 1\nwhile away 2\n");
  auto caughtUp = run(log, ClaudeMainLogPass::catchUp, cursor);
  EXPECT_EQ(caughtUp.lines, (Lines{"while away 1", "while away 2"}));
  EXPECT_EQ(cursor.offset, 33u);
}

TEST(ClaudeMainLogReader, ALineWrittenInTwoPartsIsHandedOnceWhole) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  append(log, "");
  ClaudeMainLogCursor cursor;
  run(log, ClaudeMainLogPass::catchUp, cursor);
  // Split inside a two-byte character: each part alone is invalid UTF-8.
  append(log, "first\nStarting local session local_\xC3");
  auto firstPart = run(log, ClaudeMainLogPass::read, cursor);
  EXPECT_EQ(firstPart.lines, (Lines{"first"}));
  // The remainder holds the raw byte. Were it decoded before the line is whole, \xC3 and the later
  // \xA9 would each become a replacement character instead of one letter.
  EXPECT_EQ(cursor.remainder, "Starting local session local_\xC3");
  append(log, "\xA9 done\n");
  auto secondPart = run(log, ClaudeMainLogPass::read, cursor);
  EXPECT_EQ(secondPart.lines, (Lines{"Starting local session local_\xC3\xA9 done"}));
  EXPECT_EQ(cursor.remainder, "");
}

TEST(ClaudeMainLogReader, ACatchUpKeepsAnUnfinishedLastLineUntilItsEndArrives) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  append(log, "x\n");
  ClaudeMainLogCursor cursor{fileNumber(log), 2, true, ""};
  append(log, "whole\nhalf");
  auto caughtUp = run(log, ClaudeMainLogPass::catchUp, cursor);
  EXPECT_EQ(caughtUp.lines, (Lines{"whole"}));
  append(log, " and rest\n");
  EXPECT_EQ(run(log, ClaudeMainLogPass::read, cursor).lines, (Lines{"half and rest"}));
}

TEST(ClaudeMainLogReader, ARotatedOrTruncatedLogIsReadFromItsStartAndTheOldRemainderDropped) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  append(log, "old 1\nold unfinished");
  ClaudeMainLogCursor cursor;
  run(log, ClaudeMainLogPass::read, cursor);
  ASSERT_EQ(cursor.remainder, "old unfinished");

  // Rotation: the old file renamed away, a new one under the path. Its
  // first line is longer than the old file, so only the number tells.
  fs::rename(log, folder / "main.old.log");
  // This line has 21 bytes and the old file had 20, so a check for a shorter file would not notice
  // the change.
  append(log, "new file, first line\n");
  // The renamed file still occupies its inode, so the new file cannot be given the same number.
  ASSERT_NE(fileNumber(log), *cursor.fileNumber);
  EXPECT_EQ(run(log, ClaudeMainLogPass::read, cursor).lines, (Lines{"new file, first line"}));
  EXPECT_EQ(cursor.fileNumber, fileNumber(log));

  // Truncation: same number, shorter file.
  append(log, "unfinished again");
  run(log, ClaudeMainLogPass::read, cursor);
  fs::resize_file(log, 0);
  append(log, "short\n");
  // The file now has 6 bytes, fewer than the 21 of the complete line read before, so its size
  // alone forces the restart.
  EXPECT_EQ(run(log, ClaudeMainLogPass::read, cursor).lines, (Lines{"short"}));
  EXPECT_EQ(cursor.offset, 6u);

  // Truncated to nothing: the restart stands although nothing is read.
  append(log, "pending");
  run(log, ClaudeMainLogPass::read, cursor);
  fs::resize_file(log, 0);
  EXPECT_EQ(run(log, ClaudeMainLogPass::read, cursor).outcome, ClaudeMainLogReadOutcome::nothingNew);
  // A pass that reports nothingNew can still have changed the cursor. If the old remainder stayed,
  // "pending" would be glued to the next line written.
  EXPECT_EQ(cursor.offset, 0u);
  EXPECT_EQ(cursor.remainder, "");
}

TEST(ClaudeMainLogReader, AMissingOrNonRegularLogIsNotReadAndLeavesTheCursor) {
  vesk::testing::TemporaryDirectory folder;
  ClaudeMainLogCursor cursor{5, 10, true, "part"};
  const ClaudeMainLogCursor before = cursor;
  EXPECT_EQ(run(folder / "absent.log", ClaudeMainLogPass::read, cursor).outcome, ClaudeMainLogReadOutcome::notRead);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // plainly would hang here.
  ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(run(folder / "fifo.log", ClaudeMainLogPass::catchUp, cursor).outcome, ClaudeMainLogReadOutcome::notRead);
  EXPECT_EQ(run(folder.path(), ClaudeMainLogPass::read, cursor).outcome, ClaudeMainLogReadOutcome::notRead);
  EXPECT_EQ(cursor, before);
  EXPECT_FALSE(readClaudeMainLogWindow(folder / "absent.log", [](std::string_view) {}));
}

TEST(ClaudeMainLogReader, InvalidUtf8BecomesReplacementCharactersPerLine) {
  EXPECT_EQ(decodedClaudeMainLogLine("plain \xC3\xA9"), "plain \xC3\xA9");
  // Each invalid byte gives one U+FFFD. The literals are split because "b" is a hex digit and
  // would otherwise be taken into the escape before it.
  EXPECT_EQ(decodedClaudeMainLogLine("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Chunks cut anywhere, even inside a character, hand the same lines.
  const std::string text = "\xE2\x82\xAC one\n\xF0\x9F\x98\x80 two\nbad \xFF\n";
  // Both ends are included, so an empty first or second chunk is covered too; cuts 1 and 2 fall
  // inside the three-byte character.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ClaudeMainLogLineSplitter splitter;
    Lines lines;
    auto handler = [&](std::string_view line) { lines.emplace_back(line); };
    splitter.feed(std::string_view(text).substr(0, cut), handler);
    splitter.feed(std::string_view(text).substr(cut), handler);
    EXPECT_EQ(lines, (Lines{"\xE2\x82\xAC one", "\xF0\x9F\x98\x80 two", "bad \xEF\xBF\xBD"})) << cut;
  }
}

TEST(ClaudeMainLogReader, AnUnfinishedLineOverTheBoundIsDroppedWithItsRest) {
  ClaudeMainLogLineSplitter splitter;
  Lines lines;
  auto handler = [&](std::string_view line) { lines.emplace_back(line); };
  std::string huge(maximumClaudeMainLogRemainderBytes, 'x');
  splitter.feed("kept\n" + huge, handler);
  EXPECT_EQ(splitter.remainder().size(), maximumClaudeMainLogRemainderBytes) << "at the bound it is kept";
  splitter.feed("y", handler);
  EXPECT_TRUE(splitter.remainder().empty());
  // The splitter has to remember that it is inside a dropped line: text up to the next newline is
  // swallowed, otherwise the tail would look like a line of its own.
  splitter.feed("rest of the long line\nnext\nunfinished", handler);
  EXPECT_EQ(lines, (Lines{"kept", "next"}));
  // Only finish hands over text without a newline; feed keeps it as the remainder.
  splitter.finish(handler);
  EXPECT_EQ(lines, (Lines{"kept", "next", "unfinished"}));
}

TEST(ClaudeMainLogReader, ALargeLogIsCaughtUpThroughItsLastWindowFromALineStart) {
  vesk::testing::TemporaryDirectory folder;
  auto log = folder / "main.log";
  // 20 MiB of numbered lines of 64 bytes: the window of 16 MiB cuts one.
  const std::size_t lineBytes = 64;
  const std::size_t count = (20u << 20) / lineBytes;
  {
    std::ofstream out(log, std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i);
      // 63 characters and the newline make 64 bytes, so line numbers can be computed from byte
      // positions.
      line.resize(lineBytes - 1, '.');
      out << line << '\n';
    }
  }
  auto numberOf = [](const std::string &line) { return std::stoul(line.substr(5)); };
  const std::uint64_t size = count * lineBytes;
  ClaudeMainLogCursor cursor{fileNumber(log), 0, true, ""};
  std::vector<std::string> lines;
  readClaudeMainLog(log, ClaudeMainLogPass::catchUp, cursor, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_FALSE(lines.empty());
  // The window starts on a line boundary here, so no line is lost to it.
  EXPECT_EQ(lines.size(), claudeMainLogWindowBytes / lineBytes);
  // Of 327680 lines the window holds 262144, so the first one handed is number 65536, although the
  // cursor stood at 0.
  EXPECT_EQ(numberOf(lines.front()), count - claudeMainLogWindowBytes / lineBytes);
  EXPECT_EQ(numberOf(lines.back()), count - 1);
  EXPECT_EQ(cursor.offset, size);

  // Cut inside a line: that line goes, the next is the first.
  append(log, "tail unfinished");
  std::vector<std::string> windowed;
  ASSERT_TRUE(readClaudeMainLogWindow(log, [&](std::string_view line) { windowed.emplace_back(line); }));
  EXPECT_EQ(windowed.back(), "tail unfinished") << "the look back hands an unfinished last line too";
  windowed.pop_back();
  EXPECT_EQ(numberOf(windowed.front()), count - claudeMainLogWindowBytes / lineBytes + 1);
  EXPECT_EQ(numberOf(windowed.back()), count - 1);

  // A read (not a look back) takes everything after its cursor.
  ClaudeMainLogCursor fromStart{fileNumber(log), 0, true, ""};
  std::size_t readLines = 0;
  readClaudeMainLog(log, ClaudeMainLogPass::read, fromStart, [&](std::string_view) { ++readLines; });
  // The same starting cursor as in the catch-up gives all 327680 lines here; the unfinished tail
  // is not counted but kept as the remainder.
  EXPECT_EQ(readLines, count);
  EXPECT_EQ(fromStart.remainder, "tail unfinished");
}

} // namespace
