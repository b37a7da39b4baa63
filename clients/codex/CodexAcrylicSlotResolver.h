#pragma once

// Orders the Codex threads into the six acrylic slots: in the order the
// ChatGPT sidebar shows them on screen when the visible row titles can all
// be matched to threads, else in the order the sidebar's settings give.
// Pure functions; the slot refresh calls `resolve` on the main executor.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "domain/CodexStateSnapshot.h"

namespace vesk::clients {

struct CodexAcrylicSlotResolution {
  std::vector<domain::CodexThreadDescriptor> slots; // at most 6, in slot order
  bool usesAccessibilityAcrylicOrder = false;       // the slots came from the visible rows
  // Slots whose row title matched two or more threads, so the thread was
  // picked by the tie-break rather than by its pinned position. Empty
  // unless the visible order was used.
  std::set<std::size_t> ambiguousAccessibilitySlots;

  friend bool operator==(const CodexAcrylicSlotResolution &, const CodexAcrylicSlotResolution &) = default;
};

namespace CodexAcrylicSlotResolver {

inline constexpr std::size_t slotCount = 6;

// Trimmed, each run of white space one space; case kept.
std::string normalizedTitle(std::string_view title);

// Whether `a` sorts before `b` in the sidebar: by the priority rank in
// `priority` mode, then newest `updatedAt`, then the smaller id.
bool precedes(const domain::CodexThreadDescriptor &a, const domain::CodexThreadDescriptor &b,
              ChatGPTSidebarSortMode mode, const std::set<std::string> &unreadThreadIDs);

// Pinned threads, then each project's, then the projectless ones; unlimited,
// each id once, `isPinned` recomputed.
std::vector<domain::CodexThreadDescriptor> stateOrder(const ChatGPTSidebarState &state,
                                                      const std::vector<domain::CodexThreadDescriptor> &threads);

CodexAcrylicSlotResolution resolve(const ChatGPTSidebarState &state,
                                   const std::vector<domain::CodexThreadDescriptor> &threads,
                                   const std::optional<std::vector<std::string>> &visibleTitles);

} // namespace CodexAcrylicSlotResolver

} // namespace vesk::clients
