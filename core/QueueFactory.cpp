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

} // namespace vesk::core
