#pragma once

// Coroutine tasks on core::Executor.
//
// An Task<T> is lazy: its body starts when it is awaited (it then runs
// on the awaiting task's executor) or when start() posts it to an executor.
// Awaiting a task gives TaskResult<T>: its value, or a TaskError whose kind
// says whether it was cancelled, ended by an exception or abandoned. A task
// suspends only at these points:
//   co_await otherTask            runs the other task, resumes here after it
//   co_await resumeOn(executor)   continues on another executor
//   co_await delay(duration)      waits on the current executor's clock
//   co_await awaitCallback<T>(f)  waits for a callback-style operation
// and stays on the executor it is on between them. When a task ends, its
// awaiter resumes on the executor it was on when it awaited, so a task that
// hops to a serial queue to read its state and ends there hands its result
// back to the main executor without the core loop ever blocking.
//
// Cancellation is a std::stop_token given to start() and shared by every
// task awaited from there. Once it is stopped, the pending suspension (or the
// next one) ends its task with TaskFailure::cancelled: the body is not
// resumed, its frame is destroyed by its owner as usual, and its awaiter sees
// the error value. The awaiter decides whether to go on; its own next
// suspension is cancelled too.
//
// An exception that escapes a task's body ends that task with
// TaskFailure::failed carrying the exception's text; it never reaches the
// awaiter or start()'s caller.
//
// Lifetimes: a task's frame holds its parameters, so a coroutine takes them
// by value, or by reference only to what outlives the task (its executors).
// A coroutine lambda must not capture: its captures die with the lambda
// object while its frame lives on. An executor must outlive the tasks
// suspended on it; an executor that drops a pending resumption leaks that
// task's frame (start() itself frees a task that never started).
//
// GCC 12 destroys twice a temporary that a co_await expression makes besides
// the awaited object itself: a lambda converted to std::function, an object
// bound to a reference parameter. Build such values as named locals first and
// co_await with those (`auto begin = ...; co_await awaitCallback<T>(std::move(begin));`).
// Arguments that initialise a task's by-value parameters directly are safe.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/Error.h"
#include "core/Executor.h"
#include "core/Expected.h"

namespace vesk::core {

enum class TaskFailure {
  cancelled, // the task's stop token was stopped at or before a suspension
  failed,    // an exception escaped the task's body
  abandoned, // a callback-style operation dropped its callback unanswered
};
std::string_view describe(TaskFailure kind);

using TaskError = Error<TaskFailure>;
template <class T>
using TaskResult = Expected<T, TaskError>;

template <class T>
class Task;

namespace detail {

// What every task frame carries: the executor it runs on now, its stop token
// and whoever awaits it.
struct TaskContext {
  Executor *executor = nullptr;
  std::stop_token stopToken;
  std::coroutine_handle<> continuation;
  Executor *continuationExecutor = nullptr;
  std::optional<TaskError> error;
  // The awaiter runs the task inline until it first suspends. Whichever of
  // "the awaiter has suspended" and "the task has ended" comes second
  // continues the awaiter, so a task that ends without suspending lets its
  // awaiter go on inline: a loop of such awaits does not deepen the stack,
  // even where the compiler does not turn resumptions into tail calls
  // (GCC without optimisation).
  std::atomic<bool> rendezvous{false};

  // Called when the task has ended: what to run next.
  std::coroutine_handle<> finish() noexcept {
    if (!rendezvous.exchange(true))
      return std::noop_coroutine(); // the awaiter has not suspended: it goes on inline
    if (!continuation)
      return std::noop_coroutine();
    // The awaiter waits on the executor this task ends on: resume it here.
    if (continuationExecutor == executor)
      return continuation;
    continuationExecutor->post([next = continuation] { next.resume(); });
    return std::noop_coroutine();
  }

  // Ends the task at a suspension point without resuming its body: from a
  // task posted to its executor, or from the suspension itself.
  void endWith(TaskError failure) {
    error = std::move(failure);
    finish().resume();
  }

