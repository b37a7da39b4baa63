/*
 * Checks the ordering, cancellation and thread guarantees of the three executors. The
 * ManualExecutor tests step virtual time and so need no real waiting, while the SerialQueue and
 * EventLoop tests use real threads and rely on sync(), a promise or stop() to know when the work
 * is done. Tasks record what they did in locals captured by reference, so each test has to drain
 * its executor before it reads them.
 */
#include "core/EventLoop.h"
#include "core/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vesk::core::EventLoop;
using vesk::core::ManualExecutor;
using vesk::core::SerialQueue;

// Posts the timers out of order on purpose: "c" and "d" share the 300 ms instant and must keep
// their posting order, while "a" and "b" must overtake both.
TEST(ManualExecutor, DueTasksRunInOrderOfDueTimeThenPosting) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  executor.postAfter(300ms, [&] { ran.push_back("c"); });
  executor.postAfter(100ms, [&] { ran.push_back("a"); });
  executor.postAfter(300ms, [&] { ran.push_back("d"); });
  executor.postAfter(200ms, [&] {
    ran.push_back("b");
    // A task posted by a timer runs before later timers.
    executor.post([&] { ran.push_back("b+"); });
  });
  executor.post([&] { ran.push_back("now"); });

  executor.advance(250ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b", "b+"}));
  // 250 ms plus 50 ms reaches 300 ms exactly, which shows that a timer due at the target itself
  // still runs.
  executor.advance(50ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b", "b+", "c", "d"}));
}

// The single 10 s step passes the due instant, yet the task must read 1.5 s, not the end of the
// step.
TEST(ManualExecutor, ATimerSeesTheClockAtItsDueInstant) {
  ManualExecutor executor;
  auto start = executor.now();
  std::chrono::nanoseconds seen{};
  executor.postAfter(1500ms, [&] { seen = executor.now() - start; });
  executor.advance(10s);
  EXPECT_EQ(seen, 1500ms);
  EXPECT_EQ(executor.now() - start, 10s);
}

TEST(ManualExecutor, CancelledTimerNeverRuns) {
  ManualExecutor executor;
  bool ran = false;
  auto handle = executor.postAfter(1s, [&] { ran = true; });
  EXPECT_EQ(executor.pendingTimers(), 1u);
  handle.cancel();
  EXPECT_EQ(executor.pendingTimers(), 0u);
  executor.advance(2s);
  EXPECT_FALSE(ran);
}

// The ticks fall at 500, 1000, 1500 and 2000 ms, hence four. Each new delay counts from the due
// instant of the tick before; the fifth, at 2500 ms, stays pending.
TEST(ManualExecutor, ATimerRescheduledFromItsOwnTaskRunsAgainWithinTheSameAdvance) {
  ManualExecutor executor;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    executor.postAfter(500ms, tick);
  };
  executor.postAfter(500ms, tick);
  executor.advance(2s);
  EXPECT_EQ(ticks, 4);
}

TEST(ManualExecutor, APostFromAnotherThreadRunsOnTheDrivingThread) {
  ManualExecutor executor;
  std::thread::id ranOn;
  bool wasCurrent = false;
  std::thread other([&] {
    EXPECT_FALSE(executor.isCurrent());
    executor.post([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = executor.isCurrent();
    });
  });
  // Joining first guarantees that the post is in the queue, so the count of one below is exact.
  other.join();
  EXPECT_EQ(executor.runUntilIdle(), 1u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndSyncWaitsForThem) {
  SerialQueue queue("com.tarnel.vesknimbo.helper.test");
  std::vector<int> order;
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 100; ++i)
    queue.post([&, i] {
      order.push_back(i);
      if (!queue.isCurrent())
        onQueue = false;
    });
  // Besides waiting, this makes the worker's writes to the unlocked vector visible to this thread.
  queue.sync();
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// A task that posts, then has another thread post while it still runs.
// The other thread's post comes after the task's own, so its work runs
// after: a task's own posts are not held back until it returns.
vesk::core::Work postsThenAnotherThreadPosts(vesk::core::Executor &executor, std::vector<std::string> &ran) {
  // The join inside the task forces the order: the other thread's post is complete before the task
  // returns.
  return [&executor, &ran] {
    executor.post([&ran] { ran.push_back("the task's own"); });
    std::thread([&executor, &ran] { executor.post([&ran] { ran.push_back("the other thread's"); }); }).join();
  };
}

TEST(SerialQueue, RunsWorkInTheOrderOfPostingWhicheverThreadPosted) {
  SerialQueue queue("com.tarnel.vesknimbo.helper.test");
  std::vector<std::string> ran;
  std::promise<void> posted;
  queue.post([&, task = postsThenAnotherThreadPosts(queue, ran)] {
    task();
    posted.set_value();
  });
  // Without this wait, sync() could place its marker ahead of the two inner posts and return
  // before they ran.
  posted.get_future().wait();
  queue.sync();
  EXPECT_EQ(ran, (std::vector<std::string>{"the task's own", "the other thread's"}));
}

TEST(EventLoop, RunsWorkInTheOrderOfPostingWhicheverThreadPosted) {
  EventLoop loop;
  std::vector<std::string> ran;
  loop.post([&, task = postsThenAnotherThreadPosts(loop, ran)] {
    task();
    // Posted last, so both recorded tasks run before the loop stops.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"the task's own", "the other thread's"}));
}

TEST(EventLoop, HopsWorkFromASerialQueueBackToTheMainThreadAndStops) {
  EventLoop loop;
  // Declared after the loop, so it is destroyed first and its thread is joined while the loop
  // still exists.
  SerialQueue queue("com.tarnel.vesknimbo.helper.test");
  bool backOnMain = false;
  queue.post([&] {
    loop.post([&] {
      backOnMain = loop.isCurrent();
      loop.stop();
    });
  });
  loop.run();
  EXPECT_TRUE(backOnMain);
}

TEST(EventLoop, CancelledTimerDoesNotFire) {
  EventLoop loop;
  bool fired = false;
  auto handle = loop.postAfter(1ms, [&] { fired = true; });
  handle.cancel();
  // Comes due after the cancelled timer, so the loop is still running at the moment that one would
  // have fired.
  loop.postAfter(5ms, [&] { loop.stop(); });
  loop.run();
  EXPECT_FALSE(fired);
}
