#pragma once

// Events written by hand for the tests of what the Diagnostics page shows:
// each field named, the rest left absent, a fresh id every time.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Time.h"
#include "core/Uuid.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"

namespace vesk::observability::testing {

// Every field has a default, so that tests name only the fields they need.
struct DiagnosticsTestEvent {
  double seconds = 0; // since 1970
  ObservabilityDomain domain = ObservabilityDomain::host;
  ObservabilityEventName name = ObservabilityEventName::commandReceived;
  std::optional<ObservabilityTraceContext> trace = std::nullopt;
  std::optional<ObservabilityStage> stage = std::nullopt;
  std::optional<ObservabilityOutcome> outcome = std::nullopt;
  std::optional<ObservabilityTechnique> technique = std::nullopt;
  std::optional<std::string> failureCode = std::nullopt;
  std::optional<std::int64_t> durationMilliseconds = std::nullopt;
  std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics = std::nullopt;
  std::optional<std::string> failureCause = std::nullopt;
};

inline ObservabilityEvent makeDiagnosticsEvent(const DiagnosticsTestEvent &fields) {
  return ObservabilityEvent(core::Uuid::random(), core::dateFromSecondsSince1970(fields.seconds),
                            ObservabilityRole::host, ObservabilitySeverity::info, fields.domain, fields.name,
                            fields.trace, fields.stage, fields.outcome, fields.technique, fields.failureCode,
                            fields.durationMilliseconds, fields.accessibilityMetrics, fields.failureCause);
}

// A trace whose id is `traceID` ("1A2B3C4D-...") with the ids given.
inline ObservabilityTraceContext diagnosticsTestTrace(const std::string &traceID,
                                                      const std::optional<std::string> &clientID = std::nullopt,
                                                      const std::optional<std::string> &controlID = std::nullopt,
                                                      const std::optional<std::string> &behaviorID = std::nullopt) {
  return ObservabilityTraceContext(core::Uuid::parse(traceID).value(), std::nullopt, std::nullopt, clientID,
                                   controlID, behaviorID);
}

} // namespace vesk::observability::testing
