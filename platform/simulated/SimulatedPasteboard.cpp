/*
 * Keeps pasteboard items in a vector and answers reads by item index and type name. Writes append,
 * so replacing the contents takes clearContents first, and that call alone raises the change
 * count. Injected read failures are tied to item indexes and are dropped along with the items.
 */
#include "platform/simulated/SimulatedPasteboard.h"

namespace vesk::platform {

// Unreadable types are still listed; only data refuses them.
std::vector<std::string> SimulatedPasteboard::types(std::size_t itemIndex) {
  std::vector<std::string> names;
  if (itemIndex >= pasteboard_.size())
    return names;
  for (const auto &[type, bytes] : pasteboard_[itemIndex].values)
    names.push_back(type);
  return names;
}

std::optional<core::Data> SimulatedPasteboard::data(std::size_t itemIndex, std::string_view type) {
  if (itemIndex >= pasteboard_.size())
    return std::nullopt;
  for (const auto &[index, unreadable] : unreadablePasteboardTypes_)
    if (index == itemIndex && unreadable == type)
      return std::nullopt;
  for (const auto &[name, bytes] : pasteboard_[itemIndex].values)
    if (name == type)
      return bytes;
  return std::nullopt;
}

std::int64_t SimulatedPasteboard::clearContents() {
  pasteboard_.clear();
  unreadablePasteboardTypes_.clear();
  return ++changeCount_;
}

bool SimulatedPasteboard::setString(std::string_view text, std::string_view type) {
  if (stringWritesFail_)
    return false;
  pasteboard_.push_back(PasteboardItem{{{std::string(type), core::Data::fromString(text)}}});
  return true;
}

bool SimulatedPasteboard::writeItems(const std::vector<PasteboardItem> &items) {
  pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
  return true;
}

// The change count rises by exactly one, however many items follow.
void SimulatedPasteboard::copyFromOtherApplication(const std::vector<PasteboardItem> &items) {
  clearContents();
  writeItems(items);
}

// Set this after the contents are in place, since clearing them forgets it.
void SimulatedPasteboard::failPasteboardRead(std::size_t itemIndex, std::string type) {
  unreadablePasteboardTypes_.emplace_back(itemIndex, std::move(type));
}

} // namespace vesk::platform
