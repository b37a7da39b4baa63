/*
 * Walks an element tree breadth-first and collects the elements that pass a selector and an
 * optional callback. The arguments are checked first, then the attribute names are divided into
 * lists that decide what each node fetches in advance. One growing vector serves as the queue,
 * with an index as its head, so its length also tells how many elements were queued in all. When
 * the loop ends, the examined count, that length and the matches together give the outcome. The
 * nodes of a search share one read counter, which feeds the metrics.
 */
#include "automation/AccessibilitySemanticFinder.h"

#include <algorithm>
#include <unordered_set>

namespace vesk::automation {

std::int64_t AccessibilitySearchCardinality::matchLimit() const {
  if (const auto *upTo = std::get_if<UpTo>(&value))
    return upTo->count;
  // ExactlyOne needs 2, since only a second match can show ambiguity.
  return std::holds_alternative<First>(value) ? 1 : 2;
}

AccessibilitySemanticFinder::AccessibilitySemanticFinder(platform::AccessibilityService &accessibility,
                                                         core::MonotonicClock clock)
    : accessibility_(accessibility), clock_(std::move(clock)) {}

AccessibilitySemanticSearchResult AccessibilitySemanticFinder::search(
    const std::optional<platform::AccessibilityElement> &root,
    const AccessibilitySemanticSelector &selector, AccessibilitySearchLimits limits,
    AccessibilitySearchCardinality cardinality, AccessibilityChildrenPolicy childrenPolicy,
    const std::set<std::string> &extraPrefetchAttributes, std::int64_t prefetchFromDepth,
    const AccessibilityShouldDescend &shouldDescend, const AccessibilityShouldStop &shouldStop,
    const AccessibilityAccept &accept) const {
  const core::Instant start = clock_();
  auto elapsed = [&] {
    auto nanoseconds = std::chrono::duration_cast<core::Nanoseconds>(clock_() - start).count();
    // A negative difference is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0));
  };
  auto ended = [&](AccessibilitySearchOutcome outcome) {
    AccessibilitySemanticSearchResult result;
    result.outcome = outcome;
    result.metrics.elapsedNanoseconds = elapsed();
    return result;
  };

  const bool exactlyOne = std::holds_alternative<AccessibilitySearchCardinality::ExactlyOne>(cardinality.value);
  // exactlyOne is refused together with a stop callback: a search stopped early could not tell
  // whether a second match follows. This check precedes the one on the root, so bad arguments win
  // over a missing root.
  if (!selector.isValid() || limits.maxDepth < 0 || limits.maxVisited < 1 ||
      prefetchFromDepth < 0 || cardinality.matchLimit() < 1 || (shouldStop && exactlyOne))
    return ended(AccessibilitySearchOutcome::invalidSelector);
  if (!root)
    return ended(AccessibilitySearchOutcome::rootUnavailable);

  auto counter = std::make_shared<AccessibilitySearchCounter>();

  // What each node has fetched in advance. With a role filter, the
  // selector's other attributes wait until the role has passed.
  std::vector<std::string> roleList;
  if (!selector.roles.empty())
    roleList.push_back("AXRole");
  std::vector<std::string> mainList = roleList;
  for (const auto &name : extraPrefetchAttributes)
    appendAttributeNameOnce(mainList, name);
  // For a filter on AXButton with a label over AXTitle and AXHelp and no extra names, mainList
  // holds AXRole and this list the two label names. Without the filter, mainList would hold both
  // and this list would stay empty.
  std::vector<std::string> lateList;
  for (const auto &name : selector.attributeNames()) {
    if (std::find(mainList.begin(), mainList.end(), name) != mainList.end())
      continue;
    if (roleList.empty())
      appendAttributeNameOnce(mainList, name);
    else
      appendAttributeNameOnce(lateList, name);
  }
  const std::string childrenAttribute =
      childrenPolicy == AccessibilityChildrenPolicy::visiblePreferred ? "AXVisibleChildren" : "AXChildren";
  std::vector<std::string> childrenList = mainList;
  // A callback may keep the search out of a subtree: then the children are
  // read only when it lets the search in.
  if (!shouldDescend)
    appendAttributeNameOnce(childrenList, childrenAttribute);

  const std::int64_t matchLimit = cardinality.matchLimit();
  struct Entry {
    platform::AccessibilityElement element;
    std::int64_t depth;
  };
  std::vector<Entry> work{{*root, 0}};
  std::unordered_set<AccessibilityElementIdentity, AccessibilityElementIdentityHash> visited{
      AccessibilityElementIdentity{*root}};
  std::vector<platform::AccessibilityElement> matches;
  std::int64_t visitedCount = 0;
  std::size_t index = 0;

  while (true) {
    if (index >= work.size()) {
      visitedCount = static_cast<std::int64_t>(index);
      break;
    }
    if (static_cast<std::int64_t>(index) == limits.maxVisited) {
      visitedCount = limits.maxVisited;
      break;
    }
    // A copy, because push_back below may move the vector's storage while entry.depth is still in
    // use.
    const Entry entry = work[index];
    AccessibilitySemanticNode node(accessibility_, entry.element, counter);
    if (entry.depth < prefetchFromDepth)
      node.prefetch(roleList);
    else if (entry.depth < limits.maxDepth)
      node.prefetch(childrenList);
    else
      node.prefetch(mainList);

    bool rolePasses = selector.roles.empty() ||
                      selector.roles.count(node.attribute("AXRole").value_or("")) != 0;
    if (rolePasses) {
      node.prefetch(lateList);
      if (selector.matches(node) && (!accept || accept(node))) {
        matches.push_back(entry.element);
        // The match that fills the limit ends the search at once, before the stop callback is
        // asked and before the node's subtree is entered. index still points at this node, hence
        // the + 1.
        if (static_cast<std::int64_t>(matches.size()) >= matchLimit) {
          visitedCount = static_cast<std::int64_t>(index) + 1;
          break;
        }
      }
    }
    if (shouldStop && shouldStop(node, static_cast<std::int64_t>(matches.size()))) {
      visitedCount = static_cast<std::int64_t>(index) + 1;
      break;
    }
    if (entry.depth < limits.maxDepth && (!shouldDescend || shouldDescend(node, entry.depth))) {
      std::optional<std::vector<platform::AccessibilityElement>> children;
      if (childrenPolicy == AccessibilityChildrenPolicy::visiblePreferred)
        children = node.elementsAttribute("AXVisibleChildren");
      // Only a missing AXVisibleChildren falls back to AXChildren; an empty list is an answer and
      // leads nowhere.
      if (!children)
        children = node.elementsAttribute("AXChildren");
      // Entries past the budget are never examined; one of them is enough to
      // show that the budget ran out, so a huge list costs no more memory.
      if (children)
        for (auto &child : *children) {
          // With a budget of 2 and three children under the root, the queue stops at 3 entries:
          // two to examine and one to show that there was more.
          if (static_cast<std::int64_t>(work.size()) > limits.maxVisited)
            break;
          if (visited.insert(AccessibilityElementIdentity{child}).second)
            work.push_back(Entry{std::move(child), entry.depth + 1});
        }
    }
    ++index;
  }

  // Both conditions are needed: a search that ends at element 2 of a budget of 10 may leave
  // entries unexamined, yet it had budget to spare.
  const bool budgetExhausted = visitedCount < static_cast<std::int64_t>(work.size()) &&
                               visitedCount >= limits.maxVisited;
  const auto found = static_cast<std::int64_t>(matches.size());
  using Outcome = AccessibilitySearchOutcome;
  // For first, a match outweighs a spent budget. For exactlyOne, two matches settle the result
  // even then, but a single one does not, as another may lie beyond. For upTo, a spent budget
  // comes first, though the matches found are still returned.
  Outcome outcome;
  if (std::holds_alternative<AccessibilitySearchCardinality::First>(cardinality.value))
    outcome = found >= 1 ? Outcome::matched : budgetExhausted ? Outcome::budgetExhausted : Outcome::noMatch;
  else if (exactlyOne)
    outcome = found >= 2        ? Outcome::ambiguous
              : budgetExhausted ? Outcome::budgetExhausted
              : found == 1      ? Outcome::matched
                                : Outcome::noMatch;
  else
    outcome = budgetExhausted ? Outcome::budgetExhausted : found >= 1 ? Outcome::matched : Outcome::noMatch;

  AccessibilitySemanticSearchResult result;
  result.matches = std::move(matches);
  result.outcome = outcome;
  result.metrics = AccessibilitySearchMetrics{elapsed(),
                                              visitedCount,
                                              counter->attributeReads,
                                              counter->attributeFailures,
                                              1,
                                              budgetExhausted};
  return result;
}

} // namespace vesk::automation
