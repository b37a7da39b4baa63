#pragma once

// The lanes a client's service runs its controllers' actions in, each
// action a `ServiceTask` on the main executor. A service owns one lane of
// each kind it needs and decides per action which one it joins.
//
// - `ActionQueueLane`: actions run one after another in arrival order,
//   each after the task that was the tail when it arrived. The body an
//   action is started with gets that predecessor and awaits it first
//   (`awaitTurn`), however it ended.
// - `ActionSelectionLane`: a newer selection supersedes the one before it.
//   Every selection moves the lane's generation on (wrapping) and cancels
//   the task of the selection before it, so work that an older selection
//   began can tell that it is stale (`isCurrent`).
//
// A cancelled action still runs its body to its end (only its waits are
// cut short), so the body reports exactly one result for every action the
// service accepted, one cancelled before it started included. What an
// action does after its work (a refresh, a result only for the current
// generation) is the service's.

#include <cstdint>
#include <memory>
#include <vector>

#include "clients/ServiceTask.h"
#include "core/Executor.h"
#include "core/Task.h"

namespace vesk::clients {

class ActionQueueLane {
public:
  // `main` must outlive the lane and every task it starts.
  explicit ActionQueueLane(core::Executor &main) : main_(main) {}

  // Starts the body `makeBody(predecessor)` gives, `predecessor` being the
  // tail the action found (none when the lane was idle), and makes it the
  // tail; the action's task.
  template <class MakeBody>
  std::shared_ptr<ServiceTask> enqueue(MakeBody makeBody) {
    auto task = ServiceTask::launch(main_, makeBody(tail_));
    append(task);
    return task;
  }
  // Makes a task started elsewhere the tail: the next action waits for it.
  void append(std::shared_ptr<ServiceTask> task);
  // Ends when the predecessor (if any) has ended, however it ended; a
  // cancellation of the awaiting action ends the wait at once.
  static core::Task<void> awaitTurn(std::shared_ptr<ServiceTask> predecessor);

  // Cancels the tail and forgets it; the actions queued before it run on.
  void cancelTail();
  // Cancels every action queued here that has not ended, the tail
  // included, and forgets the tail.
  void cancelAll();
  const std::shared_ptr<ServiceTask> &tail() const { return tail_; }

private:
  core::Executor &main_;
  std::shared_ptr<ServiceTask> tail_;
  // Every task appended that had not ended when last looked at.
  std::vector<std::weak_ptr<ServiceTask>> queued_;
};

class ActionSelectionLane {
public:
  // `main` must outlive the lane and every task it starts.
  explicit ActionSelectionLane(core::Executor &main) : main_(main) {}

  // Moves the generation on (wrapping) and gives the new one: from now on
  // only it is current. The selection's task follows with `supersede`.
  std::uint64_t advance() { return ++generation_; }
  // Cancels the current selection's task and starts `body` as the current
  // one; its task.
  std::shared_ptr<ServiceTask> supersede(core::Task<void> body);
  // Cancels the current selection's task and forgets it; the generation
  // stays.
  void cancel();

  std::uint64_t generation() const { return generation_; }
  bool isCurrent(std::uint64_t generation) const { return generation == generation_; }
  const std::shared_ptr<ServiceTask> &current() const { return current_; }

private:
  core::Executor &main_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<ServiceTask> current_;
};

} // namespace vesk::clients
