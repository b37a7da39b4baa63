#pragma once

// Finds the elements that satisfy a selector in the tree under a root:
// breadth-first, bounded by depth and by a budget of examined elements, and
// stopping once it has as many matches as the caller asked for. Attributes
// are read in batches and through the nodes' caches. The search never
// fails: it returns its matches with an outcome that says why it ended, and
// metrics that callers put into their diagnostic events under their own
// trace context (the search records nothing itself).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/AccessibilitySemanticNode.h"
#include "automation/AccessibilitySemanticSelector.h"
#include "core/EnumNames.h"
#include "core/Time.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

struct AccessibilitySearchLimits {
  // The root has depth 0; children are read only above this depth.
  std::int64_t maxDepth = 0;
  // The greatest number of elements examined.
  std::int64_t maxVisited = 0;
};

struct AccessibilitySearchCardinality {
  struct UpTo {
    std::int64_t count = 0;
  };
  struct First {};
  // A second match makes the result ambiguous.
  struct ExactlyOne {};
  std::variant<UpTo, First, ExactlyOne> value;

  static AccessibilitySearchCardinality upTo(std::int64_t count) { return {UpTo{count}}; }
  static AccessibilitySearchCardinality first() { return {First{}}; }
  static AccessibilitySearchCardinality exactlyOne() { return {ExactlyOne{}}; }
  // How many matches end the search.
  std::int64_t matchLimit() const;
};

enum class AccessibilityChildrenPolicy {
  all,              // "AXChildren"
  visiblePreferred, // "AXVisibleChildren", else "AXChildren"
};

enum class AccessibilitySearchOutcome {
  matched,
  noMatch,
  ambiguous,
  budgetExhausted,
  invalidSelector,
  rootUnavailable,
};

constexpr auto enumNames(AccessibilitySearchOutcome) {
  using core::EnumName;
  using O = AccessibilitySearchOutcome;
  return std::array{
      EnumName<O>{O::matched, "matched"},
      EnumName<O>{O::noMatch, "noMatch"},
      EnumName<O>{O::ambiguous, "ambiguous"},
      EnumName<O>{O::budgetExhausted, "budgetExhausted"},
      EnumName<O>{O::invalidSelector, "invalidSelector"},
      EnumName<O>{O::rootUnavailable, "rootUnavailable"},
  };
}

struct AccessibilitySearchMetrics {
  std::uint64_t elapsedNanoseconds = 0;
  std::int64_t visitedCount = 0;
  std::int64_t attributeReadCount = 0;
  std::int64_t attributeFailureCount = 0;
  std::int64_t attempts = 1;
  bool budgetExhausted = false;

  std::uint64_t elapsedMilliseconds() const { return elapsedNanoseconds / 1'000'000; }
  friend bool operator==(const AccessibilitySearchMetrics &, const AccessibilitySearchMetrics &) =
      default;
};

struct AccessibilitySemanticSearchResult {
  std::vector<platform::AccessibilityElement> matches; // in the order found
  AccessibilitySearchOutcome outcome = AccessibilitySearchOutcome::noMatch;
  AccessibilitySearchMetrics metrics;

  std::optional<platform::AccessibilityElement> firstMatch() const {
    if (matches.empty())
      return std::nullopt;
    return matches.front();
  }
};

// An element as a set member: two references to the same interface element
// are one identity.
struct AccessibilityElementIdentity {
  platform::AccessibilityElement element;
  friend bool operator==(const AccessibilityElementIdentity &a,
                         const AccessibilityElementIdentity &b) {
    return a.element == b.element;
  }
};

struct AccessibilityElementIdentityHash {
  std::size_t operator()(const AccessibilityElementIdentity &identity) const noexcept {
    return std::hash<platform::AccessibilityElement>()(identity.element);
  }
};

// False keeps the search out of the node's subtree.
using AccessibilityShouldDescend = std::function<bool(AccessibilitySemanticNode &node, std::int64_t depth)>;
// True ends the search after this node; called for every examined node.
using AccessibilityShouldStop = std::function<bool(AccessibilitySemanticNode &node, std::int64_t matchCount)>;
// False rejects a node that the selector matched.
using AccessibilityAccept = std::function<bool(AccessibilitySemanticNode &node)>;

class AccessibilitySemanticFinder {
public:
  // `accessibility` must outlive the finder; `clock` times each search.
  explicit AccessibilitySemanticFinder(platform::AccessibilityService &accessibility,
                                       core::MonotonicClock clock = core::systemMonotonicClock());

  // Nodes shallower than `prefetchFromDepth` get only their role fetched in
  // advance; the rest is read when a test or a callback needs it.
  AccessibilitySemanticSearchResult
  search(const std::optional<platform::AccessibilityElement> &root,
         const AccessibilitySemanticSelector &selector, AccessibilitySearchLimits limits,
         AccessibilitySearchCardinality cardinality, AccessibilityChildrenPolicy childrenPolicy,
         const std::set<std::string> &extraPrefetchAttributes = {},
         std::int64_t prefetchFromDepth = 0, const AccessibilityShouldDescend &shouldDescend = {},
         const AccessibilityShouldStop &shouldStop = {},
         const AccessibilityAccept &accept = {}) const;

private:
  platform::AccessibilityService &accessibility_;
  core::MonotonicClock clock_;
};

} // namespace vesk::automation
