#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>

#include "core/Uuid.h"

namespace vesk::wire {

// A first-in-first-out window of recently seen message ids. A repeat does
// not refresh an id's place, so the window forgets ids in arrival order.
// Not locked: each belongs to one session and is used on one thread.
class MessageIDDeduplicator {
public:
  // A capacity below 1 is raised to 1.
  explicit MessageIDDeduplicator(std::int64_t capacity);

  // True when `id` was not in the window; it is remembered from now on.
  bool insert(const core::Uuid &id);

  std::int64_t capacity() const { return capacity_; }

private:
  struct UuidHash {
    std::size_t operator()(const core::Uuid &id) const noexcept;
  };

  std::int64_t capacity_;
  std::deque<core::Uuid> orderedIDs_;
  std::unordered_set<core::Uuid, UuidHash> ids_;
};

} // namespace vesk::wire
