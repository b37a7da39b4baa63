/*
 * Works out which threads fill the slots, in the order the sidebar shows them. One ordering pass
 * over the sidebar state gives pinned threads, then projects, then projectless chats, each id
 * once. When visible titles are given, they are matched to threads by normalised title, with the
 * pinned list and the state order breaking ties; a match that does not fill the expected number of
 * slots is thrown away for the state order. Inside, threads are handled as pointers into the
 * caller's vector, and copies with the pinned flag set are made only for the result.
 */
#include "clients/codex/CodexAcrylicSlotResolver.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/Unicode.h"

namespace vesk::clients::CodexAcrylicSlotResolver {

namespace {

using domain::CodexThreadDescriptor;
using domain::CodexThreadPhase;

// Lower ranks sort first, and the first test that holds wins: an unread thread that is waiting for
// approval ranks 0, and an unread active one ranks 1, not 2.
int priorityRank(const CodexThreadDescriptor &thread, const std::set<std::string> &unread) {
  if (thread.phase == CodexThreadPhase::waitingForApproval || thread.phase == CodexThreadPhase::waitingForInput)
    return 0;
  if (unread.contains(thread.id))
    return 1;
  if (thread.phase == CodexThreadPhase::active)
    return 2;
  return 3;
}

CodexThreadDescriptor withPinnedFlag(const CodexThreadDescriptor &thread,
                                     const std::unordered_set<std::string> &pinned) {
  CodexThreadDescriptor copy = thread;
  copy.isPinned = pinned.contains(thread.id);
  return copy;
}

// For each standardised root, the first project in sidebar order that has
// it: a thread's folder then finds its project in one look-up.
std::unordered_map<std::string, std::string> projectByRoot(const ChatGPTSidebarState &state) {
  std::unordered_map<std::string, std::string> byRoot;
  for (const auto &projectID : state.projectOrder) {
    auto project = state.projectsByID.find(projectID);
    if (project == state.projectsByID.end())
      continue;
    // try_emplace keeps the earlier project when two share a root, which makes sidebar order
    // decide.
    for (const auto &root : project->second.rootPaths)
      byRoot.try_emplace(root, projectID);
  }
  return byRoot;
}

// The project a thread not pinned belongs to, if any: its explicit
// assignment, else the first project in sidebar order with a root equal to
// its standardised folder.
// Threads mostly share a few folders, so each folder is standardised and
// looked up once (`byFolder`).
const std::string *projectOf(const ChatGPTSidebarState &state,
                             const std::unordered_map<std::string, std::string> &byRoot,
                             std::unordered_map<std::string_view, const std::string *> &byFolder,
                             const CodexThreadDescriptor &thread) {
  // An assignment wins even when its project is missing from the project order; the caller then
  // drops the thread from the projects without trying its folder.
  if (auto assigned = state.projectIDByThreadID.find(thread.id); assigned != state.projectIDByThreadID.end())
    return &assigned->second;
  // The null entry is stored before the look-up, so a folder without a project is remembered too.
  // The map's keys view thread.cwd, so the threads must outlive it.
  auto [known, added] = byFolder.try_emplace(thread.cwd, nullptr);
  if (added) {
    if (auto found = byRoot.find(standardizedFilePath(thread.cwd)); found != byRoot.end())
      known->second = &found->second;
  }
  return known->second;
}

// Sorts with `precedes`, each thread's rank worked out once rather than at
// every comparison.
void sortGroup(std::vector<const CodexThreadDescriptor *> &group, ChatGPTSidebarSortMode mode,
               const std::set<std::string> &unread) {
  std::vector<std::pair<int, const CodexThreadDescriptor *>> ranked;
  ranked.reserve(group.size());
  // Outside priority mode each rank is 0, so the comparison goes straight to the newest update.
  // This order has to agree with `precedes`.
  for (const auto *thread : group)
    ranked.emplace_back(mode == ChatGPTSidebarSortMode::priority ? priorityRank(*thread, unread) : 0, thread);
  std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
    if (a.first != b.first)
      return a.first < b.first;
    if (a.second->updatedAt != b.second->updatedAt)
      return a.second->updatedAt > b.second->updatedAt;
    return a.second->id < b.second->id;
  });
  for (std::size_t index = 0; index < group.size(); ++index)
    group[index] = ranked[index].second;
}

// The first position of each id; a repeated id keeps its first.
std::unordered_map<std::string, std::size_t> firstPositions(const std::vector<std::string> &ids) {
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t index = 0; index < ids.size(); ++index)
    positions.try_emplace(ids[index], index);
  return positions;
}

