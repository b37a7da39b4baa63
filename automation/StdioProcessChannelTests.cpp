#include "automation/StdioProcessChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "automation/testing/PumpedExecutor.h"
#include "automation/testing/AutomationTestSupport.h"
#include "automation/ChildProcess.h"
#include "core/EventLoop.h"

#include <asio/io_context.hpp>
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::automation;
using namespace vesk::automation::testing;

// What a channel's handlers saw, for tests to wait on.
class Recorder {
public:
  struct Termination {
    std::int32_t status;
    std::string stderrText;
    std::string outputSoFar;
  };

  StdioOutputHandler output() {
    return [this](vesk::core::Data chunk) { chunks_.add(std::string(chunk.view())); };
  }
  // Both handlers run on the channel's queue in turn, so every chunk before
  // the termination has been recorded when it comes.
  StdioTerminationHandler termination() {
    return [this](std::int32_t status, std::string text) {
      terminations_.add({status, std::move(text), received()});
    };
  }

  bool waitForOutput(std::size_t size) {
    return chunks_.waitFor([size](const std::vector<std::string> &chunks) {
      std::size_t total = 0;
      for (const auto &chunk : chunks)
        total += chunk.size();
      return total >= size;
    });
  }
  std::optional<Termination> waitForTermination() {
    if (!terminations_.waitForCount(1))
      return std::nullopt;
    return terminations_.values().front();
  }
  std::string received() const {
    std::string joined;
    for (const auto &chunk : chunks_.values())
      joined += chunk;
    return joined;
  }
  std::size_t terminationCount() const { return terminations_.count(); }

private:
  vesk::testing::Recorder<std::string> chunks_;
  vesk::testing::Recorder<Termination> terminations_;
};

using Completions = vesk::testing::Recorder<AutomationResult<void>>;
StdioWriteCompletion recordInto(Completions &completions) {
  return [&completions](AutomationResult<void> result) { completions.add(std::move(result)); };
}

const AutomationError alreadyRunning(AutomationFailure::invalidRequest,
                                     "The stdio process is already running");
const AutomationError unavailableWrite(AutomationFailure::invalidRequest,
                                       "The stdio write is unavailable or too large");

TEST(StdioProcessChannel, CatEchoesAndTheChannelRefusesASecondStartUntilTheReport) {
  StdioProcessChannel channel("/bin/cat", {}, {}, std::nullopt, 1024);
  Recorder recorder;
  EXPECT_EQ(channel.write("early").error(), unavailableWrite);
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  EXPECT_TRUE(channel.isRunning());
  ASSERT_TRUE(channel.write("hello\n"));
  ASSERT_TRUE(channel.write(""));
  ASSERT_TRUE(recorder.waitForOutput(6));
  EXPECT_EQ(recorder.received(), "hello\n");
  EXPECT_EQ(channel.start(recorder.output(), recorder.termination()).error(), alreadyRunning);

  channel.stop();
  EXPECT_EQ(channel.write("late").error(), unavailableWrite);
  auto ended = recorder.waitForTermination();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, SIGTERM);
  EXPECT_EQ(ended->stderrText, "");
  EXPECT_FALSE(channel.isRunning());

  // Reported once; then the channel starts afresh.
  Recorder second;
  ASSERT_TRUE(channel.start(second.output(), second.termination()));
  ASSERT_TRUE(channel.write("again"));
  ASSERT_TRUE(second.waitForOutput(5));
  channel.stop();
  ASSERT_TRUE(second.waitForTermination());
  EXPECT_EQ(recorder.terminationCount(), 1u);
}

