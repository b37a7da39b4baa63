#pragma once

// The Mac client's six application slots, and which application each one
// holds for the layout the user chose.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::controller {

enum class MacApplicationSlotPhase { unassigned, disconnected, ready, launching, active, failed };
constexpr auto enumNames(MacApplicationSlotPhase) {
  using P = MacApplicationSlotPhase;
  using N = core::EnumName<P>;
  return std::array{N{P::unassigned, "unassigned"}, N{P::disconnected, "disconnected"}, N{P::ready, "ready"},
                    N{P::launching, "launching"},   N{P::active, "active"},             N{P::failed, "failed"}};
}

// The phase of a filled slot: active while its application is frontmost,
// otherwise launching stays launching and anything else is ready.
MacApplicationSlotPhase resolve(MacApplicationSlotPhase current, std::string_view bundleIdentifier,
                                const std::optional<std::string> &activeBundleIdentifier);

struct MacApplicationSlot {
  std::int64_t id = 0; // 0 to 5
  std::optional<std::string> bundleIdentifier; // absent for an empty slot
  std::string displayName;                     // "Unassigned" for an empty slot
  MacApplicationSlotPhase phase = MacApplicationSlotPhase::unassigned;

  friend bool operator==(const MacApplicationSlot &, const MacApplicationSlot &) = default;
};

// Stored as its raw string; a string that names no mode fails to decode.
enum class MacApplicationLayoutMode { dock, recent, custom };
constexpr auto enumNames(MacApplicationLayoutMode) {
  using M = MacApplicationLayoutMode;
  using N = core::EnumName<M>;
  return std::array{N{M::dock, "dock"}, N{M::recent, "recent"}, N{M::custom, "custom"}};
}
inline constexpr std::array allMacApplicationLayoutModes{
    MacApplicationLayoutMode::dock, MacApplicationLayoutMode::recent, MacApplicationLayoutMode::custom};
std::string_view title(MacApplicationLayoutMode mode);

struct MacApplicationLayoutResolver {
  // One entry per slot: the Dock's or the recent list's first identifiers,
  // padded with absent entries, or the custom map's entry per slot index.
  // The lists are taken as they are (repeats and empty strings pass);
  // custom entries outside the slots are ignored. No slots give [].
  static std::vector<std::optional<std::string>> resolve(MacApplicationLayoutMode mode,
                                                         const std::vector<std::string> &dock,
                                                         const std::vector<std::string> &recent,
                                                         const std::map<std::int64_t, std::string> &custom,
                                                         std::int64_t slotCount);
};

} // namespace vesk::controller
