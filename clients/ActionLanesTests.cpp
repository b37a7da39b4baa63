// The service task and the two action lanes on a manual executor: what
// runs when, what a cancellation reaches, and that every action's body
// still gets to report.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clients/ActionLanes.h"
#include "clients/ServiceTask.h"
#include "core/Executor.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using Steps = std::shared_ptr<std::vector<std::string>>;

TEST(ServiceTask, ACancelledTaskRunsOnToItsEndAndReleasesItsWaiters) {
  core::ManualExecutor main;
  auto task = std::make_shared<ServiceTask>();
  auto steps = std::make_shared<std::vector<std::string>>();
  struct Bodies {
    static core::Task<void> nap() { co_await core::delay(10s); }
    static core::Task<void> worker(std::shared_ptr<std::vector<std::string>> steps) {
      auto slept = co_await nap();
      steps->push_back(slept ? "slept" : "interrupted");
      steps->push_back("reached the end");
    }
    static core::Task<void> waiter(std::shared_ptr<ServiceTask> task, std::shared_ptr<std::vector<std::string>> steps) {
      (void)(co_await ServiceTask::wait(task));
      steps->push_back("waiter resumed");
    }
  };
  core::start(main, Bodies::worker(steps), [task](core::TaskResult<void>) { task->finish(); }, task->token());
  core::start(main, Bodies::waiter(task, steps), [](core::TaskResult<void>) {});
  main.runUntilIdle();
  EXPECT_TRUE(steps->empty());
  task->cancel();
  main.runUntilIdle();
  EXPECT_EQ(*steps, (std::vector<std::string>{"interrupted", "reached the end", "waiter resumed"}));
  EXPECT_TRUE(task->isFinished());
  EXPECT_EQ(main.pendingTimers(), 0u) << "the cancelled sleep's timer is gone";
  core::start(main, Bodies::waiter(task, steps), [](core::TaskResult<void>) {});
  main.runUntilIdle();
  EXPECT_EQ(steps->back(), "waiter resumed") << "a finished task is waited for at once";
  EXPECT_EQ(steps->size(), 4u);
}

// An action as a service writes one: its turn, then a second of work, and
// exactly one report however it ends.
core::Task<void> work() { co_await core::delay(1s); }

core::Task<void> queuedAction(std::shared_ptr<ServiceTask> predecessor, std::string name, Steps steps) {
  std::stop_token stop = co_await core::currentStopToken();
  (void)(co_await ActionQueueLane::awaitTurn(std::move(predecessor)));
  if (stop.stop_requested()) {
    steps->push_back(name + " cancelled");
    co_return;
  }
  steps->push_back(name + " began");
  (void)(co_await work());
  steps->push_back(name + (stop.stop_requested() ? " cut short" : " done"));
}

struct QueueRig {
  std::shared_ptr<ServiceTask> enqueue(const std::string &name) {
    return lane.enqueue(
        [&](std::shared_ptr<ServiceTask> predecessor) { return queuedAction(std::move(predecessor), name, steps); });
  }
  core::ManualExecutor main;
  ActionQueueLane lane{main};
  Steps steps = std::make_shared<std::vector<std::string>>();
};

TEST(ActionQueueLane, ActionsRunOneAfterAnotherInArrivalOrder) {
  QueueRig rig;
  auto first = rig.enqueue("a");
  rig.enqueue("b");
  auto last = rig.enqueue("c");
  EXPECT_EQ(rig.lane.tail(), last);
  rig.main.runUntilIdle();
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"a began"})) << "the others wait for the one before them";
  rig.main.advance(1s);
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"a began", "a done", "b began"}));
  rig.main.advance(2s);
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"a began", "a done", "b began", "b done", "c began", "c done"}));
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(last->isFinished());

  // An idle lane's next action waits for nothing.
  rig.steps->clear();
  rig.enqueue("d");
  rig.main.runUntilIdle();
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"d began"}));
  rig.main.advance(1s);
}