// Plain ASCII titles, by far the most common, need neither ICU nor a
// composition step: their white space is the six controls and the space.
std::optional<std::string> normalizedASCIITitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool pendingSpace = false;
  for (char character : title) {
    // char may be signed, and a negative value would slip past the 0x80 test.
    auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x80)
      return std::nullopt;
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
      // A run of white space is only noted, and written as one space when another character
      // follows. Leading runs are dropped as `out` is still empty, and trailing ones are never
      // written: "  a  b " gives "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
    }
    out += character;
  }
  return out;
}

// The key of a title's bucket: the normalised title, composed, so that a
// title and its canonically equivalent spelling match, as the sidebar's
// own string comparison has them.
std::string titleKey(std::string_view title) {
  // ASCII text is its own composed form, so the shortcut gives the same key as the long way.
  if (auto ascii = normalizedASCIITitle(title))
    return std::move(*ascii);
  return core::unicode::canonicalComposition(normalizedTitle(title));
}

} // namespace

std::string normalizedTitle(std::string_view title) {
  if (auto ascii = normalizedASCIITitle(title))
    return std::move(*ascii);
  return core::unicode::collapsedWhitespace(core::unicode::trimmed(title));
}

// Newest first within a rank, then by id, so that threads updated at the same moment keep a fixed
// order.
bool precedes(const CodexThreadDescriptor &a, const CodexThreadDescriptor &b, ChatGPTSidebarSortMode mode,
              const std::set<std::string> &unreadThreadIDs) {
  if (mode == ChatGPTSidebarSortMode::priority) {
    int rankA = priorityRank(a, unreadThreadIDs);
    int rankB = priorityRank(b, unreadThreadIDs);
    if (rankA != rankB)
      return rankA < rankB;
  }
  if (a.updatedAt != b.updatedAt)
    return a.updatedAt > b.updatedAt;
  return a.id < b.id;
}

namespace {

// The state order without copies: each id once, pointing into `threads`.
std::vector<const CodexThreadDescriptor *> orderedThreads(const ChatGPTSidebarState &state,
                                                          const std::unordered_set<std::string> &pinned,
                                                          const std::vector<CodexThreadDescriptor> &threads) {
  // The first thread of each id stands for it.
  std::unordered_map<std::string, const CodexThreadDescriptor *> byID;
  for (const auto &thread : threads)
    byID.try_emplace(thread.id, &thread);

  std::vector<const CodexThreadDescriptor *> order;
  // Pinned threads follow the pinned list, not their dates; ids without a thread are passed over.
  for (const auto &id : state.pinnedThreadIDs)
    if (auto found = byID.find(id); found != byID.end())
      order.push_back(found->second);

  // Each unpinned thread's project, found once.
  std::unordered_map<std::string, std::vector<const CodexThreadDescriptor *>> members;
  std::unordered_set<std::string> ordered(state.projectOrder.begin(), state.projectOrder.end());
  const auto byRoot = projectByRoot(state);
  std::unordered_map<std::string_view, const std::string *> byFolder;
  for (const auto &thread : threads) {
    if (pinned.contains(thread.id))
      continue;
    // `members` is keyed by project id, and a project outside the project order is left out since
    // the loop below would never visit it.
    if (const std::string *project = projectOf(state, byRoot, byFolder, thread);
        project && ordered.contains(*project))
      members[*project].push_back(&thread);
  }
  std::unordered_set<std::string> projectsDone;
  for (const auto &projectID : state.projectOrder) {
    // A project listed twice collects its threads once.
    if (!projectsDone.insert(projectID).second)
      continue;
    auto group = members.find(projectID);
    if (group == members.end())
      continue;
    sortGroup(group->second, state.projectSortMode, state.unreadThreadIDs);
    order.insert(order.end(), group->second.begin(), group->second.end());
  }

  // A thread already placed in a project may appear here as well; the pass below then keeps its
  // earlier place.
  std::vector<const CodexThreadDescriptor *> projectless;
  for (const auto &thread : threads)
    if (!pinned.contains(thread.id) && state.projectlessThreadIDs.contains(thread.id))
      projectless.push_back(&thread);
  sortGroup(projectless, state.chatSortMode, state.unreadThreadIDs);
  order.insert(order.end(), projectless.begin(), projectless.end());

  std::vector<const CodexThreadDescriptor *> result;
  result.reserve(order.size());
  // Also removes ids pinned twice and threads that share an id; the copy placed first is the one
  // kept.
  std::unordered_set<std::string> seen;
  for (const auto *thread : order)
    if (seen.insert(thread->id).second)
      result.push_back(thread);
  return result;
}

std::vector<CodexThreadDescriptor> copies(const std::vector<const CodexThreadDescriptor *> &order,
                                          std::size_t limit, const std::unordered_set<std::string> &pinned) {
  std::vector<CodexThreadDescriptor> result;
  result.reserve(std::min(limit, order.size()));
  for (std::size_t index = 0; index < order.size() && index < limit; ++index)
    result.push_back(withPinnedFlag(*order[index], pinned));
  return result;
}

} // namespace

