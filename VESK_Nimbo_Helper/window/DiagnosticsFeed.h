#pragma once

// The core loop's half of the Diagnostics page: it takes the observability
// center's events when attached, then follows the center's observer,
// throttled on the center's executor (the first change goes at once, then
// at most one list per window of `throttle`, the latest of the window), and
// hands each list to the window's thread. Like the snapshots, a list waits
// there as the newest only: one delivery is posted while none is pending.
// What crosses is what changed, not the list: the events dropped from its
// front and those added at its end since the list the window has (the
// center only adds at the end; a list changed otherwise, a clear or a
// clock set back, goes whole), so that the core loop copies only the new
// events; the window's thread keeps the list and applies each change.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Executor.h"
#include "core/Time.h"
#include "core/Timer.h"
#include "core/Uuid.h"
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

  // What the window's list becomes: the first `dropped` events removed,
  // then `added` appended; or, `whole`, `added` alone.
  struct Change {
    bool whole = false;
    std::size_t dropped = 0;
    observability::ObservabilityEventList added;
  };

private:
  void changed(const observability::ObservabilityEventList &events);
  void windowEnded();
  // On the center's executor: the change from the list handed over last
  // to `events`, handed over (merged with one still waiting).
  void handOver(const observability::ObservabilityEventList &events);
  Change changeTo(const observability::ObservabilityEventList &events);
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
  // The ids of the list as the window has it once every change handed
  // over is applied, in order.
  std::deque<core::Uuid> handedIDs_;

  mutable std::mutex mutex_;
  // The change not yet taken by the window's thread, and the length of the
  // list it applies to.
  std::optional<Change> pending_;
  std::size_t pendingBase_ = 0;
  // The window's thread's list.
  observability::ObservabilityEventList windowList_;
  bool deliveryPending_ = false;
  bool closed_ = false;
  std::uint64_t deliveries_ = 0;
};

} // namespace vesk::host::window
