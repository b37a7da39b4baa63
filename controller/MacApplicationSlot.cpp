/*
 * Derives a slot's phase from the active application, names the layout modes, and fills the slots
 * from the source the mode picks, keeping no state between calls.
 */
#include "controller/MacApplicationSlot.h"

#include <algorithm>

namespace vesk::controller {

MacApplicationSlotPhase resolve(MacApplicationSlotPhase current, std::string_view bundleIdentifier,
                                const std::optional<std::string> &activeBundleIdentifier) {
  // Tested before launching, so a launch ends once its application is the active one; with no
  // active identifier this is skipped.
  if (activeBundleIdentifier && *activeBundleIdentifier == bundleIdentifier)
    return MacApplicationSlotPhase::active;
  if (current == MacApplicationSlotPhase::launching)
    return MacApplicationSlotPhase::launching;
  // Even failed or disconnected becomes ready here.
  return MacApplicationSlotPhase::ready;
}

std::string_view title(MacApplicationLayoutMode mode) {
  switch (mode) {
  case MacApplicationLayoutMode::dock:
    return "Dock";
  case MacApplicationLayoutMode::recent:
    return "Recent";
  case MacApplicationLayoutMode::custom:
    return "Custom";
  }
  return {};
}

std::vector<std::optional<std::string>>
MacApplicationLayoutResolver::resolve(MacApplicationLayoutMode mode, const std::vector<std::string> &dock,
                                      const std::vector<std::string> &recent,
                                      const std::map<std::int64_t, std::string> &custom, std::int64_t slotCount) {
  std::vector<std::optional<std::string>> slots;
  // Must precede the casts below: a negative count would turn into a huge size.
  if (slotCount < 1)
    return slots;
  if (mode == MacApplicationLayoutMode::custom) {
    for (std::int64_t index = 0; index < slotCount; ++index) {
      // Gaps keep their place: entries at 0 and 2 with three slots leave slot 1 absent.
      auto entry = custom.find(index);
      slots.push_back(entry == custom.end() ? std::nullopt : std::optional(entry->second));
    }
    return slots;
  }
  const auto &list = mode == MacApplicationLayoutMode::dock ? dock : recent;
  // Keeps the end iterator within the list: of eight entries six slots take six; two entries leave
  // four for the resize to pad.
  auto taken = std::min<std::size_t>(list.size(), static_cast<std::size_t>(slotCount));
  slots.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(taken));
  slots.resize(static_cast<std::size_t>(slotCount));
  return slots;
}

} // namespace vesk::controller
