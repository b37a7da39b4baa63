#include "wire/MessageIDDeduplicator.h"

#include <algorithm>
#include <cstring>

namespace vesk::wire {

MessageIDDeduplicator::MessageIDDeduplicator(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 1)) {
  auto size = static_cast<std::size_t>(capacity_);
  ring_.resize(size);
  // At most half full, so that a probe ends after a few slots.
  std::size_t slots = 2;
  int bits = 1;
  while (slots < 2 * size) {
    slots *= 2;
    ++bits;
  }
  table_.assign(slots, empty);
  mask_ = slots - 1;
  shift_ = 64 - bits;
}

std::size_t MessageIDDeduplicator::home(const core::Uuid &id) const {
  // Ids are random, so any of their bytes hash well; both halves are mixed
  // for ids that are not, and the product's top bits taken.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), sizeof high);
  std::memcpy(&low, id.bytes.data() + sizeof high, sizeof low);
  std::uint64_t mixed = (high ^ (low * 0x9E3779B97F4A7C15ULL)) * 0xD6E8FEB86659FD93ULL;
  return static_cast<std::size_t>(mixed >> shift_) & mask_;
}

std::size_t MessageIDDeduplicator::slotOf(const core::Uuid &id) const {
  std::size_t slot = home(id);
  while (table_[slot] != empty && ring_[table_[slot]] != id)
    slot = (slot + 1) & mask_;
  return slot;
}

// Linear probing without tombstones: the entries after the freed slot that
// it would cut off from their home move back into it.
void MessageIDDeduplicator::erase(std::size_t slot) {
  std::size_t next = slot;
  for (;;) {
    next = (next + 1) & mask_;
    if (table_[next] == empty)
      break;
    std::size_t wanted = home(ring_[table_[next]]);
    // Movable when its home is not within (slot, next], cyclically.
    bool between = slot <= next ? (slot < wanted && wanted <= next) : (slot < wanted || wanted <= next);
    if (!between) {
      table_[slot] = table_[next];
      slot = next;
    }
  }
  table_[slot] = empty;
}

bool MessageIDDeduplicator::insert(const core::Uuid &id) {
  if (table_[slotOf(id)] != empty)
    return false;
  if (count_ == ring_.size()) {
    // The oldest leaves its place to the new id.
    erase(slotOf(ring_[next_]));
    --count_;
  }
  ring_[next_] = id;
  table_[slotOf(id)] = static_cast<std::uint32_t>(next_);
  next_ = (next_ + 1) % ring_.size();
  ++count_;
  return true;
}

} // namespace vesk::wire
