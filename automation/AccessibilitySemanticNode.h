#pragma once

// One element as a semantic search sees it. Every attribute is read at most
// once per node: a value or a failure is cached, and a cached failure is
// final. Reads can be batched, because each call is a synchronous round
// trip into another application. All nodes of one search share a counter of
// calls and failed reads. Nodes and counters take no locks: one search and
// its callbacks use them on one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AccessibilityElementOperations.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

struct AccessibilitySearchCounter {
  // Each call into the Accessibility service counts 1.
  std::int64_t attributeReads = 0;
  // Each failed read counts 1; a failed batch counts one per name it did not
  // deliver.
  std::int64_t attributeFailures = 0;
};

class AccessibilitySemanticNode {
public:
  // `accessibility` must outlive the node.
  AccessibilitySemanticNode(platform::AccessibilityService &accessibility,
                            platform::AccessibilityElement element,
                            std::shared_ptr<AccessibilitySearchCounter> counter);

  const platform::AccessibilityElement &element() const { return element_; }
  const std::shared_ptr<AccessibilitySearchCounter> &counter() const { return counter_; }

  std::optional<std::string> attribute(std::string_view name);
  std::optional<bool> boolAttribute(std::string_view name);
  std::optional<platform::AccessibilityValue> valueAttribute(std::string_view name);
  bool hasAttribute(std::string_view name);
  std::optional<platform::AccessibilityPackedValue> axValueAttribute(std::string_view name);
  std::optional<std::vector<platform::AccessibilityElement>> elementsAttribute(std::string_view name);
  template <class T>
  std::optional<T> typedAttribute(std::string_view name) {
    const auto *cached = cachedRead(name);
    if (!cached)
      return std::nullopt;
    return accessibilityValueAs<T>(*cached);
  }

  // One prefetch of the names, then the text of each, in the given order.
  std::vector<std::optional<std::string>> attributes(const std::vector<std::string> &names);
  // Fills the caches for the names not cached yet, in one call when there are
  // several.
  void prefetch(const std::vector<std::string> &names);
  std::vector<std::string> actionNames();
  bool isSettable(std::string_view name);
  // The rectangle of "AXPosition" and "AXSize", as accessibilityFrame reads
  // it, through this node's cache.
  std::optional<platform::AccessibilityRect> frame();
  // Nodes for at most `limit` first children, sharing this node's counter,
  // as accessibilityChildren reads them; each limit is read once.
  std::vector<AccessibilitySemanticNode> limitedChildren(std::int64_t limit);

private:
  // The shared element helpers' reads, cached and counted as this node's.
  class Reader;

  // The cached value, reading it first if needed; null when missing.
  const platform::AccessibilityValue *cachedRead(std::string_view name);

  platform::AccessibilityService *accessibility_;
  platform::AccessibilityElement element_;
  std::shared_ptr<AccessibilitySearchCounter> counter_;
  // None records a read that failed or gave nothing.
  std::map<std::string, std::optional<platform::AccessibilityValue>, std::less<>> attributes_;
  std::optional<std::vector<std::string>> cachedActions_;
  std::map<std::string, bool, std::less<>> settability_;
  std::map<std::int64_t, std::vector<platform::AccessibilityElement>> limitedChildren_;
};

} // namespace vesk::automation
