/*
 * Keeps callbacks by request id and runs each only once it has left the map, so that a callback
 * may add or complete requests itself.
 */
#include "adapters/AdapterWaitingRequests.h"

#include <utility>

namespace vesk::adapters {

// An id must not be waiting already: emplace keeps the existing entry.
void AdapterWaitingRequests::add(std::string id, Waiter waiter) { waiting_.emplace(std::move(id), std::move(waiter)); }

bool AdapterWaitingRequests::complete(const std::string &id, Answer answer) {
  auto waiter = waiting_.find(id);
  if (waiter == waiting_.end())
    return false;
  Waiter resume = std::move(waiter->second);
  waiting_.erase(waiter);
  resume(std::move(answer));
  return true;
}

void AdapterWaitingRequests::failAll(const AdapterProcessError &error) {
  // Emptied first: a resumed caller may start new requests.
  auto waiting = std::exchange(waiting_, {});
  for (auto &[id, waiter] : waiting)
    waiter(core::Unexpected(error));
}

} // namespace vesk::adapters
