/*
 * Snapshots the pasteboard's readable contents and uses its change count to decide whether they
 * may go back. capture must come first, as it sets the pointer the other two use; the count from
 * writeText then guards restore.
 */
#include "automation/PasteboardTransaction.h"

namespace vesk::automation {

PasteboardTransaction PasteboardTransaction::capture(platform::Pasteboard &pasteboard) {
  PasteboardTransaction transaction;
  transaction.pasteboard = &pasteboard;
  // Read before the items, so a write during the copy leaves this count out of date.
  transaction.originalChangeCount = pasteboard.changeCount();
  std::size_t count = pasteboard.itemCount();
  for (std::size_t index = 0; index < count; ++index) {
    Item item;
    // A type without readable data is left out, yet its item is still pushed.
    for (const auto &type : pasteboard.types(index))
      if (auto bytes = pasteboard.data(index, type))
        item.values.emplace_back(type, std::move(*bytes));
    transaction.items.push_back(std::move(item));
  }
  return transaction;
}

PasteboardWrite PasteboardTransaction::writeText(std::string_view text) const {
  pasteboard->clearContents();
  bool textSet = pasteboard->setString(text, platform::plainTextPasteboardType);
  return PasteboardWrite{textSet, pasteboard->changeCount()};
}

bool PasteboardTransaction::restore(std::optional<std::int64_t> expectedChangeCount) const {
  if (expectedChangeCount && pasteboard->changeCount() != *expectedChangeCount)
    return false;
  pasteboard->clearContents();
  if (!items.empty())
    pasteboard->writeItems(items);
  return true;
}

} // namespace vesk::automation
