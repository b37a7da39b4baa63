#pragma once

// The answer a request is owed. It holds the connection the request came
// on (weakly: a departed controller is not kept alive for its answer), the
// trace every answer carries, the trace the host records the request's
// events under (the same, or the host's own copy that names what a request
// sent without a trace asked for) and when the request arrived. A request is
// answered at most once: a second answer is refused, sends nothing and is
// recorded as a diagnostic, so that a handler that answers twice is caught
// instead of confusing the controller.

#include <memory>
#include <optional>
#include <vector>

#include "VESK_Nimbo_Helper/HostSession.h"
#include "core/Time.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::host {

class PendingReply {
public:
  using TraceContext = observability::ObservabilityTraceContext;

  // A reply already spent: for requests that take no answer.
  PendingReply() = default;
  // `recordedTrace`: the trace the events are recorded under, when it is
  // not `trace`.
  PendingReply(std::weak_ptr<HostConnection> wire, std::optional<TraceContext> trace,
               std::optional<core::Date> startedAt, std::optional<TraceContext> recordedTrace = std::nullopt);
  PendingReply(const PendingReply &) = delete;
  PendingReply &operator=(const PendingReply &) = delete;
  // The source is spent afterwards: only one object can answer.
  PendingReply(PendingReply &&other) noexcept;
  PendingReply &operator=(PendingReply &&other) noexcept;

  // Sends the answer, one message or several in order, each with a new
  // message id and the request's trace. False when the request was already
  // answered or takes no answer; nothing is sent then. An answer to a
  // connection that is gone counts as given.
  bool answer(wire::ControllerWirePayload payload);
  bool answer(std::vector<wire::ControllerWirePayload> payloads);

  bool isAnswered() const { return spent_; }
  // What every answer carries.
  const std::optional<TraceContext> &trace() const { return trace_; }
  // What the request's events are recorded under.
  const std::optional<TraceContext> &recordedTrace() const { return recordedTrace_; }
  std::optional<core::Date> startedAt() const { return startedAt_; }
  // The connection, while it exists.
  std::shared_ptr<HostConnection> connection() const { return wire_.lock(); }

private:
  // Marks it answered; false (recorded) when it already was.
  bool spend();

  std::weak_ptr<HostConnection> wire_;
  std::optional<TraceContext> trace_;
  std::optional<TraceContext> recordedTrace_;
  std::optional<core::Date> startedAt_;
  bool spent_ = true;
};

} // namespace vesk::host
