#pragma once

#include <optional>
#include <string>
#include <utility>

#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::automation {

// Who asked for an automation call made on behalf of an external adapter,
// and the trace it runs under when the request carried one.
struct AutomationContext {
  std::string adapterID;
  std::optional<observability::ObservabilityTraceContext> traceContext;

  AutomationContext() = default;
  explicit AutomationContext(std::string adapter,
                             std::optional<observability::ObservabilityTraceContext> trace = std::nullopt)
      : adapterID(std::move(adapter)), traceContext(std::move(trace)) {}

  friend bool operator==(const AutomationContext &, const AutomationContext &) = default;
};

} // namespace vesk::automation
