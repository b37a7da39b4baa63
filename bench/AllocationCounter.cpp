/*
 * Replaces the global operator new and delete with wrappers over malloc and free that can keep
 * shared atomic totals: allocations made, bytes live and the peak of those bytes. Constructing a
 * CountedAllocations raises the counting switch and destroying it lowers it, so overlapping
 * objects keep counting on until the last one goes. The live total is not reset between
 * measurements, which is why a peak is read against the baseline taken at construction.
 */
#include "AllocationCounter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

std::atomic<int> counting{0};
std::atomic<std::uint64_t> allocations{0};
// Signed: a block made before counting began and freed during it takes the
// count below where it began.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void *countedAllocate(std::size_t size) noexcept {
  // malloc(0) may return null, which countedAllocateOrThrow would take for a failure, so an empty
  // request asks for one byte.
  void *pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr || counting.load(std::memory_order_relaxed) == 0)
    return pointer;
  allocations.fetch_add(1, std::memory_order_relaxed);
  // The usable size, not the requested one, because countedFree gets only a pointer and must
  // subtract the same amount.
  const auto usable = static_cast<std::int64_t>(malloc_usable_size(pointer));
  const std::int64_t live = liveBytes.fetch_add(usable) + usable;
  std::int64_t peak = peakBytes.load();
  // A failed exchange reloads peak. With live 300 and peak 200, another thread storing 350 makes
  // the exchange fail, and the loop ends with 350 kept.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return pointer;
}

void *countedAllocateOrThrow(std::size_t size) {
  if (void *pointer = countedAllocate(size))
    return pointer;
  throw std::bad_alloc();
}

void countedFree(void *pointer) noexcept {
  if (pointer == nullptr)
    return;
  if (counting.load(std::memory_order_relaxed) != 0)
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  std::free(pointer);
}

} // namespace

namespace vesk::bench {

std::uint64_t allocationsSoFar() { return allocations.load(); }
CountedAllocations::CountedAllocations() : baseline_(liveBytes.load()) {
  peakBytes.store(baseline_);
  counting.fetch_add(1);
}

CountedAllocations::~CountedAllocations() { counting.fetch_sub(1); }

std::size_t CountedAllocations::peakAboveBaseline() const {
  const std::int64_t peak = peakBytes.load();
  return peak > baseline_ ? static_cast<std::size_t>(peak - baseline_) : 0;
}

} // namespace vesk::bench

// The replacements pair malloc with free, which the compiler cannot see
// through once they are inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) { return countedAllocateOrThrow(size); }
void *operator new[](std::size_t size) { return countedAllocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return countedAllocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return countedAllocate(size); }
void operator delete(void *pointer) noexcept { countedFree(pointer); }
void operator delete[](void *pointer) noexcept { countedFree(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { countedFree(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { countedFree(pointer); }