TEST(StdioProcessChannel, TheTerminationComesOnceAfterTheLastOutput) {
  vesk::testing::TemporaryDirectory directory;
  // Output big enough to span several reads, written just before the exit.
  auto script = writeScript(directory / "last.sh", "/usr/bin/head -c 200000 /dev/zero\nexit 4");
  StdioProcessChannel channel(script, {}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  auto ended = recorder.waitForTermination();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 4);
  EXPECT_EQ(ended->outputSoFar.size(), 200'000u);
  EXPECT_EQ(recorder.terminationCount(), 1u);
}

TEST(StdioProcessChannel, ADescendantHoldingTheOutputOpenDelaysTheReportByTheDrainOnly) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "parent.sh",
                            "/bin/sleep 30 &\nprintf bye\necho $! > \"$1\"\nexit 5");
  vesk::automation::testing::PumpedExecutor deadlines;
  StdioProcessChannel channel(script, {ready.path().string()}, {}, std::nullopt, 16, deadlines);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  auto line = ready.wait();
  ASSERT_TRUE(line);
  pid_t descendant = std::stoi(*line);

  // The drain is armed once the channel has seen the exit.
  ASSERT_TRUE(deadlines.armed.waitForValue(StdioProcessChannel::outputDrainAfterExit));
  EXPECT_EQ(deadlines.manual.pendingTimers(), 1u);
  EXPECT_EQ(recorder.terminationCount(), 0u);
  deadlines.manual.advance(StdioProcessChannel::outputDrainAfterExit);
  auto ended = recorder.waitForTermination();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 5);
  EXPECT_EQ(ended->outputSoFar, "bye");
  ::kill(descendant, SIGKILL);
}

// Whether `pid` (not necessarily our child) ends within the bound.
bool endsWithinBound(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(realEventBound).count())) == 1;
}

TEST(StdioProcessChannel, AChildThatShrugsOffSIGTERMIsKilledWithItsGroupAfterTheGrace) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  ReadySignal survived(directory / "survived");
  // The child outlives SIGTERM, and so does a descendant that holds its
  // output open; only the descendant's line says both traps are in place.
  // The child waits with the `wait` built-in, which a trapped signal
  // interrupts; a signal caught while a foreground command runs would be
  // handled only once that command ends.
  auto script = writeScript(
      directory / "stubborn.sh",
      "trap 'echo survived > \"$2\"' TERM\n"
      "/bin/sh -c 'trap \"\" TERM; echo $$ > \"$1\"; exec /bin/sleep 30' descendant \"$1\" &\n"
      "while :; do /bin/sleep 30 & wait $!; done");
  vesk::automation::testing::PumpedExecutor deadlines;
  StdioProcessChannel channel(script, {ready.path().string(), survived.path().string()}, {},
                              std::nullopt, 16, deadlines);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  auto line = ready.wait();
  ASSERT_TRUE(line);
  UniqueFd descendant(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(*line), 0)));
  ASSERT_TRUE(descendant.valid());

  channel.stop();
  ASSERT_TRUE(survived.wait());
  // Just short of the grace nothing is due, and the child still holds the
  // channel.
  EXPECT_EQ(deadlines.manual.advance(StdioProcessChannel::killGrace - std::chrono::nanoseconds(1)), 0u);
  EXPECT_EQ(recorder.terminationCount(), 0u);
  EXPECT_TRUE(channel.isRunning());
  EXPECT_EQ(channel.start(recorder.output(), recorder.termination()).error(), alreadyRunning);

  // The drain after exit is never advanced here: the report can come only
  // because the kill reached the descendant holding the output too.
  deadlines.manual.advance(std::chrono::nanoseconds(1));
  auto ended = recorder.waitForTermination();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, SIGKILL);
  EXPECT_TRUE(endsWithinBound(descendant.get()));
  EXPECT_FALSE(channel.isRunning());

  // A restart is no longer held off, and its stop escalates in the same way.
  Recorder again;
  ASSERT_TRUE(channel.start(again.output(), again.termination()));
  channel.stop();
  deadlines.manual.advance(StdioProcessChannel::killGrace);
  ASSERT_TRUE(again.waitForTermination());
  EXPECT_EQ(recorder.terminationCount(), 1u);
}

TEST(StdioProcessChannel, StandardErrorIsCutAtItsBoundDecodedAndTrimmed) {
  vesk::testing::TemporaryDirectory directory;
  struct Case {
    const char *written;
    std::int64_t limit;
    std::string reported;
  };
  for (const auto &[written, limit, reported] :
       {Case{"0123456789", 4, "0123"}, Case{"  \\n\\t \\n", 64, ""},
        Case{"\\n  warning: x \\n", 64, "warning: x"}, Case{"\\377ab", 64, "\xEF\xBF\xBD" "ab"}}) {
    auto script = writeScript(directory / "complain.sh",
                              std::string("printf '") + written + "' >&2\nexit 1");
    StdioProcessChannel channel(script, {}, {}, std::nullopt, limit);
    Recorder recorder;
    ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
    auto ended = recorder.waitForTermination();
    ASSERT_TRUE(ended) << written;
    EXPECT_EQ(ended->status, 1);
    EXPECT_EQ(ended->stderrText, reported) << written;
    // The bytes themselves, uncut by trimming, stay readable after the end.
    std::string kept = channel.standardError();
    EXPECT_LE(kept.size(), static_cast<std::size_t>(limit)) << written;
    EXPECT_EQ(kept.empty(), std::string_view(written).empty()) << written;
  }
}