  // A suspension reached after a stop was requested ends the task at once,
  // instead of starting what it would wait for; the caller then returns
  // true from `await_suspend` and touches nothing of the frame.
  bool endIfStopped() {
    if (!stopToken.stop_requested())
      return false;
    endWith(TaskError(TaskFailure::cancelled));
    return true;
  }
};

template <class P>
concept TaskAwarePromise = std::is_base_of_v<TaskContext, P>;

std::string exceptionText(std::exception_ptr exception);

// Decides who continues a suspended task: exactly one of its resumption, its
// cancellation or its abandonment claims it, whichever thread gets there
// first; the others then leave the frame alone.
struct SuspensionClaim {
  std::atomic<bool> claimed{false};
  bool claim() { return !claimed.exchange(true); }
};

// A stop callback: ends the suspended task with `cancelled` on the executor it
// was suspended from. The stop may be requested on any thread, so the frame
// is only touched from a task posted there.
struct CancelOnStop {
  std::shared_ptr<SuspensionClaim> claim;
  TaskContext *context;
  Executor *executor;
  std::function<void()> beforeEnding;

  void operator()() const {
    if (!claim->claim())
      return;
    executor->post([context = context, beforeEnding = beforeEnding] {
      if (beforeEnding)
        beforeEnding();
      context->endWith(TaskError(TaskFailure::cancelled));
    });
  }
};

class FinalAwaiter {
public:
  bool await_ready() const noexcept { return false; }
  template <TaskAwarePromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
    return handle.promise().finish();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct TaskPromiseBase : TaskContext {
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() {
    error = TaskError(TaskFailure::failed, exceptionText(std::current_exception()));
  }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  std::optional<T> value;

  Task<T> get_return_object();
  template <class U = T>
    requires std::is_constructible_v<T, U &&>
  void return_value(U &&result) {
    value.emplace(std::forward<U>(result));
  }
  TaskResult<T> result() {
    if (this->error)
      return Unexpected(std::move(*this->error));
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object();
  void return_void() const noexcept {}
  TaskResult<void> result() {
    if (error)
      return Unexpected(std::move(*error));
    return {};
  }
};

} // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task &operator=(Task &&other) noexcept {
    if (this != &other) {
      if (handle_)
        handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;
  // Destroying a task that never started frees its frame without running it.
  ~Task() {
    if (handle_)
      handle_.destroy();
  }

  class Awaiter {
  public:
    explicit Awaiter(Handle child) : child_(child) {}
    bool await_ready() const noexcept { return false; }
    template <detail::TaskAwarePromise P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
      assert(child_ && "a task runs once");
      detail::TaskContext &parent = awaiting.promise();
      detail::TaskContext &child = child_.promise();
      child.executor = parent.executor;
      child.stopToken = parent.stopToken;
      child.continuation = awaiting;
      child.continuationExecutor = parent.executor;
      child_.resume();
      // Still running elsewhere: stay suspended until it ends.
      return !child.rendezvous.exchange(true);
    }
    TaskResult<T> await_resume() { return child_.promise().result(); }

  private:
    Handle child_;
  };

  // A task runs once: await it as a temporary or moved.
  Awaiter operator co_await() && { return Awaiter(handle_); }

