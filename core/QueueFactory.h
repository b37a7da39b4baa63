#pragma once

// Serial queues made where a feature can fail alone: the system may refuse
// the thread a queue runs on (the user's process count used up, memory
// short), and that refusal is a value, not an abort. The program makes its
// queues through the system's factory; a test's may refuse some.

#include <functional>
#include <memory>
#include <string>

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

} // namespace vesk::core