TEST(StdioProcessChannel, ABadRequestIsRefusedAndNothingStarts) {
  vesk::testing::TemporaryDirectory directory;
  auto plain = writeScript(directory / "plain.sh", "exit 0", 0644);
  struct Case {
    std::filesystem::path executable;
    std::int64_t limit;
    bool accepted;
  };
  for (const auto &[executable, limit, accepted] :
       {Case{"/bin/cat", 0, false}, Case{"/bin/cat", 1'048'577, false}, Case{"/bin/cat", 1, true},
        Case{"/bin/cat", 1'048'576, true}, Case{plain, 16, false},
        Case{directory / "absent", 16, false}}) {
    StdioProcessChannel channel(executable, {}, {}, std::nullopt, limit);
    Recorder recorder;
    auto started = channel.start(recorder.output(), recorder.termination());
    EXPECT_EQ(bool(started), accepted) << executable << " " << limit;
    EXPECT_EQ(channel.isRunning(), accepted);
    if (!started) {
      EXPECT_EQ(started.error(), AutomationError(AutomationFailure::invalidRequest,
                                                 "The stdio process request is invalid"));
    }
  }
}

TEST(StdioProcessChannel, AWriteOfOneMebibyteAndALineFeedIsTakenAndOneByteMoreIsRefused) {
  StdioProcessChannel channel("/bin/cat", {}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  EXPECT_EQ(channel.write(std::string(1'048'578, 'x')).error(), unavailableWrite);
  ASSERT_TRUE(channel.write(std::string(1'048'576, 'x') + "\n"));
  ASSERT_TRUE(recorder.waitForOutput(1'048'577));
  EXPECT_EQ(recorder.received().size(), 1'048'577u);
  channel.stop();
  ASSERT_TRUE(recorder.waitForTermination());
}

TEST(StdioProcessChannel, WritingToAChildThatClosedItsInputIsAnErrorNotASignal) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "deaf.sh",
                            "exec 0<&-\necho ready > \"$1\"\nexec /bin/sleep 30");
  StdioProcessChannel channel(script, {ready.path().string()}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  ASSERT_TRUE(ready.wait());
  Completions completions;
  ASSERT_TRUE(channel.write("anyone there?", recordInto(completions)));
  ASSERT_TRUE(completions.waitForCount(1));
  auto written = completions.values().front();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().errorNumber, EPIPE);
  EXPECT_EQ(channel.write("again").error(), unavailableWrite) << "its input is closed";
  channel.stop();
  ASSERT_TRUE(recorder.waitForTermination());
}

TEST(StdioProcessChannel, WritesToAChildThatStopsReadingQueueUpToTheBoundAndFailAtTheStop) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  // It never reads its input.
  auto script = writeScript(directory / "deaf.sh", "echo ready > \"$1\"\nexec /bin/sleep 30");
  StdioProcessChannel channel(script, {ready.path().string()}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  ASSERT_TRUE(ready.wait());

  // Four mebibytes wait (the pipe takes 64 KiB of them); each call returns
  // at once, where a blocking write would hang here.
  Completions completions;
  const std::size_t piece = StdioProcessChannel::maximumQueuedWriteBytes / 4;
  for (std::size_t index = 0; index < StdioProcessChannel::maximumQueuedWriteBytes / piece; ++index)
    ASSERT_TRUE(channel.write(std::string(piece, 'x'), recordInto(completions)));
  auto past = channel.write("one byte more", recordInto(completions));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, AutomationFailure::outputLimitExceeded);
  EXPECT_EQ(past.error().detail, "The stdio process does not read what is written to it");
  EXPECT_EQ(completions.count(), 0u);

  channel.stop();
  ASSERT_TRUE(completions.waitForCount(4));
  for (const auto &completion : completions.values()) {
    ASSERT_FALSE(completion);
    EXPECT_EQ(completion.error().kind, AutomationFailure::cancelled);
  }
  ASSERT_TRUE(recorder.waitForTermination());
}