  // For start(): takes the frame out of this task object.
  Handle release() { return std::exchange(handle_, nullptr); }

private:
  friend promise_type;
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// How many started tasks have not ended (see startedTasksUnfinished).
inline std::atomic<std::int64_t> startedTasksInFlight{0};
// Tells those waiting in whenStartedTasksEnd; on the thread where the last
// started task ended.
void startedTasksEnded();

// The root of a started task: awaits it, hands the result to the completion
// and frees itself.
struct Detached {
  struct promise_type : TaskContext {
    promise_type() noexcept { startedTasksInFlight.fetch_add(1, std::memory_order_relaxed); }
    ~promise_type() {
      if (startedTasksInFlight.fetch_sub(1, std::memory_order_acq_rel) == 1)
        startedTasksEnded();
    }
    promise_type(const promise_type &) = delete;
    promise_type &operator=(const promise_type &) = delete;
    Detached get_return_object() {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    // Only a completion can throw here; it must not (see start()).
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// The completion is type-erased: a frame holding a lambda of a file-local
// type would have no linkage (GCC warns about it).
template <class T>
Detached runDetached(Task<T> task, std::function<void(TaskResult<T>)> completion) {
  TaskResult<T> result = co_await std::move(task);
  completion(std::move(result));
}

// Frees the root's frame if the executor drops the first resumption unrun.
class DetachedStart {
public:
  explicit DetachedStart(std::coroutine_handle<> handle) : handle_(handle) {}
  DetachedStart(const DetachedStart &) = delete;
  DetachedStart &operator=(const DetachedStart &) = delete;
  ~DetachedStart() {
    if (handle_)
      handle_.destroy();
  }
  void run() { std::exchange(handle_, nullptr).resume(); }

private:
  std::coroutine_handle<> handle_;
};

} // namespace detail

// How many tasks given to start() in this process have not ended yet: their
// completion has not run, or their frame was not freed. A program that
// quits keeps its loop running until what its stop cancelled has ended,
// since a task left suspended on a loop that no longer runs is never freed.
inline std::int64_t startedTasksUnfinished() {
  return detail::startedTasksInFlight.load(std::memory_order_relaxed);
}

// Posts `done` through `answers` once no task given to start() is
// unfinished: at once when none is, else as the last one ends (wherever it
// ends; the poster drops it once its owner has closed it). A quitting
// program waits so for what its stop cancelled to end, without asking the
// count again and again. A task started after that moment may be running
// by the time `done` runs. Any thread.
void whenStartedTasksEnd(std::shared_ptr<AnswerPoster> answers, Work done);

// Starts `task` from callback code: its body begins in a task posted to
// `executor` (never inline), and `completion` runs on `executor` with its
// result, wherever the task ended. The completion must not throw.
template <class T, class Completion>
  requires std::is_invocable_v<Completion &, TaskResult<T>>
void start(Executor &executor, Task<T> task, Completion completion, std::stop_token stopToken = {}) {
  detail::Detached root =
      detail::runDetached<T>(std::move(task), std::function<void(TaskResult<T>)>(std::move(completion)));
  root.handle.promise().executor = &executor;
  root.handle.promise().stopToken = std::move(stopToken);
  auto starter = std::make_shared<detail::DetachedStart>(root.handle);
  executor.post([starter] { starter->run(); });
}

// Continues the awaiting task on `target`. Cancelled while waiting there, the
// task ends on the executor it left.
class ResumeOn {
public:
  explicit ResumeOn(Executor &target) : target_(&target) {}
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    detail::TaskContext &context = handle.promise();
    if (context.endIfStopped())
      return true;
    if (target_ == context.executor)
      return false;
    auto claim = std::make_shared<detail::SuspensionClaim>();
    // Registered before posting: once posted, the task may resume on the
    // target's thread and destroy this awaiter.
    onStop_.emplace(context.stopToken, detail::CancelOnStop{claim, &context, context.executor, {}});
    target_->post([claim, handle, target = target_] {
      if (!claim->claim())
        return;
      handle.promise().executor = target;
      handle.resume();
    });
    return true;
  }
  void await_resume() const noexcept {}

private:
  Executor *target_;
  std::optional<std::stop_callback<detail::CancelOnStop>> onStop_;
};

inline ResumeOn resumeOn(Executor &target) { return ResumeOn(target); }

// Waits `duration` on the current executor's clock (virtual time on a
// ManualExecutor), then continues there.
class Delay {
public:
  explicit Delay(Nanoseconds duration) : duration_(duration) {}
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    detail::TaskContext &context = handle.promise();
    if (context.endIfStopped())
      return true;
    auto claim = std::make_shared<detail::SuspensionClaim>();
    // The timer can only fire on this executor's thread, which is running
    // this call, so registering the stop callback after arming is safe.
    auto timer = std::make_shared<TimerHandle>(context.executor->postAfter(duration_, [claim, handle] {
      if (claim->claim())
        handle.resume();
    }));
    onStop_.emplace(context.stopToken,
                    detail::CancelOnStop{claim, &context, context.executor, [timer] { timer->cancel(); }});
    return true;
  }
  void await_resume() const noexcept {}

private:
  Nanoseconds duration_;
  std::optional<std::stop_callback<detail::CancelOnStop>> onStop_;
};

inline Delay delay(Nanoseconds duration) { return Delay(duration); }

// Awaits an operation with a callback interface: `begin` receives a callback
// to call once, from any thread, with the answer; the task then continues on
// its own executor with that answer. A callback destroyed without being
// called ends the task with `abandoned` instead of leaving it suspended for
// ever; a stop ends it with `cancelled`, and a later answer is dropped.
template <class T>
class AwaitCallback {
public:
  using Callback = std::function<void(T)>;
  using Begin = std::function<void(Callback)>;

