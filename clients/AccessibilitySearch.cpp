/*
 * Builds two callables for clients to keep and invoke later, one turning a search event into a
 * diagnostics record, the other finding a live process. Both look things up at call time, so
 * neither returns a stale answer from when it was built.
 */
#include "clients/AccessibilitySearch.h"

#include "observability/ObservabilityCenter.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

AccessibilitySearchRecorder sharedCenterAccessibilitySearchRecorder(observability::ObservabilityDomain domain) {
  namespace obs = observability;
  return [domain](const AccessibilitySearchEvent &event) {
    // Asked for on each event, so a recorder made before the center exists starts working once it
    // does; earlier events are dropped.
    auto center = obs::ObservabilityCenter::shared();
    if (!center)
      return;
    center->record(obs::ObservabilityEventName::techniqueCompleted, domain, event.severity, event.trace,
                   obs::ObservabilityStage::client, event.outcome, obs::ObservabilityTechnique::accessibility,
                   event.failureCode, event.durationMilliseconds, event.metrics);
  };
}

std::function<std::optional<pid_t>()> runningApplicationProcessLookup(platform::Workspace &workspace,
                                                                      std::string bundleIdentifier) {
  return [&workspace, bundleIdentifier = std::move(bundleIdentifier)]() -> std::optional<pid_t> {
    for (const auto &application : workspace.runningApplications(bundleIdentifier))
      if (!application.isTerminated)
        return application.processIdentifier;
    // Reached when nothing matches or every match has terminated.
    return std::nullopt;
  };
}

} // namespace vesk::clients
