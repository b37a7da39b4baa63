#pragma once

// Running an operation to its end whatever happens to the task that waits
// for it: a channel's start or stop must not be cut off half-way because
// the service task that asked for it was cancelled. Only the awaiter stops
// waiting; the operation's result is then dropped.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/Executor.h"
#include "core/Task.h"

namespace vesk::clients {

// `task` starts on `executor` with no stop token; the awaiter resumes with
// its result on its own executor.
template <class T>
core::Task<core::TaskResult<T>> runToEnd(core::Executor &executor, core::Task<T> task) {
  using Result = core::TaskResult<T>;
  auto held = std::make_shared<std::optional<core::Task<T>>>(std::move(task));
  typename core::AwaitCallback<Result>::Begin begin = [&executor, held](std::function<void(Result)> done) {
    core::start(executor, std::move(**held), std::move(done));
  };
  co_return co_await core::awaitCallback<Result>(std::move(begin));
}

} // namespace vesk::clients
