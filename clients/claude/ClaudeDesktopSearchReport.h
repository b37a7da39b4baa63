#pragma once

// What one lookup of the Claude bridge leaves in the diagnostics: the
// outcome and cost of its bounded Accessibility search (or of the searches
// that made it), so that exported diagnostics show which lookup failed in
// Claude Desktop and why. A report holds plain values only, never an
// element, because it is recorded later on the main executor.

#include <optional>
#include <string>

#include "automation/AccessibilitySemanticFinder.h"
#include "clients/AccessibilitySearch.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::clients {

struct ClaudeDesktopSearchReport {
  // The lookup's id: "composer", "sidebar", "sidebar.rows", "voice.chat",
  // "voice.chatSelected" or "voice.start".
  std::string selectorID;
  // Whether the lookup found what it needed; each lookup defines this.
  bool succeeded = false;
  automation::AccessibilitySearchOutcome outcome = automation::AccessibilitySearchOutcome::noMatch;
  // A lookup of several searches sums what its definition says (elapsed
  // time, visits, reads) and takes the rest from its last search.
  automation::AccessibilitySearchMetrics metrics;

  friend bool operator==(const ClaudeDesktopSearchReport &, const ClaudeDesktopSearchReport &) = default;
};

// The event a report becomes, recorded in the claude domain as a completed
// Accessibility technique: info for a success within its budget, else a
// warning coded "accessibility.search.<selector>.<outcome>"; the duration
// is the elapsed nanoseconds in whole milliseconds, rounded down.
AccessibilitySearchEvent claudeDesktopSearchEvent(const ClaudeDesktopSearchReport &report,
                                           const std::optional<observability::ObservabilityTraceContext> &trace);

} // namespace vesk::clients
