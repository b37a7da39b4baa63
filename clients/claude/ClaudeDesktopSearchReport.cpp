/*
 * Turns one lookup's report into a diagnostics event. Outcome and severity are judged apart: the
 * outcome follows the report's success alone, while an info severity also needs a budget that was
 * not exhausted.
 */
#include "clients/claude/ClaudeDesktopSearchReport.h"

#include <cstdint>

#include "core/EnumNames.h"

namespace vesk::clients {

namespace obs = observability;

AccessibilitySearchEvent claudeDesktopSearchEvent(const ClaudeDesktopSearchReport &report,
                                           const std::optional<obs::ObservabilityTraceContext> &trace) {
  const std::string outcomeName(core::enumName(report.outcome));
  const bool clean = report.succeeded && !report.metrics.budgetExhausted;
  AccessibilitySearchEvent event;
  event.severity = clean ? obs::ObservabilitySeverity::info : obs::ObservabilitySeverity::warning;
  event.trace = trace;
  event.outcome = report.succeeded ? obs::ObservabilityOutcome::succeeded : obs::ObservabilityOutcome::failed;
  // A successful lookup can still carry a code: "sidebar.rows" found with the budget spent gives
  // outcome succeeded, severity warning and "accessibility.search.sidebar.rows.budgetExhausted".
  if (!clean)
    event.failureCode = "accessibility.search." + report.selectorID + "." + outcomeName;
  event.durationMilliseconds = static_cast<std::int64_t>(report.metrics.elapsedMilliseconds());
  event.metrics = obs::ObservabilityAccessibilityMetrics(
      report.selectorID, outcomeName, report.metrics.visitedCount, report.metrics.attributeReadCount,
      report.metrics.attributeFailureCount, report.metrics.attempts, report.metrics.budgetExhausted);
  return event;
}

} // namespace vesk::clients
