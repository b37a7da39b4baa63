#pragma once

// Serial queues made where a feature can fail alone: the system may refuse
// the thread a queue runs on (the user's process count used up, memory
// short), and that refusal is a value, not an abort. The program makes its
// queues through the system's factory; a test's may refuse some.

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/EventLoop.h"
#include "core/Expected.h"

namespace vesk::core {

// The system would not make a thread: EAGAIN when the user's process count
// is used up, ENOMEM when memory is short. A passing shortage, and no fault
// of the host's: the feature that needed the thread fails with it, in
// words, and the process goes on.
struct ThreadRefused {
  int code = EAGAIN;

  // "the system refused a new thread (Resource temporarily unavailable);
  // too many processes for this user?": the question only where the count
  // of processes is the likely cause.
  std::string message() const;
  friend bool operator==(const ThreadRefused &, const ThreadRefused &) = default;
};

// The refusal that std::thread's constructor threw, as it reports the
// system's; none for another error.
std::optional<ThreadRefused> threadRefusalOf(const std::system_error &error);

using QueueMade = Expected<std::unique_ptr<SerialQueue>, ThreadRefused>;

// The queue and its thread, or the system's refusal of the thread.
QueueMade makeSerialQueue(std::string label);

// Makes the serial queues of a part that can fail alone: the system's
// (`systemQueues`, by `makeSerialQueue`), or a test's that refuses some.
using QueueFactory = std::function<QueueMade(std::string label)>;
QueueFactory systemQueues();

} // namespace vesk::core
