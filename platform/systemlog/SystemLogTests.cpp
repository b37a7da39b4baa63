#include "core/EventLoop.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "platform/systemlog/QueuedSystemLog.h"
#include "platform/systemlog/SyslogSystemLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support/DatagramReceiver.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;
using vesk::platform::SystemLogLevel;

namespace {

// "Mmm dd hh:mm:ss", the day padded with a space.
bool isBsdTimestamp(std::string_view text) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  return text.size() == 15 &&
         std::find(std::begin(months), std::end(months), text.substr(0, 3)) != std::end(months) &&
         text[3] == ' ' && (text[4] == ' ' || (text[4] >= '1' && text[4] <= '3')) && digit(5) &&
         text[6] == ' ' && digit(7) && digit(8) && text[9] == ':' && digit(10) && digit(11) &&
         text[12] == ':' && digit(13) && digit(14);
}

TEST(SyslogSystemLog, SendsOneBsdSyslogDatagramPerLineWithTheUserFacilityAndTheLevelsSeverity) {
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::DatagramReceiver receiver(folder / "log");
  ASSERT_TRUE(receiver.isBound());
  platform::SyslogSystemLog log(folder / "log");

  struct Case {
    SystemLogLevel level;
    int priority; // facility user (1) * 8 + severity
  };
  const Case cases[] = {{SystemLogLevel::debug, 15},
                        {SystemLogLevel::info, 14},
                        {SystemLogLevel::defaultLevel, 13},
                        {SystemLogLevel::error, 11},
                        {SystemLogLevel::fault, 10}};
  const std::string message = "event=resultSent trace=none outcome=none code=none";
  const std::string tag = "com.tarnel.vesknimbo.helper/codex";
  for (const auto &c : cases) {
    log.write(tag, c.level, message);
    auto datagram = receiver.next();
    ASSERT_TRUE(datagram);
    std::string priority = "<" + std::to_string(c.priority) + ">";
    ASSERT_TRUE(datagram->starts_with(priority)) << *datagram;
    std::string_view rest = std::string_view(*datagram).substr(priority.size());
    ASSERT_GT(rest.size(), 16u);
    EXPECT_TRUE(isBsdTimestamp(rest.substr(0, 15))) << *datagram;
    EXPECT_EQ(rest.substr(15), " " + tag + "[" + std::to_string(::getpid()) + "]: " + message);
  }
  EXPECT_FALSE(receiver.next()); // one datagram per line
}

TEST(SyslogSystemLog, DropsLinesWithoutWaitingWhenTheLogIsMissingOrFull) {
  vesk::testing::TemporaryDirectory folder;
  platform::SyslogSystemLog absent(folder / "no-daemon");
  absent.write("tag", SystemLogLevel::error, "lost");

  // Nobody reads this socket: once its queue is full, each further write
  // must return at once instead of waiting for room.
  vesk::testing::DatagramReceiver stuck(folder / "log");
  ASSERT_TRUE(stuck.isBound());
  platform::SyslogSystemLog log(folder / "log");
  for (int i = 0; i < 20'000; ++i)
    log.write("tag", SystemLogLevel::info, std::string(200, 'x'));
  EXPECT_TRUE(stuck.next()); // the first lines arrived, the rest were dropped
}

// The message of a datagram "<pri>Mmm dd hh:mm:ss tag[pid]: message".
std::string messageOf(const std::string &datagram) {
  return datagram.substr(datagram.find("]: ") + 3);
}

TEST(QueuedSystemLog, TheCallerOnlyHandsLinesOverAndTheQueueSendsABurstInOrder) {
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::DatagramReceiver receiver(folder / "log");
  ASSERT_TRUE(receiver.isBound());
  vesk::core::ManualExecutor queue;
  platform::QueuedSystemLog log(std::make_shared<platform::SyslogSystemLog>(folder / "log"), queue);
  for (int i = 0; i < 5; ++i)
    log.write("tag", SystemLogLevel::info, "line " + std::to_string(i));
  EXPECT_FALSE(receiver.next()); // nothing sent by the caller
  EXPECT_EQ(queue.runUntilIdle(), 1u); // one task for the burst
  for (int i = 0; i < 5; ++i) {
    auto datagram = receiver.next();
    ASSERT_TRUE(datagram);
    EXPECT_TRUE(datagram->starts_with("<14>")) << *datagram;
    EXPECT_EQ(messageOf(*datagram), "line " + std::to_string(i));
  }
  EXPECT_FALSE(receiver.next());
  EXPECT_EQ(log.droppedLines(), 0u);
}

TEST(QueuedSystemLog, PastItsBoundLinesAreDroppedAtOnceAndALineOfItsOwnSaysHowManyWithoutALaterLine) {
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::DatagramReceiver receiver(folder / "log");
  ASSERT_TRUE(receiver.isBound());
  vesk::core::ManualExecutor queue;
  platform::QueuedSystemLog log(std::make_shared<platform::SyslogSystemLog>(folder / "log"), queue,
                                4);
  auto messages = [&receiver] {
    std::vector<std::string> all;
    while (auto datagram = receiver.next()) {
      if (messageOf(*datagram).starts_with("dropped=")) {
        EXPECT_TRUE(datagram->starts_with("<11>")) << *datagram;
      }
      all.push_back(messageOf(*datagram) + (datagram->find(" area[") != std::string::npos ? " (area)" : ""));
    }
    return all;
  };
  // The queue does not run: the first four wait, the other six are dropped
  // without the caller waiting for room.
  for (int i = 0; i < 10; ++i)
    log.write(i < 8 ? "tag" : "area", SystemLogLevel::error, "line " + std::to_string(i));
  EXPECT_EQ(log.droppedLines(), 6u);
  // No line comes after them, as at the end of a run: once the queue has
  // written what waited, the count follows in a line of its own, under the
  // tag of the last line dropped; the lines themselves stay as written.
  queue.runUntilIdle();
  EXPECT_EQ(messages(), (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "dropped=6 (area)"}));

  // Lines after it carry no count, and a later drop is counted anew.
  for (int i = 0; i < 6; ++i)
    log.write("tag", SystemLogLevel::info, "again " + std::to_string(i));
  queue.runUntilIdle();
  EXPECT_EQ(messages(), (std::vector<std::string>{"again 0", "again 1", "again 2", "again 3", "dropped=2"}));
  EXPECT_EQ(log.droppedLines(), 8u);
}

