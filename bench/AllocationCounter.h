#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Every allocation of the benchmark program through operator new, on any
// thread, and the bytes they hold: the allocation-counting benchmarks read
// them (the host's ping, the frame codec's high-water mark). The counters
// cost two atomic additions an allocation, so they count only while a
// benchmark has turned them on (`CountedAllocations`), and the program's
// other benchmarks allocate as any program does.

namespace vesk::bench {

// Allocations counted so far, by every `CountedAllocations` of the run.
std::uint64_t allocationsSoFar();

// Counts allocations for its own life; `peakAboveBaseline` is the most
// bytes held at once above those held when it was made.
class CountedAllocations {
public:
  CountedAllocations();
  ~CountedAllocations();
  CountedAllocations(const CountedAllocations &) = delete;
  CountedAllocations &operator=(const CountedAllocations &) = delete;

  std::size_t peakAboveBaseline() const;

private:
  std::int64_t baseline_;
};

} // namespace vesk::bench
