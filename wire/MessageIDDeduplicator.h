#pragma once

#include <cstdint>
#include <vector>

#include "core/Uuid.h"

namespace vesk::wire {

// A first-in-first-out window of recently seen message ids. A repeat does
// not refresh an id's place, so the window forgets ids in arrival order.
// The ids sit in a ring of the window's size and are found through a flat
// open-addressed table of their places, both allocated once when it is made:
// checking a request's id allocates nothing.
// Not locked: each belongs to one session and is used on one thread.
class MessageIDDeduplicator {
public:
  // A capacity below 1 is raised to 1.
  explicit MessageIDDeduplicator(std::int64_t capacity);

  // True when `id` was not in the window; it is remembered from now on.
  bool insert(const core::Uuid &id);

  std::int64_t capacity() const { return capacity_; }

private:
  static constexpr std::uint32_t empty = UINT32_MAX;

  std::size_t home(const core::Uuid &id) const;
  // The table slot holding `id`, or the empty one where it would go.
  std::size_t slotOf(const core::Uuid &id) const;
  void erase(std::size_t slot);

  std::int64_t capacity_;
  std::vector<core::Uuid> ring_;      // oldest at next_ once full
  std::size_t next_ = 0;              // where the next id goes
  std::size_t count_ = 0;
  std::vector<std::uint32_t> table_;  // ring places, or empty
  std::size_t mask_ = 0;
  int shift_ = 0;
};

} // namespace vesk::wire