TEST(StdioProcessChannel, WhatTheChildReadOfItsInputIsWhatWasWrittenLessWhatItsPipeStillHolds) {
  vesk::core::SerialQueue queue("stdio owner");
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  // It reads one line (a byte at a time, so nothing past it) and then
  // nothing more, its input still open.
  auto script = writeScript(directory / "once.sh", "read line\necho \"$line\" > \"$1\"\nexec /bin/sleep 30");
  Recorder recorder;
  Completions completions;
  std::unique_ptr<StdioProcessChannel> channel;
  vesk::testing::Recorder<std::optional<std::uint64_t>> read;
  auto readOnQueue = [&] { queue.post([&] { read.add(channel->inputBytesRead()); }); };
  queue.post([&] {
    channel = std::make_unique<StdioProcessChannel>(script, std::vector<std::string>{ready.path().string()},
                                                    std::map<std::string, std::string>{}, std::nullopt, 16, queue,
                                                    queue);
    read.add(channel->inputBytesRead());
    ASSERT_TRUE(channel->start(recorder.output(), recorder.termination()));
    ASSERT_TRUE(channel->write("first\nsecond line\n", recordInto(completions)));
  });
  ASSERT_EQ(ready.wait(), "first\n");
  ASSERT_TRUE(completions.waitForCount(1));
  readOnQueue();
  queue.post([&] { ASSERT_TRUE(channel->write("third\n", recordInto(completions))); });
  ASSERT_TRUE(completions.waitForCount(2));
  readOnQueue();
  queue.post([&] { channel->stop(); });
  ASSERT_TRUE(recorder.waitForTermination());
  readOnQueue();
  ASSERT_TRUE(read.waitForCount(4));
  const std::vector<std::optional<std::uint64_t>> expected{std::nullopt, 6u, 6u, std::nullopt};
  EXPECT_EQ(read.values(), expected) << "none before the start and after the end; the first line alone between";
  queue.post([&] { channel.reset(); });
  queue.sync();
}

TEST(StdioProcessChannel, TheChildsEndFailsTheWritesStillWaiting) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  ReleaseSignal release(directory / "release");
  // It reads one line (a byte at a time, so nothing past it), then ends
  // when the test lets it, without reading the rest.
  auto script = writeScript(directory / "once.sh",
                            "echo ready > \"$1\"\nread line\nread go < \"$2\"\nexit 5");
  StdioProcessChannel channel(script, {ready.path().string(), release.path().string()}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  ASSERT_TRUE(ready.wait());
  Completions completions;
  ASSERT_TRUE(channel.write("the line\n", recordInto(completions)));
  // More than the pipe holds: never taken whole.
  ASSERT_TRUE(channel.write(std::string(StdioProcessChannel::maximumWriteBytes, 'x'), recordInto(completions)));
  ASSERT_TRUE(channel.write("never read\n", recordInto(completions)));
  ASSERT_TRUE(channel.write("\n")) << "no completion asked for";
  ASSERT_TRUE(completions.waitForCount(1));
  release.release();
  ASSERT_TRUE(completions.waitForCount(3));
  auto outcomes = completions.values();
  EXPECT_TRUE(outcomes[0]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_FALSE(outcomes[2]);
  auto ended = recorder.waitForTermination();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 5);
}

