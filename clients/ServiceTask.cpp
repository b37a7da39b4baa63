/*
 * Runs a coroutine as a shared task whose completion callback keeps the task alive until the body
 * ends, then resumes those waiting.
 */
#include "clients/ServiceTask.h"

#include <utility>

namespace vesk::clients {

std::shared_ptr<ServiceTask> ServiceTask::launch(core::Executor &executor, core::Task<void> body) {
  auto task = std::make_shared<ServiceTask>();
  core::start(executor, std::move(body), [task](core::TaskResult<void>) { task->finish(); }, task->token());
  return task;
}

core::Task<void> ServiceTask::wait(std::shared_ptr<ServiceTask> task) {
  if (task->finished_)
    co_return;
  core::AwaitCallback<bool>::Begin begin = [task](std::function<void(bool)> done) {
    task->waiters_.push_back(std::move(done));
  };
  bool ended = co_await core::awaitCallback<bool>(std::move(begin));
  (void)ended;
}

void ServiceTask::finish() {
  // Set before the waiters run, so one that waits again returns at once instead of joining a list
  // nobody calls.
  finished_ = true;
  for (auto &waiter : std::exchange(waiters_, {}))
    waiter(true);
}

} // namespace vesk::clients