std::vector<CodexThreadDescriptor> stateOrder(const ChatGPTSidebarState &state,
                                              const std::vector<CodexThreadDescriptor> &threads) {
  const std::unordered_set<std::string> pinned(state.pinnedThreadIDs.begin(), state.pinnedThreadIDs.end());
  // The order holds each id once, so threads.size() is never too small a limit.
  return copies(orderedThreads(state, pinned, threads), threads.size(), pinned);
}

CodexAcrylicSlotResolution resolve(const ChatGPTSidebarState &state,
                                   const std::vector<CodexThreadDescriptor> &threads,
                                   const std::optional<std::vector<std::string>> &visibleTitles) {
  const std::unordered_set<std::string> pinned(state.pinnedThreadIDs.begin(), state.pinnedThreadIDs.end());
  const auto order = orderedThreads(state, pinned, threads);
  auto fromState = [&] {
    CodexAcrylicSlotResolution resolution;
    resolution.slots = copies(order, slotCount, pinned);
    return resolution;
  };
  if (!visibleTitles || visibleTitles->empty())
    return fromState();

  const auto pinnedPosition = firstPositions(state.pinnedThreadIDs);
  std::unordered_map<std::string, std::size_t> orderPosition;
  for (std::size_t index = 0; index < order.size(); ++index)
    orderPosition.try_emplace(order[index]->id, index);
  // Only the buckets of visible titles are ever looked at, so only they are
  // filled.
  std::unordered_map<std::string, std::vector<const CodexThreadDescriptor *>> threadsByTitle;
  for (const auto &visible : *visibleTitles)
    threadsByTitle.try_emplace(titleKey(visible));
  for (const auto &thread : threads)
    if (auto bucket = threadsByTitle.find(titleKey(thread.title)); bucket != threadsByTitle.end())
      bucket->second.push_back(&thread);

  constexpr std::size_t missing = std::numeric_limits<std::size_t>::max();
  auto positionIn = [&](const std::unordered_map<std::string, std::size_t> &positions, const std::string &id) {
    auto found = positions.find(id);
    return found == positions.end() ? missing : found->second;
  };

  CodexAcrylicSlotResolution resolution;
  std::unordered_set<std::string> used;
  for (const auto &visible : *visibleTitles) {
    if (resolution.slots.size() >= slotCount)
      break;
    // Found without a check, because the same key was entered for every visible title above.
    auto bucket = threadsByTitle.find(titleKey(visible));
    std::vector<const CodexThreadDescriptor *> candidates;
    for (const auto *thread : bucket->second)
      if (!used.contains(thread->id))
        candidates.push_back(thread);
    // A title without a free thread takes no slot, so slot numbers count the threads chosen and
    // not the titles read.
    if (candidates.empty())
      continue;
    const std::size_t slot = resolution.slots.size();
    const CodexThreadDescriptor *chosen = nullptr;
    if (slot < state.pinnedThreadIDs.size()) {
      // The thread pinned at this very position is taken as certain, so the slot is not marked
      // ambiguous even when other threads share the title.
      const auto &pinnedHere = state.pinnedThreadIDs[slot];
      for (const auto *candidate : candidates)
        if (candidate->id == pinnedHere) {
          chosen = candidate;
          break;
        }
    }
    if (!chosen) {
      // Counts the whole bucket, not the remaining candidates. With two unpinned threads titled
      // "Fix" and that title seen twice at the top, slot 0 has two candidates and slot 1 just one,
      // yet both are marked, because the second follows from a guess in the first.
      if (bucket->second.size() >= 2)
        resolution.ambiguousAccessibilitySlots.insert(slot);
      // Pinned position decides first, then the state order, then the id. A thread pinned at 2
      // beats an unpinned one that has `missing` there, wherever either stands in the state order.
      auto key = [&](const CodexThreadDescriptor *thread) {
        return std::tuple(positionIn(pinnedPosition, thread->id), positionIn(orderPosition, thread->id),
                          std::string_view(thread->id));
      };
      chosen = candidates.front();
      for (const auto *candidate : candidates)
        if (key(candidate) < key(chosen))
          chosen = candidate;
    }
    used.insert(chosen->id);
    resolution.slots.push_back(withPinnedFlag(*chosen, pinned));
  }

  // An unmatched title can shift the slots after it, so a partial match is not used at all. With 3
  // threads, room for them and 2 matched, 2 differs from 3 and the state order is returned.
  if (resolution.slots.size() != std::min(slotCount, threads.size()))
    return fromState();
  resolution.usesAccessibilityAcrylicOrder = true;
  return resolution;
}

} // namespace vesk::clients::CodexAcrylicSlotResolver
