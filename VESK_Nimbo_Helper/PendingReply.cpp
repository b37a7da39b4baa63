#include "VESK_Nimbo_Helper/PendingReply.h"

#include "observability/ObservabilityCenter.h"

namespace vesk::host {

namespace {

const observability::ObservabilityLog &replyLog() {
  static const observability::ObservabilityLog log{observability::ObservabilityDomain::host, "host.reply"};
  return log;
}

} // namespace

PendingReply::PendingReply(std::weak_ptr<HostConnection> wire, std::optional<TraceContext> trace,
                           std::optional<core::Date> startedAt, std::optional<TraceContext> recordedTrace)
    : wire_(std::move(wire)), trace_(std::move(trace)),
      recordedTrace_(recordedTrace ? std::move(recordedTrace) : trace_), startedAt_(startedAt), spent_(false) {}

PendingReply::PendingReply(PendingReply &&other) noexcept
    : wire_(std::move(other.wire_)), trace_(std::move(other.trace_)),
      recordedTrace_(std::move(other.recordedTrace_)), startedAt_(other.startedAt_), spent_(other.spent_) {
  other.spent_ = true;
}

PendingReply &PendingReply::operator=(PendingReply &&other) noexcept {
  if (this != &other) {
    wire_ = std::move(other.wire_);
    trace_ = std::move(other.trace_);
    recordedTrace_ = std::move(other.recordedTrace_);
    startedAt_ = other.startedAt_;
    spent_ = other.spent_;
    other.spent_ = true;
  }
  return *this;
}

bool PendingReply::spend() {
  if (spent_) {
    replyLog().error();
    return false;
  }
  spent_ = true;
  return true;
}

bool PendingReply::answer(wire::ControllerWirePayload payload) {
  if (!spend())
    return false;
  if (auto wire = wire_.lock())
    wire->send(std::move(payload), core::Uuid::random(), trace_);
  return true;
}

bool PendingReply::answer(std::vector<wire::ControllerWirePayload> payloads) {
  if (!spend())
    return false;
  if (auto wire = wire_.lock())
    for (auto &payload : payloads)
      wire->send(std::move(payload), core::Uuid::random(), trace_);
  return true;
}

} // namespace vesk::host