TEST(QueuedSystemLog, LinesFromTheirExecutorWakeTheQueueFromATaskThereAndAHandOverNeedsNone) {
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::DatagramReceiver receiver(folder / "log");
  ASSERT_TRUE(receiver.isBound());
  vesk::core::ManualExecutor main;
  vesk::core::ManualExecutor queue;
  platform::QueuedSystemLog log(std::make_shared<platform::SyslogSystemLog>(folder / "log"), queue,
                                platform::QueuedSystemLog::defaultBound, &main);
  log.write("tag", SystemLogLevel::info, "one");
  log.write("tag", SystemLogLevel::info, "two");
  // Nothing woke the queue while the writer's work went on.
  EXPECT_EQ(queue.runUntilIdle(), 0u);
  EXPECT_EQ(main.runUntilIdle(), 1u);
  EXPECT_EQ(queue.runUntilIdle(), 1u);
  EXPECT_EQ(messageOf(receiver.next().value()), "one");
  EXPECT_EQ(messageOf(receiver.next().value()), "two");

  // A loop that stops before its task runs: the hand-over queues the lines.
  log.write("tag", SystemLogLevel::info, "last");
  log.handOver();
  EXPECT_EQ(queue.runUntilIdle(), 1u);
  EXPECT_EQ(messageOf(receiver.next().value()), "last");
  // The task still on the stopped loop finds nothing left to do.
  EXPECT_EQ(main.runUntilIdle(), 1u);
  EXPECT_EQ(queue.runUntilIdle(), 0u);
  EXPECT_FALSE(receiver.next());
}

// The lines of a log daemon whose socket holds a few datagrams at most
// could not all be read in time here: the in-memory log keeps them all.
TEST(QueuedSystemLog, LinesFromSeveralThreadsKeepEachThreadsOrderOnARealQueue) {
  constexpr int writers = 4;
  constexpr int linesEach = 200;
  auto kept = std::make_shared<platform::SimulatedSystemLog>();
  {
    vesk::core::SerialQueue queue("test.systemlog");
    platform::QueuedSystemLog log(kept, queue);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer)
      threads.emplace_back([&log, writer] {
        for (int i = 0; i < linesEach; ++i)
          log.write("tag", SystemLogLevel::info, std::to_string(writer) + " " + std::to_string(i));
      });
    for (auto &thread : threads)
      thread.join();
    queue.sync();
    EXPECT_EQ(log.droppedLines(), 0u);
  }
  auto lines = kept->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * linesEach));
  int next[writers] = {};
  for (const auto &line : lines) {
    int writer = line.message[0] - '0';
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, writers);
    EXPECT_EQ(line.message, std::to_string(writer) + " " + std::to_string(next[writer]++));
  }
}

TEST(SimulatedSystemLog, KeepsTheNewestLinesAndDropsWhileRefusing) {
  platform::SimulatedSystemLog log(2);
  log.write("a", SystemLogLevel::info, "1");
  log.setRefusing(true);
  log.write("a", SystemLogLevel::info, "refused");
  log.setRefusing(false);
  log.write("a", SystemLogLevel::error, "2");
  log.write("b", SystemLogLevel::fault, "3");
  using Line = platform::SimulatedSystemLog::Line;
  EXPECT_EQ(log.lines(), (std::vector<Line>{{"a", SystemLogLevel::error, "2"},
                                            {"b", SystemLogLevel::fault, "3"}}));
}

} // namespace
