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

// What writing the text did: whether the pasteboard accepted it, and the
// change count read right after the write, which later tells whether the
// text is still the pasteboard's latest content.
struct PasteboardWrite {
  bool textSet = false;
  std::int64_t changeCount = 0;
  friend bool operator==(const PasteboardWrite &, const PasteboardWrite &) = default;
};

struct PasteboardTransaction {
  // One pasteboard item: the (type, data) pairs that could be read, in the
  // order the item lists its types.
  using Item = platform::PasteboardItem;

  platform::Pasteboard *pasteboard = nullptr;
  std::vector<Item> items;
  // The change count read just before the capture.
  std::int64_t originalChangeCount = 0;

  static PasteboardTransaction capture(platform::Pasteboard &pasteboard);
  // Clears the pasteboard and sets the text as plain text. The change count
  // is read after the write whether or not it was accepted; the caller
  // passes it to restore.
  PasteboardWrite writeText(std::string_view text) const;
  // With an expected change count that no longer matches, changes nothing:
  // the other writer's content wins. Otherwise puts the captured items back;
  // a capture without items leaves the pasteboard cleared. True when it
  // wrote.
  bool restore(std::optional<std::int64_t> expectedChangeCount) const;
};

} // namespace vesk::automation
