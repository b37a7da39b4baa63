#pragma once

// What the application's Accessibility readers share: how they find the
// running application's process, and the event each recorded window search
// leaves in the diagnostics.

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

inline constexpr std::string_view codexBundleIdentifier = "com.openai.codex";

// One recorded Accessibility search over the application's window.
struct ChatGPTAccessibilitySearchEvent {
  observability::ObservabilitySeverity severity = observability::ObservabilitySeverity::info;
  std::optional<observability::ObservabilityTraceContext> trace;
  observability::ObservabilityOutcome outcome = observability::ObservabilityOutcome::succeeded;
  std::optional<std::string> failureCode;
  std::int64_t durationMilliseconds = 0;
  observability::ObservabilityAccessibilityMetrics metrics;

  friend bool operator==(const ChatGPTAccessibilitySearchEvent &, const ChatGPTAccessibilitySearchEvent &) = default;
};

using ChatGPTAccessibilitySearchRecorder = std::function<void(const ChatGPTAccessibilitySearchEvent &)>;

// Records through the shared center, when there is one.
ChatGPTAccessibilitySearchRecorder sharedCenterAccessibilitySearchRecorder();

// The process of the first running instance that has not terminated.
// `workspace` must outlive the function.
std::function<std::optional<pid_t>()> runningCodexProcessLookup(platform::Workspace &workspace);

} // namespace vesk::clients
