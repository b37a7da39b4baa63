/*
 * Turns a refused thread into an error value instead of an exception, and puts off making a queue
 * until its first use.
 */
#include "core/QueueFactory.h"

#include <utility>

namespace vesk::core {

QueueMade makeSerialQueue(std::string label) {
  try {
    return std::make_unique<SerialQueue>(std::move(label));
  } catch (const std::system_error &error) {
    if (auto refused = threadRefusalOf(error))
      return Unexpected(*refused);
    throw;
  }
}

QueueFactory systemQueues() {
  return [](std::string label) { return makeSerialQueue(std::move(label)); };
}

Expected<SerialQueue *, ThreadRefused> QueueOnDemand::get() {
  if (!queue_) {
    auto made = makeQueue_(label_);
    if (!made)
      return Unexpected(made.error());
    // Stored only on success, so after a refusal the pointer stays null.
    queue_ = std::move(*made);
  }
  return queue_.get();
}

} // namespace vesk::core
