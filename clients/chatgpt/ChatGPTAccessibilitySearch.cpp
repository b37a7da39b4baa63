/*
 * Supplies two closures for the Accessibility readers: one forwards a search event to the shared
 * observability center, the other finds a process id. Both do their lookup when called, not when
 * made, so a relaunched application is found under its new id.
 */
#include "clients/chatgpt/ChatGPTAccessibilitySearch.h"

#include "observability/ObservabilityCenter.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

ChatGPTAccessibilitySearchRecorder sharedCenterAccessibilitySearchRecorder() {
  namespace obs = observability;
  return [](const ChatGPTAccessibilitySearchEvent &event) {
    // Fetched per event; without a center the event is dropped.
    auto center = obs::ObservabilityCenter::shared();
    if (!center)
      return;
    center->record(obs::ObservabilityEventName::techniqueCompleted, obs::ObservabilityDomain::codex,
                   event.severity, event.trace, obs::ObservabilityStage::client, event.outcome,
                   obs::ObservabilityTechnique::accessibility, event.failureCode, event.durationMilliseconds,
                   event.metrics);
  };
}

std::function<std::optional<pid_t>()> runningCodexProcessLookup(platform::Workspace &workspace) {
  return [&workspace]() -> std::optional<pid_t> {
    for (const auto &application : workspace.runningApplications(codexBundleIdentifier))
      if (!application.isTerminated)
        return application.processIdentifier;
    return std::nullopt;
  };
}

} // namespace vesk::clients
