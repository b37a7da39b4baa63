#include "wire/MessageIDDeduplicator.h"

#include <algorithm>
#include <cstring>

namespace vesk::wire {

std::size_t MessageIDDeduplicator::UuidHash::operator()(const core::Uuid &id) const noexcept {
  // Ids are random, so any eight of their bytes hash well; the two halves
  // are mixed for ids that are not.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), sizeof high);
  std::memcpy(&low, id.bytes.data() + sizeof high, sizeof low);
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

MessageIDDeduplicator::MessageIDDeduplicator(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 1)) {}

bool MessageIDDeduplicator::insert(const core::Uuid &id) {
  if (!ids_.insert(id).second)
    return false;
  orderedIDs_.push_back(id);
  if (static_cast<std::int64_t>(orderedIDs_.size()) > capacity_) {
    ids_.erase(orderedIDs_.front());
    orderedIDs_.pop_front();
  }
  return true;
}

} // namespace vesk::wire
