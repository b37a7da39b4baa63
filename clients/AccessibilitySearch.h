#pragma once

// What a client's Accessibility readers share: how they find the running
// application's process, and the event each recorded window search leaves
// in the diagnostics.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::platform {
class Workspace;
}

namespace vesk::clients {

// One recorded Accessibility search over an application's window.
struct AccessibilitySearchEvent {
  observability::ObservabilitySeverity severity = observability::ObservabilitySeverity::info;
  std::optional<observability::ObservabilityTraceContext> trace;
  observability::ObservabilityOutcome outcome = observability::ObservabilityOutcome::succeeded;
  std::optional<std::string> failureCode;
  std::int64_t durationMilliseconds = 0;
  observability::ObservabilityAccessibilityMetrics metrics;

  friend bool operator==(const AccessibilitySearchEvent &, const AccessibilitySearchEvent &) = default;
};

using AccessibilitySearchRecorder = std::function<void(const AccessibilitySearchEvent &)>;

// Records through the shared center, when there is one, in `domain`.
AccessibilitySearchRecorder sharedCenterAccessibilitySearchRecorder(observability::ObservabilityDomain domain);

// The process of the first running instance of `bundleIdentifier` that has
// not terminated. `workspace` must outlive the function.
std::function<std::optional<pid_t>()> runningApplicationProcessLookup(platform::Workspace &workspace,
                                                                      std::string bundleIdentifier);

} // namespace vesk::clients
