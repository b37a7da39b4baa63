#pragma once

// Trace contexts and events. A trace ties together everything on the road of
// one command; an event is one recorded step of it. Both are plain values
// that any thread may make, copy and code.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/JsonFwd.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"

namespace vesk::observability {

struct ObservabilityTraceContext {
  core::Uuid traceID;
  std::optional<core::Uuid> interactionID;
  std::optional<core::Uuid> connectionID;
  std::optional<ObservabilityIdentifier> clientID;
  std::optional<ObservabilityIdentifier> controlID;
  std::optional<ObservabilityIdentifier> behaviorID;
  std::optional<ObservabilityIdentifier> input;

  ObservabilityTraceContext() = default;
  // Each present id is sanitised; a bad one becomes "invalid".
  explicit ObservabilityTraceContext(core::Uuid traceID,
                                     std::optional<core::Uuid> interactionID = std::nullopt,
                                     std::optional<core::Uuid> connectionID = std::nullopt,
                                     const std::optional<std::string> &clientID = std::nullopt,
                                     const std::optional<std::string> &controlID = std::nullopt,
                                     const std::optional<std::string> &behaviorID = std::nullopt,
                                     const std::optional<std::string> &input = std::nullopt);

  // A context for a new command's road, with a fresh random trace id.
  static ObservabilityTraceContext
  newTrace(const std::optional<std::string> &clientID = std::nullopt,
           const std::optional<std::string> &controlID = std::nullopt,
           const std::optional<std::string> &behaviorID = std::nullopt,
           const std::optional<std::string> &input = std::nullopt);

  friend bool operator==(const ObservabilityTraceContext &,
                         const ObservabilityTraceContext &) = default;
};
VESK_JSON_CODABLE(ObservabilityTraceContext);

struct ObservabilityEvent {
  core::Uuid id;
  core::Date date;
  ObservabilityRole role = ObservabilityRole::host;
  ObservabilitySeverity severity = ObservabilitySeverity::info;
  ObservabilityDomain domain = ObservabilityDomain::host;
  ObservabilityEventName name = ObservabilityEventName::diagnostic;
  std::optional<ObservabilityTraceContext> trace;
  std::optional<ObservabilityStage> stage;
  std::optional<ObservabilityOutcome> outcome;
  std::optional<ObservabilityTechnique> technique;
  std::optional<ObservabilityIdentifier> failureCode;
  // Elapsed time of the step in whole milliseconds.
  std::optional<std::int64_t> durationMilliseconds;
  std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics;
  // Why the step failed, in words, beside its failure code: recorded once,
  // on the step where the cause is known (a Mac control's on its
  // techniqueCompleted). Journals written before it have none.
  std::optional<ObservabilityFailureCause> failureCause;

  ObservabilityEvent() = default;
  // The failure code, when present, is sanitised; the cause is bounded, and
  // one with no words is none.
  ObservabilityEvent(
      core::Uuid id, core::Date date, ObservabilityRole role, ObservabilitySeverity severity,
      ObservabilityDomain domain, ObservabilityEventName name,
      std::optional<ObservabilityTraceContext> trace = std::nullopt,
      std::optional<ObservabilityStage> stage = std::nullopt,
      std::optional<ObservabilityOutcome> outcome = std::nullopt,
      std::optional<ObservabilityTechnique> technique = std::nullopt,
      const std::optional<std::string> &failureCode = std::nullopt,
      std::optional<std::int64_t> durationMilliseconds = std::nullopt,
      std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics = std::nullopt,
      const std::optional<std::string> &failureCause = std::nullopt);

  friend bool operator==(const ObservabilityEvent &, const ObservabilityEvent &) = default;
};
VESK_JSON_CODABLE(ObservabilityEvent);

// A list of events, oldest first. A deque, because a full list drops its
// oldest event each time it takes a new one.
using ObservabilityEventList = std::deque<ObservabilityEvent>;

} // namespace vesk::observability
