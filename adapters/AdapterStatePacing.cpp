/*
 * The count of states in flight and the queue of held chunks decide what may pass. admit does not
 * raise the count, so a caller that hands a state over must also call handedOver.
 */
#include "adapters/AdapterStatePacing.h"

#include <utility>

namespace vesk::adapters {

bool AdapterStatePacing::holds(automation::StdioOutputChunk &chunk) {
  // Held output blocks too, or a new chunk would overtake older ones.
  if (inFlight_ == 0 && held_.empty())
    return false;
  held_.push_back(std::move(chunk));
  return true;
}

std::optional<domain::ClientStateSnapshot> AdapterStatePacing::admit(domain::ClientStateSnapshot snapshot) {
  if (inFlight_ == 0)
    return snapshot;
  waiting_ = std::move(snapshot);
  return std::nullopt;
}

std::optional<domain::ClientStateSnapshot> AdapterStatePacing::takeWaiting() { return std::exchange(waiting_, {}); }

bool AdapterStatePacing::taken() {
  // Keeps the unsigned count from wrapping below zero.
  if (inFlight_ == 0)
    return false;
  return --inFlight_ == 0;
}

std::optional<automation::StdioOutputChunk> AdapterStatePacing::nextHeld() {
  if (inFlight_ > 0 || held_.empty())
    return std::nullopt;
  auto chunk = std::move(held_.front());
  held_.pop_front();
  return chunk;
}

void AdapterStatePacing::reset() {
  inFlight_ = 0;
  waiting_.reset();
  held_.clear();
}

} // namespace vesk::adapters
