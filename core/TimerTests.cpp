/*
 * Checks the timer's promises on a manual executor, whose virtual time moves only through
 * advance(), so no test sleeps. Tasks record their runs in locals captured by reference, and each
 * test compares the record with what should have fallen due. The cases cover replacing,
 * cancelling, repeating, moving, and a tick that changes or destroys its own timer.
 */
#include "core/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vesk::core::ManualExecutor;
using vesk::core::Timer;

namespace {

TEST(Timer, ReArmingReplacesTheArmedTaskAndDestroyingCancelsIt) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  {
    Timer timer(executor);
    timer.arm(1s, [&] { ran.push_back("first"); });
    executor.advance(500ms);
    timer.arm(1s, [&] { ran.push_back("second"); });
    executor.advance(700ms); // the first would have fired here
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(timer.isArmed());
    // The second task was armed at 500 ms and falls due at 1500 ms, which is 500 + 700 + 300.
    executor.advance(300ms);
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    EXPECT_FALSE(timer.isArmed());

    // Left armed on purpose when the scope ends, so that the destructor has something to cancel.
    timer.arm(1s, [&] { ran.push_back("dropped"); });
  }
  // The entry must be gone from the executor itself, not just do nothing when its time comes.
  EXPECT_EQ(executor.pendingTimers(), 0u);
  executor.advance(5s);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST(Timer, CancelStopsTheArmedTaskAndTheTimerCanBeArmedAgain) {
  ManualExecutor executor;
  int fired = 0;
  Timer timer(executor);
  timer.cancel(); // nothing armed: harmless
  timer.arm(1s, [&] { ++fired; });
  timer.cancel();
  EXPECT_FALSE(timer.isArmed());
  executor.advance(2s);
  EXPECT_EQ(fired, 0);
  timer.arm(1s, [&] { ++fired; });
  executor.advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST(Timer, ARepeatingTimerTicksOnVirtualTimeUntilATickCancelsIt) {
  ManualExecutor executor;
  auto start = executor.now();
  std::vector<std::chrono::milliseconds> ticks;
  Timer timer(executor);
  timer.armRepeating(500ms, [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(executor.now() - start));
    if (ticks.size() == 3)
      timer.cancel();
  });
  // Ticks fall due at 500 and 1000 ms; the next, at 1500 ms, lies beyond this advance and keeps
  // the timer armed.
  executor.advance(1200ms);
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  EXPECT_TRUE(timer.isArmed());
  // Time enough for many more ticks, so a list that ends at 1500 ms shows that the cancel inside
  // the third tick held.
  executor.advance(10s);
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1500ms}));
  EXPECT_FALSE(timer.isArmed());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(Timer, ATickMayReArmOrDestroyItsOwnTimer) {
  ManualExecutor executor;
  std::vector<std::string> ran;

  // Re-armed from a repeating tick: the repetition stops, the new task runs.
  Timer timer(executor);
  // The tick at 1 s moves the generation on by arming "after" for 4 s, so the repetition finds
  // itself replaced and doesn't arm again.
  timer.armRepeating(1s, [&] {
    ran.push_back("tick");
    timer.arm(3s, [&] { ran.push_back("after"); });
  });
  executor.advance(10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"tick", "after"}));

  // Destroyed from its own tick, the owner with it (ASan checks the rest).
  struct Owner {
    explicit Owner(ManualExecutor &e) : timer(e) {}
    Timer timer;
    std::string name = "owner";
  };
  std::optional<Owner> owner(std::in_place, executor);
  int ticks = 0;
  owner->timer.armRepeating(1s, [&] {
    ++ticks;
    // Destroys the Timer while its task is running; the running call holds its own references to
    // the state and the task.
    owner.reset();
  });
  executor.advance(5s);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(Timer, AMovedTimerKeepsItsTaskAndTheTargetsOwnIsCancelled) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  Timer source(executor);
  Timer target(executor);
  source.arm(1s, [&] { ran.push_back("source"); });
  target.arm(1s, [&] { ran.push_back("target"); });
  // Cancels the target's own task before taking over the source's state, so only "source" runs at
  // 1 s.
  target = std::move(source);
  EXPECT_TRUE(target.isArmed());
  executor.advance(1s);
  EXPECT_EQ(ran, std::vector<std::string>{"source"});

  // Takes the state and leaves `target` with none; arming `target` below makes a fresh one on the
  // executor it still remembers.
  Timer moved(std::move(target));
  moved.arm(1s, [&] { ran.push_back("moved"); });
  target.arm(1s, [&] { ran.push_back("reused"); }); // a moved-from timer can be armed again
  executor.advance(1s);
  // The last two fall due at the same instant and are expected in the order they were armed.
  EXPECT_EQ(ran, (std::vector<std::string>{"source", "moved", "reused"}));
}

} // namespace
