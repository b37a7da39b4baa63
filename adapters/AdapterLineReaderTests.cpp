/*
 * Feeds AdapterLineReader chunk by chunk and compares the lines it hands out and its last outcome
 * with a table. The rows cover how lines are split over chunks and the bytes on either side of the
 * size limit. A separate test covers a handler that stops, and ties the reader to
 * decodeAdapterMessage.
 */
#include "adapters/AdapterLineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/AdapterRPCMessage.h"

namespace {

using vesk::adapters::AdapterLineReader;
using Outcome = AdapterLineReader::Outcome;

// Written out rather than taken from maximumLineBytes, so a change of that constant makes the
// boundary rows fail.
constexpr std::size_t limit = 1'048'576;

struct LineCase {
  const char *name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  Outcome last;
};

// GoogleTest allows only letters, digits and underscores in these names, so the index is used and
// the readable name goes into the failure messages.
std::string lineCaseName(const ::testing::TestParamInfo<LineCase> &param) {
  return "case" + std::to_string(param.index);
}

class LineReading : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReading, HandsOutCompleteLinesWithinTheLimit) {
  const auto &c = GetParam();
  AdapterLineReader reader;
  std::vector<std::string> lines;
  Outcome outcome = Outcome::consumed;
  for (const auto &chunk : c.chunks) {
    outcome = reader.consume(chunk, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    // Any other outcome has reset the reader. Feeding it the next chunk would start a new line and
    // overwrite the outcome under test.
    if (outcome != Outcome::consumed)
      break;
  }
  EXPECT_EQ(outcome, c.last) << c.name;
  ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
  // Compared inside EXPECT_TRUE so that a mismatch reports sizes instead of printing a line of up
  // to 1 MiB.
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i] == c.lines[i]) << c.name << ": line " << i << " has " << lines[i].size() << " bytes";
  EXPECT_LE(reader.bufferedBytes(), limit);
}

const std::string message = R"({"method":"adapter.log"})";

// The limit counts held and new bytes together, without the line feed. In the row that ends past 1
// MiB, 1,048,576 held bytes are accepted, then the next chunk has its line feed at 1, and
// 1,048,577 is too large. Lines completed before the breach stay handed out, as the row with the
// message in front shows.
INSTANTIATE_TEST_SUITE_P(
    Framing, LineReading,
    ::testing::Values(
        LineCase{"two line feeds, then a message", {"\n\n" + message + "\n"}, {message}, Outcome::consumed},
        LineCase{"two messages in a chunk", {message + "\n" + message + "\n"}, {message, message}, Outcome::consumed},
        LineCase{"one over three chunks", {message.substr(0, 5), message.substr(5, 7), message.substr(12) + "\n"},
                 {message}, Outcome::consumed},
        LineCase{"a line feed alone ends a held line", {message, "\n", "\n"}, {message}, Outcome::consumed},
        LineCase{"a line of exactly 1 MiB", {std::string(limit, 'x') + "\n"}, {std::string(limit, 'x')},
                 Outcome::consumed},
        LineCase{"a line of exactly 1 MiB in pieces", {std::string(limit - 1, 'x'), "x", "\n"},
                 {std::string(limit, 'x')}, Outcome::consumed},
        LineCase{"a line of 1 MiB and one byte", {message + "\n" + std::string(limit + 1, 'x') + "\n"}, {message},
                 Outcome::tooLarge},
        LineCase{"a held line that ends past 1 MiB", {std::string(limit, 'x'), "x\n"}, {}, Outcome::tooLarge},
        LineCase{"1 MiB and one byte without a line feed", {std::string(limit, 'x'), "x"}, {}, Outcome::tooLarge},
        LineCase{"1 MiB and one byte held at once", {std::string(limit + 1, 'x')}, {}, Outcome::tooLarge},
        LineCase{"1 MiB without a line feed waits", {std::string(limit, 'x')}, {}, Outcome::consumed},
        LineCase{"a line of spaces is handed out", {"   \n"}, {"   "}, Outcome::consumed},
        LineCase{"a carriage return stays with its line", {message + "\r\n"}, {message + "\r"}, Outcome::consumed}),
    lineCaseName);

TEST(AdapterLineReader, StoppingForgetsTheRestAndDecodingAcceptsACarriageReturn) {
  AdapterLineReader reader;
  int handed = 0;
  // The handler refuses the first line, so neither the second message nor the unfinished piece
  // after it may be handed out or kept.
  auto outcome = reader.consume(message + "\n" + message + "\n" + "{\"par", [&](std::string_view) {
    ++handed;
    return false;
  });
  EXPECT_EQ(outcome, Outcome::stopped);
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(reader.bufferedBytes(), 0u);

  // What the reader hands out is what the decoder reads: the carriage
  // return is white space after the value, a line of blanks is no message.
  EXPECT_TRUE(vesk::adapters::decodeAdapterMessage(message + "\r"));
  EXPECT_FALSE(vesk::adapters::decodeAdapterMessage("   "));
}

} // namespace
