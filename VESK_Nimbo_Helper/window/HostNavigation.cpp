/*
 * Keeps a browser-like trail: navigate() rewrites the tail of the entries, while the two steps
 * only shift the index.
 */
#include "VESK_Nimbo_Helper/window/HostNavigation.h"

namespace vesk::host::window {

void HostNavigation::navigate(const std::optional<HostSection> &section) {
  if (!section || *section == currentSection())
    return;
  // With three entries and index 0, entries 1 and 2 go.
  history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(index_) + 1, history_.end());
  history_.push_back(*section);
  index_ = history_.size() - 1;
}

void HostNavigation::goBack() {
  if (canGoBack())
    --index_;
}

void HostNavigation::goForward() {
  if (canGoForward())
    ++index_;
}

} // namespace vesk::host::window
