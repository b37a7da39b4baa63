#pragma once

// What a simulated service keeps of what it was asked (posted events, opened
// URLs, Accessibility calls), for tests and the host's simulated mode to
// inspect. The simulated desktop is also the program's live backend, where
// it runs for days: so a record keeps only its newest entries, at most
// `defaultLimit` of them. When it would pass its limit, its oldest quarter
// goes at once, so that adding stays cheap. A test that looks further back
// asks for every entry (setLimit(std::nullopt)).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::platform {

template <class T>
class SimulatedRecord {
public:
  // Some minutes of joystick input or key presses, and far more than any
  // test's story; a few hundred kilobytes at most.
  static constexpr std::size_t defaultLimit = 1024;

  void add(T entry) {
    entries_.push_back(std::move(entry));
    if (limit_ && entries_.size() > *limit_) {
      // Down to three quarters of the limit (one entry at least).
      std::size_t keep = std::max<std::size_t>(*limit_ - *limit_ / 4, 1);
      entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  // Oldest first.
  const std::vector<T> &entries() const { return entries_; }
  void clear() { entries_.clear(); }
  // None keeps every entry from now on; a limit applies from the next add.
  void setLimit(std::optional<std::size_t> limit) { limit_ = limit; }

private:
  std::vector<T> entries_;
  std::optional<std::size_t> limit_ = defaultLimit;
};

} // namespace vesk::platform