// A task started elsewhere and appended is waited for like a queued one.
TEST(ActionQueueLane, AnAppendedTaskIsTheNextActionsPredecessor) {
  QueueRig rig;
  auto appended = ServiceTask::launch(rig.main, queuedAction(nullptr, "selection", rig.steps));
  rig.lane.append(appended);
  rig.enqueue("after");
  rig.main.runUntilIdle();
  rig.main.advance(1s);
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"selection began", "selection done", "after began"}));
  rig.main.advance(1s);
}

TEST(ActionQueueLane, CancellingReachesTheTailOrEveryQueuedActionEachReportingOnce) {
  struct Case {
    const char *name;
    bool all;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The running action is cut short and the waiting ones report their
      // cancellation without running; each reports once (in any order).
      {"all", true, {"a began", "a cut short", "b cancelled", "c cancelled"}},
      // Only the tail is reached: the actions before it run on in order.
      {"tail", false, {"a began", "c cancelled", "a done", "b began", "b done"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QueueRig rig;
    std::vector<std::shared_ptr<ServiceTask>> tasks{rig.enqueue("a"), rig.enqueue("b"), rig.enqueue("c")};
    rig.main.runUntilIdle();
    if (c.all)
      rig.lane.cancelAll();
    else
      rig.lane.cancelTail();
    EXPECT_EQ(rig.lane.tail(), nullptr);
    rig.main.runUntilIdle();
    rig.main.advance(3s);
    if (c.all)
      std::sort(rig.steps->begin(), rig.steps->end());
    EXPECT_EQ(*rig.steps, c.expected);
    for (const auto &task : tasks)
      EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(rig.main.pendingTimers(), 0u);
  }
}

// An action cancelled before its body began still runs it to its report.
TEST(ActionQueueLane, AnActionCancelledBeforeItStartedStillReports) {
  QueueRig rig;
  auto task = rig.enqueue("a");
  rig.lane.cancelAll();
  rig.main.runUntilIdle();
  EXPECT_EQ(*rig.steps, (std::vector<std::string>{"a cancelled"}));
  EXPECT_TRUE(task->isFinished());
}

// A selection as a service writes one: a second of work, then success only
// while its generation is current.
core::Task<void> selection(const ActionSelectionLane &lane, std::uint64_t generation, Steps steps) {
  (void)(co_await work());
  steps->push_back(std::to_string(generation) + (lane.isCurrent(generation) ? " selected" : " superseded"));
}

TEST(ActionSelectionLane, ANewerSelectionCancelsTheOneBeforeAndAloneIsCurrent) {
  core::ManualExecutor main;
  ActionSelectionLane lane{main};
  auto steps = std::make_shared<std::vector<std::string>>();
  EXPECT_EQ(lane.generation(), 0u);
  auto first = lane.advance();
  auto firstTask = lane.supersede(selection(lane, first, steps));
  main.runUntilIdle();
  auto second = lane.advance();
  EXPECT_EQ(second, first + 1);
  EXPECT_FALSE(lane.isCurrent(first));
  auto secondTask = lane.supersede(selection(lane, second, steps));
  EXPECT_TRUE(firstTask->isCancelled());
  EXPECT_EQ(lane.current(), secondTask);
  main.runUntilIdle();
  EXPECT_EQ(*steps, (std::vector<std::string>{"1 superseded"})) << "the older one ends at once";
  main.advance(1s);
  EXPECT_EQ(*steps, (std::vector<std::string>{"1 superseded", "2 selected"}));

  // Cancelling forgets the task and keeps the generation.
  auto third = lane.supersede(selection(lane, lane.generation(), steps));
  lane.cancel();
  EXPECT_TRUE(third->isCancelled());
  EXPECT_EQ(lane.current(), nullptr);
  EXPECT_EQ(lane.generation(), second);
  main.runUntilIdle();
  EXPECT_TRUE(third->isFinished());
}

} // namespace
} // namespace vesk::clients