  explicit AwaitCallback(Begin begin) : begin_(std::move(begin)) {}
  bool await_ready() const noexcept { return false; }

  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    detail::TaskContext &context = handle.promise();
    if (context.endIfStopped())
      return true;
    auto claim = std::make_shared<detail::SuspensionClaim>();
    answer_ = std::make_shared<std::optional<T>>();
    onStop_.emplace(context.stopToken, detail::CancelOnStop{claim, &context, context.executor, {}});
    auto pending = std::make_shared<Pending>(claim, answer_, handle, &context);
    try {
      begin_([pending](T value) { pending->answer(std::move(value)); });
    } catch (...) {
      if (claim->claim())
        context.endWith(TaskError(TaskFailure::failed, detail::exceptionText(std::current_exception())));
    }
    return true;
  }

  T await_resume() { return std::move(**answer_); }

private:
  // Shared by every copy of the callback; its destruction without an answer
  // is the abandonment.
  class Pending {
  public:
    Pending(std::shared_ptr<detail::SuspensionClaim> claim, std::shared_ptr<std::optional<T>> answer,
            std::coroutine_handle<> handle, detail::TaskContext *context)
        : claim_(std::move(claim)), answer_(std::move(answer)), handle_(handle), context_(context) {}
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    ~Pending() {
      if (!claim_->claim())
        return;
      context_->executor->post(
          [context = context_] { context->endWith(TaskError(TaskFailure::abandoned)); });
    }
    void answer(T value) {
      if (!claim_->claim())
        return;
      // Written before the post, read after it on the task's executor: the
      // executor's queue orders the two.
      answer_->emplace(std::move(value));
      context_->executor->post([handle = handle_] { handle.resume(); });
    }

  private:
    std::shared_ptr<detail::SuspensionClaim> claim_;
    std::shared_ptr<std::optional<T>> answer_;
    std::coroutine_handle<> handle_;
    detail::TaskContext *context_;
  };

  Begin begin_;
  std::shared_ptr<std::optional<T>> answer_;
  std::optional<std::stop_callback<detail::CancelOnStop>> onStop_;
};

template <class T>
AwaitCallback<T> awaitCallback(typename AwaitCallback<T>::Begin begin) {
  return AwaitCallback<T>(std::move(begin));
}

// The stop token of the running task, for passing on to operations that take
// one (a child process run, a socket connect).
struct CurrentStopToken {
  std::stop_token token;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    token = handle.promise().stopToken;
    return false;
  }
  std::stop_token await_resume() const noexcept { return token; }
};

inline CurrentStopToken currentStopToken() { return {}; }

// The executor the running task is on.
struct CurrentExecutor {
  Executor *executor = nullptr;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    executor = handle.promise().executor;
    return false;
  }
  Executor &await_resume() const noexcept { return *executor; }
};

inline CurrentExecutor currentExecutor() { return {}; }

// Runs `task` to its end on `executor`, whatever happens to the task that
// awaits it: a channel's start or stop must not be cut off half-way because
// the task that asked for it was cancelled. `task` starts with no stop token;
// only the awaiter stops waiting (its result is then dropped), and it
// resumes with the result on its own executor.
template <class T>
Task<TaskResult<T>> runToEnd(Executor &executor, Task<T> task) {
  using Result = TaskResult<T>;
  auto held = std::make_shared<std::optional<Task<T>>>(std::move(task));
  typename AwaitCallback<Result>::Begin begin = [&executor, held](std::function<void(Result)> done) {
    start(executor, std::move(**held), std::move(done));
  };
  co_return co_await awaitCallback<Result>(std::move(begin));
}

} // namespace vesk::core
