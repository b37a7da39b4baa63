#pragma once

// A task of a client's service on the main executor: started once,
// cancelled through its own stop source, and awaitable by other tasks
// until it has ended. A cancelled task sees the cancellation at its next
// wait and still runs on to its end, where it decides what to report; its
// waiters resume once it has ended, however it ended.

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/Executor.h"
#include "core/Task.h"

namespace vesk::clients {

class ServiceTask {
public:
  // Starts `body` on `executor` (never inline) under the new task's stop
  // token; the task is finished once the body has ended.
  static std::shared_ptr<ServiceTask> launch(core::Executor &executor, core::Task<void> body);

  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }
  bool isFinished() const { return finished_; }
  std::stop_token token() const { return stop_.get_token(); }
  // Ends when the task has ended (at once if it has).
  static core::Task<void> wait(std::shared_ptr<ServiceTask> task);
  void finish();

private:
  std::stop_source stop_;
  bool finished_ = false;
  std::vector<std::function<void(bool)>> waiters_;
};

} // namespace vesk::clients
