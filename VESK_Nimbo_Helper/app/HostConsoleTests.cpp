// The host's console on a pipe the test holds, as a terminal paused with
// Ctrl-S or a pager that stopped reading is: whoever says a line never
// waits on the reader, no kept line is left out, and once the reader reads
// again it is told how many lines were left out, where they were.

#include "VESK_Nimbo_Helper/app/HostConsole.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/Eventually.h"

namespace vesk::host {
namespace {

using Clock = std::chrono::steady_clock;

// Shrinks the pipe to its smallest and fills it but for one byte, with one
// line (kept in `filler`), so that the next line waits for a reader.
::testing::AssertionResult fillAllButOneByte(int writeEnd, std::string &filler) {
  (void)::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(writeEnd, F_GETPIPE_SZ);
  if (capacity <= 0)
    return ::testing::AssertionFailure() << "the pipe's size cannot be read";
  filler.assign(static_cast<std::size_t>(capacity) - 1, '.');
  filler += '\n';
  if (::write(writeEnd, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
    return ::testing::AssertionFailure() << "the pipe did not take its filling";
  return ::testing::AssertionSuccess();
}

// Reads `fd` until `last` has arrived as a line, or the fixtures' bound.
std::string readUntilLine(int fd, const std::string &last) {
  std::string text;
  const auto until = Clock::now() + vesk::testing::eventBound;
  while (text.find("\n" + last + "\n") == std::string::npos && Clock::now() < until) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0)
      continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

TEST(HostConsole, AStalledReaderHoldsNoOneLosesNoKeptLineAndIsToldWhatWasLeftOut) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The smallest pipe, full before the first line.
  std::string filler;
  ASSERT_TRUE(fillAllButOneByte(ends[1], filler));

  constexpr int droppable = 200;
  std::string text;
  {
    // Standard output and error on the same pipe, as on a terminal.
    HostConsole console(ends[1], ends[1], 256);
    for (int index = 0; index < droppable; ++index) {
      if (index == droppable / 2)
        console.say(ConsoleStream::output, "Pairing code: 123456", ConsoleLine::kept);
      console.say(index % 2 == 0 ? ConsoleStream::output : ConsoleStream::error, "line " + std::to_string(index));
    }
    console.say(ConsoleStream::output, "Stopped.", ConsoleLine::kept);
    // Nothing reads: the end waits for the kept lines no longer than its
    // own bound (here 1 s), never for the reader.
    const auto began = Clock::now();
    EXPECT_FALSE(console.finish(began + std::chrono::seconds(1)));
    EXPECT_LT(Clock::now() - began, vesk::testing::eventBound / 2) << "the end waited on the reader";

    text = readUntilLine(ends[0], "Stopped.");
    EXPECT_TRUE(console.finish(Clock::now() + vesk::testing::eventBound)) << "the reader reads again";
  }
  ::close(ends[1]);
  ::close(ends[0]);

  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, filler.substr(0, filler.size() - 1)) << "what filled the pipe comes first";
  std::vector<std::string> kept;
  int shown = 0, leftOut = 0, last = -1;
  while (std::getline(lines, line)) {
    if (line.starts_with("line ")) {
      const int number = std::stoi(line.substr(5));
      EXPECT_GT(number, last) << "in the order said";
      last = number;
      ++shown;
    } else if (const auto at = line.find(" left out here: nothing was reading the output"); at != std::string::npos) {
      EXPECT_EQ(line, HostConsole::leftOutLine(static_cast<std::size_t>(std::stoi(line))));
      leftOut += std::stoi(line);
    } else {
      kept.push_back(line);
    }
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"Pairing code: 123456", "Stopped."}));
  EXPECT_GT(leftOut, 0) << "the bound left lines out";
  EXPECT_GT(shown, 0);
  EXPECT_EQ(shown + leftOut, droppable) << "each line shown or counted";
}

// The end on a reader that went away and comes back a second later, past
// the stall bound: a kept line ("Stopped.") is waited for to the end's own
// bound, so the reader reads it; droppable lines alone are given up once
// the output stopped moving for the stall bound.
TEST(HostConsole, TheEndWaitsForAKeptLineToItsBoundAndForOtherLinesWhileTheOutputMoves) {
  for (const auto kind : {ConsoleLine::kept, ConsoleLine::droppable}) {
    SCOPED_TRACE(kind == ConsoleLine::kept ? "a kept line" : "a droppable line");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string filler;
    ASSERT_TRUE(fillAllButOneByte(ends[1], filler));
    std::string text;
    {
      HostConsole console(ends[1], ends[1]);
      console.say(ConsoleStream::output, "Stopped.", kind);
      const auto began = Clock::now();
      // The reader's return a second later is the story, not a wait.
      std::thread reader([&] {
        std::this_thread::sleep_until(began + std::chrono::seconds(1));
        text = readUntilLine(ends[0], "Stopped.");
      });
      const bool all = console.finish(began + std::chrono::seconds(3));
      const auto waited = Clock::now() - began;
      if (kind == ConsoleLine::kept) {
        EXPECT_TRUE(all);
        EXPECT_GE(waited, std::chrono::seconds(1));
      } else {
        EXPECT_FALSE(all);
        EXPECT_LT(waited, std::chrono::seconds(1)) << "the end waited past the stall bound";
      }
      ::close(ends[1]);
      reader.join();
    }
    ::close(ends[0]);
    if (kind == ConsoleLine::kept) {
      EXPECT_NE(text.find("\nStopped.\n"), std::string::npos) << "the reader that came back missed the line";
    }
  }
}

} // namespace
} // namespace vesk::host
