#pragma once

// The answer a request is owed. It holds the connection the request came
// on (weakly: a departed controller is not kept alive for its answer), the
// trace every answer carries and when the request arrived. A request is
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
  PendingReply(std::weak_ptr<HostConnection> wire, std::optional<TraceContext> trace,
               std::optional<core::Date> startedAt);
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
  const std::optional<TraceContext> &trace() const { return trace_; }
  std::optional<core::Date> startedAt() const { return startedAt_; }
  // The connection, while it exists.
  std::shared_ptr<HostConnection> connection() const { return wire_.lock(); }

private:
  // Marks it answered; false (recorded) when it already was.
  bool spend();

  std::weak_ptr<HostConnection> wire_;
  std::optional<TraceContext> trace_;
  std::optional<core::Date> startedAt_;
  bool spent_ = true;
};

} // namespace vesk::host