TEST(StdioProcessChannel, WritesFromManyThreadsArriveEachWholeAndInTheOrderOfEachWriter) {
  StdioProcessChannel channel("/bin/cat", {}, {}, std::nullopt, 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  // Four writers, four messages each, every message 200,000 bytes of its
  // own letter: larger than the pipe, so each is written in many pieces.
  constexpr std::size_t messageBytes = 200'000;
  Completions completions;
  std::vector<std::thread> writers;
  for (char writer = 0; writer < 4; ++writer)
    writers.emplace_back([&, writer] {
      for (char message = 0; message < 4; ++message)
        EXPECT_TRUE(channel.write(std::string(messageBytes, static_cast<char>('a' + writer * 4 + message)),
                                  recordInto(completions)));
    });
  for (auto &writer : writers)
    writer.join();
  ASSERT_TRUE(completions.waitForCount(16));
  for (const auto &completion : completions.values())
    EXPECT_TRUE(completion);
  ASSERT_TRUE(recorder.waitForOutput(16 * messageBytes));
  std::string received = recorder.received();
  ASSERT_EQ(received.size(), 16 * messageBytes);
  std::vector<char> letters;
  for (std::size_t at = 0; at < received.size(); at += messageBytes) {
    EXPECT_EQ(received.find_first_not_of(received[at], at), at + messageBytes < received.size()
                                                               ? std::optional<std::size_t>(at + messageBytes)
                                                               : std::optional<std::size_t>(std::string::npos))
        << "a message cut at " << at;
    letters.push_back(received[at]);
  }
  for (char writer = 0; writer < 4; ++writer) {
    std::vector<char> own;
    for (char letter : letters)
      if ((letter - 'a') / 4 == writer)
        own.push_back(letter);
    EXPECT_EQ(own, (std::vector<char>{static_cast<char>('a' + writer * 4), static_cast<char>('a' + writer * 4 + 1),
                                      static_cast<char>('a' + writer * 4 + 2), static_cast<char>('a' + writer * 4 + 3)}));
  }
  channel.stop();
  ASSERT_TRUE(recorder.waitForTermination());
}

TEST(StdioProcessChannel, OutputHeldByTheConsumerStopsTheReadingUntilItIsReleased) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  constexpr std::size_t total = 8 << 20;
  auto script = writeScript(directory / "flood.sh", "echo $$ > \"$1\"\nexec /usr/bin/head -c " +
                                                        std::to_string(total) + " /dev/zero");
  StdioProcessChannel channel(script, {ready.path().string()}, {}, std::nullopt, 16);
  // The chunks are kept, as a consumer on another thread keeps them until
  // it has read them, until the test lets go.
  vesk::testing::ChangeSignal changed;
  std::vector<StdioOutputChunk> held;
  std::size_t heldBytes = 0;
  std::size_t receivedBytes = 0;
  bool keep = true;
  vesk::testing::Recorder<std::int32_t> ended;
  ASSERT_TRUE(channel.start(
      [&](StdioOutputChunk chunk) {
        changed.change([&] {
          receivedBytes += chunk.bytes.size();
          if (keep) {
            heldBytes += chunk.bytes.size();
            held.push_back(std::move(chunk));
          }
        });
      },
      [&](std::int32_t status, std::string) { ended.add(status); }));
  auto line = ready.wait();
  ASSERT_TRUE(line);
  const pid_t child = std::stoi(*line);

  // Once the bound is held, the child waits on its full pipe and nothing
  // more is read than the read that reached the bound.
  ASSERT_TRUE(changed.waitUntil([&] { return heldBytes >= StdioProcessChannel::maximumOutputBacklogBytes; }));
  ASSERT_TRUE(eventually([&] { return blockedWritingItsOutput(child); }));
  changed.read([&] { EXPECT_LT(heldBytes, StdioProcessChannel::maximumOutputBacklogBytes + 65'536); });
  EXPECT_EQ(ended.count(), 0u);

  // Released from this thread: the rest arrives.
  changed.change([&] {
    keep = false;
    held.clear();
  });
  ASSERT_TRUE(changed.waitUntil([&] { return receivedBytes == total; }));
  ASSERT_TRUE(ended.waitForCount(1));
  EXPECT_EQ(ended.values().front(), 0);
}

TEST(StdioProcessChannel, TheChildStartsInTheGivenFolderWithOnlyTheGivenEnvironment) {
  vesk::testing::TemporaryDirectory directory;
  StdioProcessChannel channel("/bin/sh", {"-c", "pwd; /usr/bin/env | /usr/bin/grep -c ONLY"},
                              {{"ONLY", "1"}}, directory.path(), 16);
  Recorder recorder;
  ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
  ASSERT_TRUE(recorder.waitForTermination());
  EXPECT_EQ(recorder.received(), directory.path().string() + "\n1\n");
}

TEST(StdioProcessChannel, AChannelGoneWhileItsChildRunsCallsNothingAndLeavesNoChild) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "slow.sh", "echo $$ > \"$1\"\nexec /bin/sleep 30");
  Recorder recorder;
  pid_t child = 0;
  {
    StdioProcessChannel channel(script, {ready.path().string()}, {}, std::nullopt, 16);
    ASSERT_TRUE(channel.start(recorder.output(), recorder.termination()));
    auto line = ready.wait();
    ASSERT_TRUE(line);
    child = std::stoi(*line);
  }
  EXPECT_EQ(recorder.terminationCount(), 0u);
  EXPECT_EQ(::kill(child, 0), -1);
}

TEST(StdioProcessChannel, OnItsOwnersQueueItRunsThereAndIsReleasedThereLeavingNoChild) {
  vesk::core::SerialQueue queue("stdio owner");
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "echo.sh", "echo $$ > \"$1\"\nexec /bin/cat");
  Recorder recorder;
  Completions completions;
  vesk::testing::Recorder<bool> onQueue;
  std::unique_ptr<StdioProcessChannel> channel;
  queue.post([&] {
    channel = std::make_unique<StdioProcessChannel>(script, std::vector<std::string>{ready.path().string()},
                                                    std::map<std::string, std::string>{}, std::nullopt, 16, queue,
                                                    queue);
    auto output = recorder.output();
    ASSERT_TRUE(channel->start(
        [&, output](StdioOutputChunk chunk) {
          onQueue.add(queue.isCurrent());
          output(std::move(chunk));
        },
        recorder.termination()));
    ASSERT_TRUE(channel->write("hello\n", [&](AutomationResult<void> result) {
      onQueue.add(queue.isCurrent());
      completions.add(std::move(result));
    }));
  });
  auto line = ready.wait();
  ASSERT_TRUE(line);
  const pid_t child = std::stoi(*line);
  ASSERT_TRUE(recorder.waitForOutput(6));
  EXPECT_EQ(recorder.received(), "hello\n");
  ASSERT_TRUE(completions.waitForCount(1));
  EXPECT_TRUE(completions.values()[0]);

  // A write queued just before the release is dropped with the channel.
  queue.post([&] {
    ASSERT_TRUE(channel->write("late\n", recordInto(completions)));
    channel.reset();
  });
  queue.sync();
  queue.sync();
  EXPECT_EQ(recorder.terminationCount(), 0u);
  EXPECT_EQ(completions.count(), 1u);
  EXPECT_EQ(::kill(child, 0), -1) << "ended and reaped";
  for (bool current : onQueue.values())
    EXPECT_TRUE(current);
}

