#pragma once

// The window's history of visited sections, as a browser keeps it. Every
// move to a new section goes through navigate(); Back and Forward only
// move the index. The history is never empty, no two adjacent entries are
// equal, and nothing trims it.

#include <cstddef>
#include <optional>
#include <vector>

#include "VESK_Nimbo_Helper/window/HostSection.h"

namespace vesk::host::window {

class HostNavigation {
public:
  const HostSection &currentSection() const { return history_[index_]; }
  // Absent (the list lost its selection) or the current section: nothing.
  // Otherwise the entries ahead of the index go, and `section` is appended
  // and becomes current.
  void navigate(const std::optional<HostSection> &section);
  bool canGoBack() const { return index_ > 0; }
  bool canGoForward() const { return index_ + 1 < history_.size(); }
  // Nothing when not offered.
  void goBack();
  void goForward();

  const std::vector<HostSection> &history() const { return history_; }
  std::size_t historyIndex() const { return index_; }

private:
  std::vector<HostSection> history_{HostSection::overview()};
  std::size_t index_ = 0;
};

} // namespace vesk::host::window
