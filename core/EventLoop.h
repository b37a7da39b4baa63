#pragma once

// The real executors, on standalone Asio: the main executor's event loop and
// serial queues with one worker thread each. Sockets and timers of a queue's
// work are bound to its io_context, so they run on that queue too.

#include <memory>
#include <string>
#include <vector>

#include "core/Executor.h"

namespace asio {
class io_context;
}

namespace vesk::core {

struct AsioExecutorState;

// The main executor's loop (the host's core loop, on a thread of its own
// beside Qt's). Its thread is the one that constructed it, which must also
// be the one that calls run().
class EventLoop final : public Executor {
public:
  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // Runs tasks until stop() is called or one of `signals` arrives.
  void run(const std::vector<int> &stopSignals = {});
  // Safe from any thread; run() returns after the current task.
  void stop();

  void post(Work task) override;
  TimerHandle postAfter(Nanoseconds delay, Work task) override;
  bool isCurrent() const override;
  Instant now() const override;

  asio::io_context &context();

private:
  std::unique_ptr<AsioExecutorState> state_;
};

// A serial queue: tasks run one at a time, in order, on a thread of its own.
class SerialQueue final : public Executor {
public:
  // Starts the queue's thread; throws std::system_error when the system
  // refuses it. What the host makes once it runs (a feature that can fail
  // alone) makes its queue through core::makeSerialQueue
  // (core/QueueFactory.h), which answers the refusal as a value.
  explicit SerialQueue(std::string label);
  // Lets the running task finish, drops the others, and joins the thread.
  // Must not be called from the queue itself.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue &) = delete;
  SerialQueue &operator=(const SerialQueue &) = delete;

  void post(Work task) override;
  TimerHandle postAfter(Nanoseconds delay, Work task) override;
  bool isCurrent() const override;
  Instant now() const override;

  // Blocks until every task posted before the call has run. For tests and
  // orderly shutdown; never call it from the queue itself.
  void sync();

  const std::string &label() const { return label_; }
  asio::io_context &context();

private:
  std::string label_;
  std::unique_ptr<AsioExecutorState> state_;
};

} // namespace vesk::core
