#include "VESK_Nimbo_Helper/window/DiagnosticsFeed.h"

#include <utility>

namespace vesk::host::window {

using observability::ObservabilityEventList;

DiagnosticsFeed::DiagnosticsFeed(std::function<void(core::Work)> postToWindow, Handler handler)
    : postToWindow_(std::move(postToWindow)), handler_(std::move(handler)) {}

std::shared_ptr<DiagnosticsFeed> DiagnosticsFeed::make(std::function<void(core::Work)> postToWindow,
                                                       Handler handler) {
  return std::make_shared<DiagnosticsFeed>(std::move(postToWindow), std::move(handler));
}

void DiagnosticsFeed::attach(const std::shared_ptr<observability::ObservabilityCenter> &center) {
  if (token_ || !center)
    return;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
  }
  center_ = center;
  window_.emplace(center->mainExecutor());
  token_ = center->addEventsObserver([weak = weak_from_this()](const ObservabilityEventList &events) {
    if (auto self = weak.lock())
      self->changed(events);
  });
  handOver(std::make_shared<const ObservabilityEventList>(center->events()));
}

void DiagnosticsFeed::detach() {
  if (auto center = center_.lock(); center && token_)
    center->removeEventsObserver(*token_);
  token_.reset();
  center_.reset();
  window_.reset();
  waiting_ = false;
  close();
}

void DiagnosticsFeed::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  latest_.reset();
}

void DiagnosticsFeed::changed(const ObservabilityEventList &events) {
  if (window_->isArmed()) {
    // Within a window: only its latest list goes, when it ends.
    waiting_ = true;
    return;
  }
  handOver(std::make_shared<const ObservabilityEventList>(events));
  window_->arm(throttle, [this] { windowEnded(); });
}

void DiagnosticsFeed::windowEnded() {
  auto center = center_.lock();
  if (!std::exchange(waiting_, false) || !center)
    return;
  handOver(std::make_shared<const ObservabilityEventList>(center->events()));
  window_->arm(throttle, [this] { windowEnded(); });
}

void DiagnosticsFeed::handOver(std::shared_ptr<const ObservabilityEventList> events) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(events);
  if (deliveryPending_)
    return;
  deliveryPending_ = true;
  postToWindow_([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deliver();
  });
}

void DiagnosticsFeed::deliver() {
  std::shared_ptr<const ObservabilityEventList> events;
  {
    std::lock_guard lock(mutex_);
    deliveryPending_ = false;
    events = std::exchange(latest_, nullptr);
    if (closed_)
      return;
    if (events)
      ++deliveries_;
  }
  if (events && handler_)
    handler_(*events);
}

std::uint64_t DiagnosticsFeed::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

} // namespace vesk::host::window
