/*
 * Drives coroutine tasks by hand and checks which executor they run on, how they end and when
 * their frames go. A ManualExecutor does its work on the test's own thread inside runUntilIdle()
 * or advance(), while a SerialQueue runs its tasks on another thread. startRecording() starts a
 * task and keeps its ending in a shared Outcome, and driveUntilDone() pumps both sides in turn
 * until that ending arrives. Several tasks hold references to the test's executor, queue or trace,
 * so those locals must outlive the task. The count of unfinished started tasks spans tests, so one
 * left suspended would upset a later test.
 */
#include "core/Task.h"
#include "core/EventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vesk::core::Task;
using vesk::core::Executor;
using vesk::core::ManualExecutor;
using vesk::core::SerialQueue;
using vesk::core::TaskFailure;
using vesk::core::TaskResult;
namespace core = vesk::core;

namespace {

// Where a completion was called, and with what.
template <class T>
struct Outcome {
  // Empty until the completion runs. The outer optional says whether the task ended and the inner
  // TaskResult how it ended, so `**outcome->result` is the value once both levels hold.
  std::optional<TaskResult<T>> result;
  bool onStartingExecutor = false;
};

// The completion shares ownership of the outcome, so it may run after the caller has let go of the
// returned pointer, as one test does. The executor is held by reference and must still exist when
// the completion runs.
template <class T>
std::shared_ptr<Outcome<T>> startRecording(ManualExecutor &executor, Task<T> task,
                                           std::stop_token stop = {}) {
  auto outcome = std::make_shared<Outcome<T>>();
  core::start(
      executor, std::move(task),
      [outcome, &executor](TaskResult<T> result) {
        // Sampled inside the completion, because isCurrent() tells about the caller's position
        // only at the moment it is asked.
        outcome->onStartingExecutor = executor.isCurrent();
        outcome->result.emplace(std::move(result));
      },
      std::move(stop));
  return outcome;
}

// State that only the queue's thread touches.
struct QueueState {
  // A plain int without a lock: readOnQueue() touches it only after its hop to the queue.
  int reads = 0;
};

Task<int> readOnQueue(SerialQueue &queue, QueueState &state, std::vector<std::string> &trace) {
  co_await core::resumeOn(queue);
  // The trace needs no lock although two threads append to it. The awaiter is suspended while this
  // child runs, so the appends take turns.
  trace.push_back(queue.isCurrent() ? "read on queue" : "read off queue");
  co_return ++state.reads;
  // Ends on the queue: the awaiter is handed back to its own executor.
}

Task<std::string> readTwiceFromMain(ManualExecutor &main, SerialQueue &queue, QueueState &state,
                                         std::vector<std::string> &trace) {
  TaskResult<int> first = co_await readOnQueue(queue, state, trace);
  trace.push_back(main.isCurrent() ? "first back on main" : "first elsewhere");
  // These two hops move the task itself, not a child, so the way back to main has to be written
  // out as well.
  co_await core::resumeOn(queue);
  trace.push_back(queue.isCurrent() ? "hopped to queue" : "hop missed");
  co_await core::resumeOn(main);
  trace.push_back(main.isCurrent() ? "hopped back" : "hop back missed");
  TaskResult<int> second = co_await readOnQueue(queue, state, trace);
  // A failed read turns into -1 and shows in the text, as in "-1,2", so the comparison in the test
  // fails with a readable value.
  co_return std::to_string(first.value_or(-1)) + "," + std::to_string(second.value_or(-1));
}

// Runs both sides until the outcome arrives. The queue's sync() returns once
// its tasks ran, so what they posted back is already in the main executor.
template <class T>
void driveUntilDone(ManualExecutor &main, SerialQueue &queue, const Outcome<T> &outcome) {
  // The bound of 100 rounds turns a lost resumption into a failed assertion in the caller instead
  // of an endless loop.
  for (int round = 0; round < 100 && !outcome.result; ++round) {
    // Main goes first because a newly started task is still waiting there. What it posts to the
    // queue is then run by sync(), and what comes back is picked up in the next round.
    main.runUntilIdle();
    queue.sync();
  }
  main.runUntilIdle();
}

TEST(Task, AChainOfAwaitsAcrossASerialQueueEndsOnTheMainExecutor) {
  ManualExecutor main;
  // Declared after main and therefore destroyed before it, so main still exists while the queue
  // winds down.
  SerialQueue queue("vesk.core.test.tasks");
  QueueState state;
  std::vector<std::string> trace;
  auto outcome = startRecording(main, readTwiceFromMain(main, queue, state, trace));
  EXPECT_TRUE(trace.empty()); // started from callback code, the task waits for its executor

  // The task crosses over three times: the first read, its own hop, the second read. Each crossing
  // takes one round, and the result arrives when main runs in the fourth.
  driveUntilDone(main, queue, *outcome);
  ASSERT_TRUE(outcome->result);
  ASSERT_TRUE(*outcome->result);
  EXPECT_EQ(**outcome->result, "1,2");
  EXPECT_TRUE(outcome->onStartingExecutor);
  EXPECT_EQ(trace, (std::vector<std::string>{"read on queue", "first back on main", "hopped to queue",
                                             "hopped back", "read on queue"}));
}

Task<void> endOnQueue(SerialQueue &queue) { co_await core::resumeOn(queue); }

// The task's last step is on the queue's thread. If the completion ran right there,
// onStartingExecutor would be false and the outcome would be written from a thread the test does
// not expect.
TEST(Task, TheCompletionRunsOnTheStartingExecutorWhenTheTaskEndsElsewhere) {
  ManualExecutor main;
  SerialQueue queue("vesk.core.test.tasks");
  auto outcome = startRecording(main, endOnQueue(queue));
  driveUntilDone(main, queue, *outcome);
  ASSERT_TRUE(outcome->result);
  EXPECT_TRUE(*outcome->result);
  EXPECT_TRUE(outcome->onStartingExecutor);
}

Task<core::Nanoseconds> waitTwice(ManualExecutor &executor, std::vector<core::Nanoseconds> &marks) {
  auto start = executor.now();
  co_await core::delay(1500ms);
  marks.push_back(executor.now() - start);
  // A delay of zero must not move the virtual clock, which is why the second mark equals the
  // first: 1500ms and 1500ms.
  co_await core::delay(0ms);
  marks.push_back(executor.now() - start);
  co_return executor.now() - start;
}

TEST(Task, ADelayFollowsTheExecutorsVirtualClock) {
  ManualExecutor executor;
  std::vector<core::Nanoseconds> marks;
  auto outcome = startRecording(executor, waitTwice(executor, marks));
  // The task first runs inside this call, and its start time must be read before the clock moves.
  // Started at 0 it is due at 1500, so 1499 leaves it waiting and 1 more ends it. Started at 1499
  // it would not be due until 2999.
  executor.advance(1499ms);
  EXPECT_TRUE(marks.empty());
  EXPECT_FALSE(outcome->result);
  executor.advance(1ms);
  ASSERT_TRUE(outcome->result);
  EXPECT_EQ(marks, (std::vector<core::Nanoseconds>{1500ms, 1500ms}));
  EXPECT_EQ(**outcome->result, 1500ms);
}

// Counts live frames: each suspending task holds one.
struct FrameProbe {
  // As a local of a coroutine the probe is destroyed with the frame, even if the body never gets
  // past its suspension. That makes the count show frames freed by a cancellation.
  explicit FrameProbe(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
  // A copy would lower the count on destruction without having raised it.
  FrameProbe(const FrameProbe &) = delete;
  FrameProbe &operator=(const FrameProbe &) = delete;
  ~FrameProbe() { --*count_; }

private:
  std::shared_ptr<int> count_;
};

// Each kind of wait leaves something different that could still fire after a cancellation: a
// timer, a resumption posted to the queue, or a function held by someone else.
enum class SuspendAt { delay, hop, callback };

// Suspends once at `where`; `reached` lets the test act while it waits there.
Task<std::string> suspendOnce(SuspendAt where, SerialQueue &queue, std::shared_ptr<int> frames,
                                   std::shared_ptr<bool> resumed,
                                   std::shared_ptr<std::function<void(std::string)>> keptCallback) {
  FrameProbe probe(std::move(frames));
  switch (where) {
  case SuspendAt::delay:
    co_await core::delay(10s);
    break;
  case SuspendAt::hop:
    co_await core::resumeOn(queue);
    break;
  // The callback goes into storage the test shares, so the task waits until the test calls it.
  // keptCallback must point to something here; the one test that passes it empty uses the hop
  // case.
  case SuspendAt::callback: {
    // Named before the co_await: GCC 12 destroys a temporary made inside a
    // co_await expression twice.
    core::AwaitCallback<std::string>::Begin keep =
        [keptCallback](std::function<void(std::string)> callback) { *keptCallback = std::move(callback); };
    std::string answer = co_await core::awaitCallback<std::string>(std::move(keep));
    (void)answer;
    break;
  }
  }
  *resumed = true;
  co_return "resumed";
}

Task<std::string> awaitSuspendOnce(SuspendAt where, SerialQueue &queue, std::shared_ptr<int> frames,
                                        std::shared_ptr<bool> resumed,
                                        std::shared_ptr<std::function<void(std::string)>> keptCallback,
                                        std::shared_ptr<std::optional<TaskFailure>> innerFailure) {
  FrameProbe probe(frames);
  // A cancelled child still hands its awaiter a result, so this body goes on far enough to note
  // the kind of failure before its own delay is cancelled too.
  TaskResult<std::string> inner = co_await suspendOnce(where, queue, frames, resumed, keptCallback);
  if (!inner)
    *innerFailure = inner.error().kind;
  // The stop also cancels the awaiter's own next suspension.
  co_await core::delay(1s);
  co_return "went on";
}

TEST(Task, CancellingASuspendedTaskEndsItWithCancelledAndReleasesItsFrames) {
  struct Case {
    const char *name;
    SuspendAt where;
  };
  for (const Case &c : {Case{"delay", SuspendAt::delay}, Case{"hop", SuspendAt::hop},
                        Case{"callback", SuspendAt::callback}}) {
    SCOPED_TRACE(c.name);
    ManualExecutor main;
    SerialQueue queue("vesk.core.test.tasks");
    // Holds the queue so that a hop waits there until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // While this blocker waits, nothing posted later can run, so in the hop case the task stays
    // suspended between the two executors.
    queue.post([released] { released.wait(); });

    auto frames = std::make_shared<int>(0);
    auto resumed = std::make_shared<bool>(false);
    auto keptCallback = std::make_shared<std::function<void(std::string)>>();
    auto innerFailure = std::make_shared<std::optional<TaskFailure>>();
    std::stop_source stop;
    // The count is compared with its value from before the start, so the check needs no particular
    // starting number.
    const auto unfinishedBefore = core::startedTasksUnfinished();
    auto outcome = startRecording(
        main, awaitSuspendOnce(c.where, queue, frames, resumed, keptCallback, innerFailure), stop.get_token());
    main.runUntilIdle();
    // One probe belongs to the awaiter and one to the child it waits for.
    EXPECT_EQ(*frames, 2);
    EXPECT_FALSE(outcome->result);
    EXPECT_EQ(core::startedTasksUnfinished(), unfinishedBefore + 1) << "suspended, it is counted";

    // Requested from another thread, as a closing window or a peer would.
    std::thread([&stop] { stop.request_stop(); }).join();
    // The stop has been requested by now, since the thread is joined. The queue is still held, so
    // in the hop case the cancellation has to reach main without the queue's help.
    main.runUntilIdle();

    ASSERT_TRUE(outcome->result);
    ASSERT_FALSE(*outcome->result);
    EXPECT_EQ(outcome->result->error().kind, TaskFailure::cancelled);
    EXPECT_EQ(*innerFailure, TaskFailure::cancelled);
    EXPECT_EQ(*frames, 0);
    // The timers are gone, not merely ignored: neither the child's 10 s delay nor the awaiter's 1
    // s delay may leave one behind.
    EXPECT_EQ(main.pendingTimers(), 0u);
    EXPECT_EQ(core::startedTasksUnfinished(), unfinishedBefore) << "ended, it is not";

    // A resumption or an answer arriving after the cancellation is dropped.
    release.set_value();
    // The blocker must be released first, or sync() would wait behind it for ever. When it
    // returns, a stale hop has had its turn.
    queue.sync();
    if (*keptCallback)
      (*keptCallback)("late");
    // 20 s lies beyond both delays, so a forgotten timer would fire here and set `resumed`.
    main.advance(20s);
    EXPECT_FALSE(*resumed);
  }
}

// A quitting program waits for what its stop cancelled: it is told once,
// as the last started task ends (cancelled or not), and at once when none
// is left; an owner that has gone is told nothing.
TEST(Task, WaitingForTheStartedTasksToEndIsToldAsTheLastOneEnds) {
  ManualExecutor main;
  SerialQueue queue("vesk.core.test.ends");
  // The checks below use absolute counts, 2 and then 0, so the test stops at once if it does not
  // start from zero.
  ASSERT_EQ(core::startedTasksUnfinished(), 0) << "a task of an earlier test is still unfinished";
  auto frames = std::make_shared<int>(0);
  auto resumed = std::make_shared<bool>(false);
  auto kept = std::make_shared<std::function<void(std::string)>>();
  std::stop_source stop;
  auto delayed = startRecording(main, suspendOnce(SuspendAt::delay, queue, frames, resumed, kept));
  auto cancelled = startRecording(main, suspendOnce(SuspendAt::callback, queue, frames, resumed, kept),
                                  stop.get_token());
  main.runUntilIdle();
  ASSERT_EQ(core::startedTasksUnfinished(), 2);

  // A plain int is enough, as the callbacks come through the poster to main, which the test's own
  // thread runs.
  int told = 0;
  auto answers = std::make_shared<core::AnswerPoster>(&main);
  core::whenStartedTasksEnd(answers, [&told] { ++told; });
  // Ends the first task by its timer. It was started without a stop token, so the later stop
  // concerns only the second.
  main.advance(10s);
  ASSERT_TRUE(delayed->result);
  EXPECT_EQ(told, 0) << "one task is still suspended";
  // The last one is cancelled from another thread, as a stop is.
  std::thread([&stop] { stop.request_stop(); }).join();
  main.runUntilIdle();
  ASSERT_TRUE(cancelled->result);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(*frames, 0);

  // None left: told at once, through the poster.
  core::whenStartedTasksEnd(answers, [&told] { ++told; });
  main.runUntilIdle();
  EXPECT_EQ(told, 2);
  // Its owner gone (the poster closed), a waiter is told nothing.
  (void)startRecording(main, suspendOnce(SuspendAt::delay, queue, frames, resumed, kept));
  main.runUntilIdle();
  core::whenStartedTasksEnd(answers, [&told] { ++told; });
  // Closed after the waiter was registered and before the last task ends, so the notice becomes
  // due with nobody to receive it and `told` stays at 2.
  answers->close();
  main.advance(10s);
  EXPECT_EQ(core::startedTasksUnfinished(), 0);
  EXPECT_EQ(told, 2);
}

TEST(Task, AStopRequestedBeforeTheFirstSuspensionCancelsIt) {
  ManualExecutor main;
  SerialQueue queue("vesk.core.test.tasks");
  auto frames = std::make_shared<int>(0);
  auto resumed = std::make_shared<bool>(false);
  std::stop_source stop;
  stop.request_stop();
  auto outcome =
      startRecording(main, suspendOnce(SuspendAt::hop, queue, frames, resumed, {}), stop.get_token());
  // Running main alone must be enough: the queue is not synced, so the ending cannot depend on a
  // completed hop.
  main.runUntilIdle();
  ASSERT_TRUE(outcome->result);
  ASSERT_FALSE(*outcome->result);
  EXPECT_EQ(outcome->result->error().kind, TaskFailure::cancelled);
  EXPECT_EQ(*frames, 0);
}

Task<int> throwsAfterADelay() {
  // Waiting first makes the exception leave a body that the executor resumed, long after start()
  // returned.
  co_await core::delay(1s);
  throw std::runtime_error("the disk is full");
}

Task<std::string> catchesItsChildsFailure() {
  TaskResult<int> child = co_await throwsAfterADelay();
  co_return child ? "no error" : child.error().message();
}

TEST(Task, AnExceptionInsideATaskBecomesAnErrorValueForItsAwaiter) {
  ManualExecutor executor;
  auto direct = startRecording(executor, throwsAfterADelay());
  auto nested = startRecording(executor, catchesItsChildsFailure());
  // Both tasks wait for the same second, so one step ends them both. The direct one shows the bare
  // text of the exception in `detail`; the nested one shows the full sentence from message().
  executor.advance(1s);
  ASSERT_TRUE(direct->result);
  ASSERT_FALSE(*direct->result);
  EXPECT_EQ(direct->result->error().kind, TaskFailure::failed);
  EXPECT_EQ(direct->result->error().detail, "the disk is full");
  ASSERT_TRUE(nested->result);
  EXPECT_EQ(**nested->result, "The task ended with an exception: the disk is full");
}

// A callback-style operation that answers from its own queue, as the
// automation primitives do.
void countWordsOnQueue(SerialQueue &queue, std::string text, std::function<void(int)> done) {
  queue.post([text = std::move(text), done = std::move(done)] {
    // Runs on the queue's thread. Words are counted as spaces plus one, so "one two three" has 2
    // spaces and gives 3.
    done(static_cast<int>(std::count(text.begin(), text.end(), ' ') + 1));
  });
}

Task<std::string> countThenReport(ManualExecutor &main, SerialQueue &queue) {
  core::AwaitCallback<int>::Begin count = [&queue](std::function<void(int)> done) {
    countWordsOnQueue(queue, "one two three", std::move(done));
  };
  int words = co_await core::awaitCallback<int>(std::move(count));
  co_return std::to_string(words) + (main.isCurrent() ? " on main" : " elsewhere");
}

Task<int> awaitsADroppedCallback() {
  // The function passed in is destroyed when this lambda returns. With no copy left nobody can
  // answer, and the task has to end as abandoned instead of waiting for ever.
  core::AwaitCallback<int>::Begin drop = [](std::function<void(int)> dropped) { (void)dropped; };
  int value = co_await core::awaitCallback<int>(std::move(drop));
  co_return value;
}

TEST(Task, ACallbackOperationResumesTheTaskOnItsExecutorOrEndsItAsAbandoned) {
  ManualExecutor main;
  SerialQueue queue("vesk.core.test.tasks");
  auto counted = startRecording(main, countThenReport(main, queue));
  driveUntilDone(main, queue, *counted);
  ASSERT_TRUE(counted->result);
  EXPECT_EQ(**counted->result, "3 on main");

  auto dropped = startRecording(main, awaitsADroppedCallback());
  main.runUntilIdle();
  ASSERT_TRUE(dropped->result);
  ASSERT_FALSE(*dropped->result);
  EXPECT_EQ(dropped->result->error().kind, TaskFailure::abandoned);
}

Task<int> one(std::shared_ptr<int> runs) {
  ++*runs;
  co_return 1;
}

Task<long> sumOfMany(int count, std::shared_ptr<int> runs) {
  long sum = 0;
  for (int i = 0; i < count; ++i)
    sum += (co_await one(runs)).value_or(0);
  co_return sum;
}

TEST(Task, TasksAreLazyAndManyQuickAwaitsDoNotGrowTheStack) {
  ManualExecutor executor;
  auto runs = std::make_shared<int>(0);
  {
    // Created and dropped without being started or awaited. Counting is the first thing the body
    // does, so any run at all would show in `runs`.
    Task<int> never = one(runs);
  }
  EXPECT_EQ(*runs, 0);

  // Each child ends at once and hands control straight back: without
  // symmetric transfer this would nest 200,000 resumptions deep.
  auto outcome = startRecording(executor, sumOfMany(200'000, runs));
  EXPECT_EQ(*runs, 0);
  executor.runUntilIdle();
  ASSERT_TRUE(outcome->result);
  // A child that failed would add 0 instead of 1, so the sum also proves that each of the 200,000
  // awaits gave its value.
  EXPECT_EQ(**outcome->result, 200'000);
}

Task<std::string> readsItsContext(Executor &expected, std::shared_ptr<bool> sawStop) {
  std::stop_token token = co_await core::currentStopToken();
  Executor &here = co_await core::currentExecutor();
  *sawStop = token.stop_possible();
  // Compares addresses, because the task must see the very executor it was started on.
  co_return &here == &expected ? "here" : "elsewhere";
}

TEST(Task, ATaskSeesItsExecutorAndStopTokenToPassOn) {
  ManualExecutor executor;
  auto sawStop = std::make_shared<bool>(false);
  std::stop_source stop;
  auto outcome = startRecording(executor, readsItsContext(executor, sawStop), stop.get_token());
  executor.runUntilIdle();
  EXPECT_EQ(**outcome->result, "here");
  EXPECT_TRUE(*sawStop);
}

Task<int> holds(std::shared_ptr<int> value) {
  co_await core::delay(1s);
  co_return *value;
}

TEST(Task, ATaskWhoseStartIsDroppedByItsExecutorIsFreed) {
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  {
    ManualExecutor doomed;
    // The pointer is moved into the coroutine's frame, which becomes its only owner. `watch` can
    // therefore expire only if the frame itself is destroyed along with the executor that had not
    // yet run it.
    core::start(doomed, holds(std::move(value)), [](TaskResult<int>) {});
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

} // namespace
