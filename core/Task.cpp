#include "core/Task.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace vesk::core {

std::string_view describe(TaskFailure kind) {
  switch (kind) {
  case TaskFailure::cancelled:
    return "The task was cancelled";
  case TaskFailure::failed:
    return "The task ended with an exception";
  case TaskFailure::abandoned:
    return "The awaited operation ended without an answer";
  }
  return "The task failed";
}

namespace {

struct StartedTasksWaiter {
  std::shared_ptr<AnswerPoster> answers;
  Work done;
};

// Those waiting for the started tasks to end; taken whole by the end.
std::mutex startedTasksWaitersLock;
std::vector<StartedTasksWaiter> startedTasksWaiters;

} // namespace

void whenStartedTasksEnd(std::shared_ptr<AnswerPoster> answers, Work done) {
  {
    std::lock_guard lock(startedTasksWaitersLock);
    // Read under the lock: a last task ending after this read tells the
    // waiter added here, since its telling takes the lock after its count.
    if (startedTasksUnfinished() != 0) {
      startedTasksWaiters.push_back({std::move(answers), std::move(done)});
      return;
    }
  }
  answers->post(std::move(done));
}

namespace detail {

void startedTasksEnded() {
  std::vector<StartedTasksWaiter> waiting;
  {
    std::lock_guard lock(startedTasksWaitersLock);
    waiting.swap(startedTasksWaiters);
  }
  for (auto &waiter : waiting)
    waiter.answers->post(std::move(waiter.done));
}

std::string exceptionText(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception &error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

} // namespace detail

} // namespace vesk::core
