/*
 * Builds trace contexts and events from plain values and gives both their JSON form. Free text
 * does not reach a field as it came: ids and failure codes pass through the identifier type, and a
 * failure cause through its own bounding type. The field lists at the end of each part then settle
 * which members travel in a journal line.
 */
#include "observability/vocabulary/ObservabilityEvent.h"

#include "core/JsonCoding.h"

namespace vesk::observability {

namespace {

// Keeps an absent id absent, so that it is not mistaken for a present but bad one, which becomes
// "invalid".
std::optional<ObservabilityIdentifier> identifier(const std::optional<std::string> &text) {
  if (!text)
    return std::nullopt;
  return ObservabilityIdentifier(*text);
}

} // namespace

ObservabilityTraceContext::ObservabilityTraceContext(core::Uuid traceID,
                                                     std::optional<core::Uuid> interactionID,
                                                     std::optional<core::Uuid> connectionID,
                                                     const std::optional<std::string> &clientID,
                                                     const std::optional<std::string> &controlID,
                                                     const std::optional<std::string> &behaviorID,
                                                     const std::optional<std::string> &input)
    : traceID(traceID), interactionID(interactionID), connectionID(connectionID),
      clientID(identifier(clientID)), controlID(identifier(controlID)),
      behaviorID(identifier(behaviorID)), input(identifier(input)) {}

ObservabilityTraceContext ObservabilityTraceContext::newTrace(
    const std::optional<std::string> &clientID, const std::optional<std::string> &controlID,
    const std::optional<std::string> &behaviorID, const std::optional<std::string> &input) {
  return ObservabilityTraceContext(core::Uuid::random(), std::nullopt, std::nullopt, clientID,
                                   controlID, behaviorID, input);
}

VESK_JSON_FIELDS(ObservabilityTraceContext, traceID, interactionID, connectionID, clientID,
                 controlID, behaviorID, input)

ObservabilityEvent::ObservabilityEvent(
    core::Uuid id, core::Date date, ObservabilityRole role, ObservabilitySeverity severity,
    ObservabilityDomain domain, ObservabilityEventName name,
    std::optional<ObservabilityTraceContext> trace, std::optional<ObservabilityStage> stage,
    std::optional<ObservabilityOutcome> outcome, std::optional<ObservabilityTechnique> technique,
    const std::optional<std::string> &failureCode, std::optional<std::int64_t> durationMilliseconds,
    std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics,
    const std::optional<std::string> &failureCause)
    : id(id), date(date), role(role), severity(severity), domain(domain), name(name),
      trace(std::move(trace)), stage(stage), outcome(outcome), technique(technique),
      failureCode(identifier(failureCode)), durationMilliseconds(durationMilliseconds),
      accessibilityMetrics(std::move(accessibilityMetrics)) {
  // The test for words comes after the cause has been bounded, because text such as " \n\t" is
  // present yet leaves nothing. The field then stays absent and the event equals one made without
  // a cause. The parameter hides the member of the same name, hence this->.
  if (failureCause)
    if (ObservabilityFailureCause cause(*failureCause); !cause.text().empty())
      this->failureCause = std::move(cause);
}

// A member added to the struct has to be listed here too: equality would compare it, but the
// journal would lose it.
VESK_JSON_FIELDS(ObservabilityEvent, id, date, role, severity, domain, name, trace, stage, outcome,
                 technique, failureCode, durationMilliseconds, accessibilityMetrics, failureCause)

} // namespace vesk::observability
