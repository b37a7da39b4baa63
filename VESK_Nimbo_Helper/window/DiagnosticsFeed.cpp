#include "VESK_Nimbo_Helper/window/DiagnosticsFeed.h"

#include <algorithm>
#include <iterator>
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
  handOver(center->events());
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
  pending_.reset();
}

void DiagnosticsFeed::changed(const ObservabilityEventList &events) {
  if (window_->isArmed()) {
    // Within a window: only its latest list goes, when it ends.
    waiting_ = true;
    return;
  }
  handOver(events);
  window_->arm(throttle, [this] { windowEnded(); });
}

void DiagnosticsFeed::windowEnded() {
  auto center = center_.lock();
  if (!std::exchange(waiting_, false) || !center)
    return;
  handOver(center->events());
  window_->arm(throttle, [this] { windowEnded(); });
}

DiagnosticsFeed::Change DiagnosticsFeed::changeTo(const ObservabilityEventList &events) {
  // The last event handed over, found from the end (the new ones follow
  // it); the events up to it must be the handed list less some at its
  // front. The center removes in order, so they are when their first is
  // the handed list's at the same place.
  Change change;
  std::size_t kept = 0;
  if (!handedIDs_.empty()) {
    const core::Uuid &last = handedIDs_.back();
    auto found = std::find_if(events.rbegin(), events.rend(), [&](const auto &event) { return event.id == last; });
    if (found != events.rend()) {
      kept = static_cast<std::size_t>(std::distance(found, events.rend()));
      if (kept <= handedIDs_.size() && handedIDs_[handedIDs_.size() - kept] == events.front().id)
        change.dropped = handedIDs_.size() - kept;
      else
        kept = 0;
    }
  }
  change.whole = kept == 0;
  if (change.whole)
    change.dropped = 0;
  change.added.assign(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
  if (change.whole)
    handedIDs_.clear();
  else
    handedIDs_.erase(handedIDs_.begin(), handedIDs_.begin() + static_cast<std::ptrdiff_t>(change.dropped));
  for (const auto &event : change.added)
    handedIDs_.push_back(event.id);
  return change;
}

void DiagnosticsFeed::handOver(const ObservabilityEventList &events) {
  const std::size_t before = handedIDs_.size();
  Change change = changeTo(events);
  std::lock_guard lock(mutex_);
  if (closed_)
    return;
  if (!pending_) {
    pendingBase_ = before;
    pending_ = std::move(change);
  } else if (change.whole) {
    pending_ = std::move(change);
  } else {
    // Both in one: what the later drops comes first from what is left of
    // the list the earlier applies to, then from what the earlier adds.
    Change &earlier = *pending_;
    const std::size_t left = earlier.whole ? 0 : pendingBase_ - earlier.dropped;
    if (change.dropped <= left) {
      earlier.dropped += change.dropped;
    } else {
      const std::size_t fromAdded = change.dropped - left;
      if (!earlier.whole)
        earlier.dropped = pendingBase_;
      earlier.added.erase(earlier.added.begin(), earlier.added.begin() + static_cast<std::ptrdiff_t>(fromAdded));
    }
    std::move(change.added.begin(), change.added.end(), std::back_inserter(earlier.added));
  }
  if (deliveryPending_)
    return;
  deliveryPending_ = true;
  postToWindow_([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deliver();
  });
}

void DiagnosticsFeed::deliver() {
  std::optional<Change> change;
  {
    std::lock_guard lock(mutex_);
    deliveryPending_ = false;
    change = std::exchange(pending_, std::nullopt);
    if (closed_)
      return;
    if (change)
      ++deliveries_;
  }
  if (!change)
    return;
  if (change->whole)
    windowList_.clear();
  windowList_.erase(windowList_.begin(), windowList_.begin() + static_cast<std::ptrdiff_t>(change->dropped));
  std::move(change->added.begin(), change->added.end(), std::back_inserter(windowList_));
  if (handler_)
    handler_(windowList_);
}

std::uint64_t DiagnosticsFeed::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

} // namespace vesk::host::window
