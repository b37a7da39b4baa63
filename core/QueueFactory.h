#pragma once

// Serial queues made where a feature can fail alone: the system may refuse
// the thread a queue runs on (the user's process count used up, memory
// short), and that refusal is a value, not an abort. The program makes its
// queues through the system's factory; a test's may refuse some.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/EventLoop.h"
#include "core/Expected.h"
#include "core/Threads.h"

namespace vesk::core {

using QueueMade = Expected<std::unique_ptr<SerialQueue>, ThreadRefused>;

// The queue and its thread, or the system's refusal of the thread.
QueueMade makeSerialQueue(std::string label);

// Makes the serial queues of a part that can fail alone: the system's
// (`systemQueues`, by `makeSerialQueue`), or a test's that refuses some.
using QueueFactory = std::function<QueueMade(std::string label)>;
QueueFactory systemQueues();

// A serial queue made the first time it is needed, through a factory: the
// system may refuse its thread then, and the one use that needed it fails
// in words; the next use asks again. Asked for on its owner's thread alone.
// Destroying it lets the running task finish and joins the queue's thread.
class QueueOnDemand {
public:
  explicit QueueOnDemand(std::string label, QueueFactory makeQueue = systemQueues())
      : label_(std::move(label)), makeQueue_(std::move(makeQueue)) {}
  QueueOnDemand(const QueueOnDemand &) = delete;
  QueueOnDemand &operator=(const QueueOnDemand &) = delete;

  // The queue, made now if it was not yet; or the system's refusal.
  Expected<SerialQueue *, ThreadRefused> get();
  // The queue, once made; none before.
  SerialQueue *made() const { return queue_.get(); }

private:
  std::string label_;
  QueueFactory makeQueue_;
  std::unique_ptr<SerialQueue> queue_;
};

} // namespace vesk::core