TEST(StdioProcessChannel, AChannelDroppedAsItsOwnersQueueEndsStillLeavesNoChild) {
  auto queue = std::make_unique<vesk::core::SerialQueue>("stdio owner");
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "echo.sh", "echo $$ > \"$1\"\nexec /bin/cat");
  Recorder recorder;
  std::shared_ptr<StdioProcessChannel> channel;
  queue->post([&] {
    channel = std::make_shared<StdioProcessChannel>(script, std::vector<std::string>{ready.path().string()},
                                                    std::map<std::string, std::string>{}, std::nullopt, 16, *queue,
                                                    *queue);
    ASSERT_TRUE(channel->start(recorder.output(), recorder.termination()));
  });
  auto line = ready.wait();
  ASSERT_TRUE(line);
  const pid_t child = std::stoi(*line);
  queue->sync();
  // The queue stops, and the task that holds the channel is dropped unrun as
  // the queue goes: the channel is released on this thread, with nothing
  // left to run its clean-up on the queue.
  queue->post([stopping = queue.get()] { stopping->context().stop(); });
  queue->post([held = std::move(channel)] {});
  queue.reset();
  EXPECT_EQ(recorder.terminationCount(), 0u);
  EXPECT_EQ(::kill(child, 0), -1) << "ended and reaped";
}

// The reader of a blocking pipe goes away while a write waits for room
// (a test writing a long line to a program that then ends): the write
// gives what went, or EPIPE, and leaves no SIGPIPE behind to end a process
// that keeps its default, as this test binary does.
TEST(WriteWithoutSigpipe, AReaderThatGoesAwayWhileAWriteWaitsForRoomRaisesNoSignal) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string bytes(4 << 20, 'x'); // past what a pipe holds
  ssize_t written = 0;
  int number = 0;
  std::thread writer([&] {
    written = writeWithoutSigpipe(ends[1], bytes.data(), bytes.size());
    number = errno;
  });
  // The first bytes tell that the write has begun; it then waits for
  // room, which this read makes and the writer fills again.
  char buffer[4096];
  EXPECT_GT(::read(ends[0], buffer, sizeof buffer), 0);
  ::close(ends[0]);
  writer.join();
  ::close(ends[1]);
  EXPECT_TRUE((written > 0 && static_cast<std::size_t>(written) < bytes.size()) || (written < 0 && number == EPIPE))
      << written << " " << number;
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

} // namespace
