/*
 * Orders or replaces tasks by remembering the latest one: the queue lane hands its tail to the
 * next action as predecessor, the selection lane cancels its current task.
 */
#include "clients/ActionLanes.h"

#include <algorithm>
#include <utility>

namespace vesk::clients {

void ActionQueueLane::append(std::shared_ptr<ServiceTask> task) {
  // With A finished and B running, appending C leaves B and C.
  std::erase_if(queued_, [](const std::weak_ptr<ServiceTask> &queued) {
    auto held = queued.lock();
    return !held || held->isFinished();
  });
  queued_.push_back(task);
  tail_ = std::move(task);
}

core::Task<void> ActionQueueLane::awaitTurn(std::shared_ptr<ServiceTask> predecessor) {
  if (!predecessor)
    co_return;
  auto waited = co_await ServiceTask::wait(std::move(predecessor));
  (void)waited;
}

void ActionQueueLane::cancelTail() {
  if (tail_)
    tail_->cancel();
  tail_.reset();
}

void ActionQueueLane::cancelAll() {
  // Emptying the member first keeps the loop valid if a cancel reaches back into the lane.
  for (const auto &queued : std::exchange(queued_, {}))
    if (auto task = queued.lock())
      task->cancel();
  tail_.reset();
}

std::shared_ptr<ServiceTask> ActionSelectionLane::supersede(core::Task<void> body) {
  // The generation is untouched here, so advance() must come first for older work to look stale.
  if (current_)
    current_->cancel();
  current_ = ServiceTask::launch(main_, std::move(body));
  return current_;
}

void ActionSelectionLane::cancel() {
  if (current_)
    current_->cancel();
  current_.reset();
}

} // namespace vesk::clients
