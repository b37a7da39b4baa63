#pragma once

// The Accessibility technique that adapters use: a bounded, breadth-first
// snapshot of one application's element tree in which every node gets a
// fresh handle, and actions and attribute writes on the element behind a
// handle. An adapter never sees an element, only the handles of the last
// snapshot.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/ClientValue.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::automation {

struct AccessibilityNode {
  core::Uuid id; // the node's handle
  std::int64_t depth = 0;
  // The attributes asked for that could be read and converted.
  std::map<std::string, domain::ClientValue> attributes;

  friend bool operator==(const AccessibilityNode &, const AccessibilityNode &) = default;
};
VESK_JSON_CODABLE(AccessibilityNode);

struct AccessibilitySnapshot {
  std::vector<AccessibilityNode> nodes; // in visiting order
  std::int64_t visitedCount = 0;
  // The node budget ran out while unvisited elements were still queued.
  bool budgetExhausted = false;

  friend bool operator==(const AccessibilitySnapshot &, const AccessibilitySnapshot &) = default;
};
VESK_JSON_CODABLE(AccessibilitySnapshot);

// The attribute value as a client value: text, a boolean (or a number that
// is exactly 0 or 1), another finite number, or a URL's text. Anything else
// is not converted.
std::optional<domain::ClientValue> clientValue(const platform::AccessibilityValue &value);

class AccessibilityAutomation {
public:
  static constexpr std::int64_t maximumDepth = 32;
  static constexpr std::int64_t maximumVisited = 10'000;
  static constexpr std::size_t maximumAttributeNames = 32;

  // `accessibility` must outlive the instance.
  explicit AccessibilityAutomation(platform::AccessibilityService &accessibility);

  // Sets "AXManualAccessibility" on the application element of the process;
  // true when the write succeeded. Needs no instance.
  static bool enableManualAccessibility(platform::AccessibilityService &accessibility,
                                        std::int32_t processIdentifier);

  // Replaces every handle with those of the new snapshot. A refused request
  // (no trust, bounds outside the limits above) leaves the handles alone.
  AutomationResult<AccessibilitySnapshot> snapshot(std::int32_t processIdentifier,
                                                   std::int64_t maxDepth,
                                                   std::int64_t maxVisited,
                                                   const std::vector<std::string> &attributeNames);
  AutomationResult<void> perform(std::string_view action, const core::Uuid &handle);
  // Only booleans, numbers and texts can be written.
  AutomationResult<void> setAttribute(std::string_view name, const domain::ClientValue &value,
                                      const core::Uuid &handle);
  void clearHandles();

private:
  platform::AccessibilityService &accessibility_;
  std::map<core::Uuid, platform::AccessibilityElement> elements_;
};

} // namespace vesk::automation
