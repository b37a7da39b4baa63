/*
 * Runs posted work and timers on a standalone Asio io_context, either on the thread that built the
 * loop or on a worker thread the queue owns. Both classes forward to an AsioExecutorState: its
 * context orders the work, its guard keeps an idle context running, and its thread id answers
 * isCurrent(). The loop works only inside run(), while the queue starts in its constructor and is
 * stopped and joined in its destructor.
 */
#include "core/EventLoop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <cassert>
#include <future>
#include <optional>
#include <pthread.h>

namespace vesk::core {

struct AsioExecutorState {
  // Not the one-thread concurrency hint: under it Asio keeps what a task
  // posts in a queue of the running thread until the task returns, so work
  // another thread posts meanwhile (an answer to what the task started, a
  // test's barrier) would run first.
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread::id thread;
  std::thread worker;

  void post(Work task) { asio::post(context, std::move(task)); }

  TimerHandle postAfter(Nanoseconds delay, Work task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(context);
    timer->expires_after(delay < Nanoseconds(0) ? Nanoseconds(0) : delay);
    // The handler owns the timer, because destroying a steady_timer cancels its wait. A cancelled
    // handle only sets the flag: the wait still expires and then skips the task.
    timer->async_wait([timer, cancelled, task = std::move(task)](const std::error_code &error) {
      if (!error && !cancelled->load())
        task();
    });
    return TimerHandle(cancelled);
  }
};

EventLoop::EventLoop() : state_(std::make_unique<AsioExecutorState>()) {
  state_->thread = std::this_thread::get_id();
}

EventLoop::~EventLoop() = default;

void EventLoop::run(const std::vector<int> &stopSignals) {
  assert(isCurrent());
  std::optional<asio::signal_set> signals;
  if (!stopSignals.empty()) {
    signals.emplace(state_->context);
    for (int number : stopSignals)
      signals->add(number);
    // The signal set is destroyed when run() returns, which ends a pending wait with an error. The
    // check keeps that handler from stopping a later run().
    signals->async_wait([this](const std::error_code &error, int) {
      if (!error)
        stop();
    });
  }
  state_->guard.emplace(state_->context.get_executor());
  // Clears the stopped state that an earlier stop() left; without this a second run() would return
  // at once.
  state_->context.restart();
  state_->context.run();
  state_->guard.reset();
}

void EventLoop::stop() { state_->context.stop(); }
void EventLoop::post(Work task) { state_->post(std::move(task)); }
TimerHandle EventLoop::postAfter(Nanoseconds delay, Work task) {
  return state_->postAfter(delay, std::move(task));
}
bool EventLoop::isCurrent() const { return std::this_thread::get_id() == state_->thread; }
Instant EventLoop::now() const { return std::chrono::steady_clock::now(); }
asio::io_context &EventLoop::context() { return state_->context; }

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_unique<AsioExecutorState>()) {
  state_->guard.emplace(state_->context.get_executor());
  std::promise<std::thread::id> started;
  auto startedId = started.get_future();
  state_->worker = std::thread([this, &started] {
    // Thread names are limited to 15 bytes; the label's tail is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    // The label "com.tarnel.vesknimbo.helper.test" becomes "mbo.helper.test", exactly 15 bytes.
    pthread_setname_np(pthread_self(), name.c_str());
    started.set_value(std::this_thread::get_id());
    state_->context.run();
  });
  // Waits for the worker to report its id, so isCurrent() can answer before anyone is able to
  // post.
  state_->thread = startedId.get();
}

SerialQueue::~SerialQueue() {
  assert(!isCurrent());
  // The join has to finish before state_ is destroyed, since the worker is still inside its
  // context until then.
  state_->guard.reset();
  state_->context.stop();
  if (state_->worker.joinable())
    state_->worker.join();
}

void SerialQueue::post(Work task) { state_->post(std::move(task)); }
TimerHandle SerialQueue::postAfter(Nanoseconds delay, Work task) {
  return state_->postAfter(delay, std::move(task));
}
bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->thread; }
Instant SerialQueue::now() const { return std::chrono::steady_clock::now(); }
asio::io_context &SerialQueue::context() { return state_->context; }

void SerialQueue::sync() {
  assert(!isCurrent());
  std::promise<void> done;
  auto future = done.get_future();
  // Work runs in posting order, so this marker comes after everything posted earlier. Timers that
  // are not yet due are not waited for.
  post([&done] { done.set_value(); });
  future.wait();
}

} // namespace vesk::core
