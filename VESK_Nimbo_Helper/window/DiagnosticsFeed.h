#pragma once

// The core loop's half of the Diagnostics page: it takes the observability
// center's events when attached, then follows the center's observer,
// throttled on the center's executor (the first change goes at once, then
// at most one list per window of `throttle`, the latest of the window), and
// hands each list to the window's thread. Like the snapshots, a list waits
// there as the newest only: one delivery is posted while none is pending.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Executor.h"
#include "core/Time.h"
#include "core/Timer.h"
#include "observability/ObservabilityCenter.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::host::window {

class DiagnosticsFeed : public std::enable_shared_from_this<DiagnosticsFeed> {
public:
  using Handler = std::function<void(const observability::ObservabilityEventList &)>;
  static constexpr core::Nanoseconds throttle = std::chrono::milliseconds(250);

  // `postToWindow` posts to the window's thread from any thread; `handler`
  // is called there with each list delivered.
  static std::shared_ptr<DiagnosticsFeed> make(std::function<void(core::Work)> postToWindow, Handler handler);

  // On the center's executor: hands over its events at once and observes
  // it. Nothing when already attached.
  void attach(const std::shared_ptr<observability::ObservabilityCenter> &center);
  // On the center's executor: stops observing; nothing more is handed over.
  void detach();
  // On the window's thread, when the receiver goes: nothing more reaches
  // the handler, even a delivery already posted. detach() closes too.
  void close();

  // The lists that reached the window's thread.
  std::uint64_t deliveries() const;

  DiagnosticsFeed(std::function<void(core::Work)> postToWindow, Handler handler);

private:
  void changed(const observability::ObservabilityEventList &events);
  void windowEnded();
  void handOver(std::shared_ptr<const observability::ObservabilityEventList> events);
  void deliver();

  std::function<void(core::Work)> postToWindow_;
  Handler handler_;

  // On the center's executor.
  std::weak_ptr<observability::ObservabilityCenter> center_;
  std::optional<std::uint64_t> token_;
  std::optional<core::Timer> window_;
  // A change came during the current window: the center's list is read
  // when it ends, so that a burst of events costs one copy of the list,
  // not one each (an action records several, on the core loop).
  bool waiting_ = false;

  mutable std::mutex mutex_;
  std::shared_ptr<const observability::ObservabilityEventList> latest_;
  bool deliveryPending_ = false;
  bool closed_ = false;
  std::uint64_t deliveries_ = 0;
};

} // namespace vesk::host::window
