#pragma once

// Captures the whole contents of a pasteboard, replaces them with one text,
// and later puts the captured contents back unless somebody else has
// written to the pasteboard in between. A plain value that lives from
// capture to restore; its pasteboard must outlive it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/pasteboard/Pasteboard.h"

namespace vesk::automation {

struct PasteboardTransaction {
  // One pasteboard item: the (type, data) pairs that could be read, in the
  // order the item lists its types.
  using Item = platform::PasteboardItem;

  platform::Pasteboard *pasteboard = nullptr;
  std::vector<Item> items;
  // The change count read just before the capture.
  std::int64_t originalChangeCount = 0;

  static PasteboardTransaction capture(platform::Pasteboard &pasteboard);
  // Replaces the contents with plain text; returns the change count after
  // the write, which the caller passes to restore.
  std::int64_t writeText(std::string_view text) const;
  // With an expected change count that no longer matches, changes nothing:
  // the other writer's content wins. Otherwise puts the captured items back;
  // a capture without items leaves the pasteboard cleared.
  void restore(std::optional<std::int64_t> expectedChangeCount) const;
};

} // namespace vesk::automation
