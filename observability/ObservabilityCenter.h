#pragma once

// The one place per process where structured events are recorded. For each
// event the center hands one line to the system log, adds the event to the
// list of recent events that the Diagnostics page observes, and schedules a
// rewrite of the journal a tenth of a second later, so that a burst of events
// costs one write. It belongs to the main executor: record, publish, clear,
// export and the observers run there. All file work, and the system log's
// writes, run on the journal queue it is given (the lines in order, past
// QueuedSystemLog's bound dropped and counted; the queue woken from a task
// of the main executor, after the work that recorded them), so that
// whoever flushes and then waits for that queue at the end has every line
// written.
//
// Components report unexpected failures through an ObservabilityLog, which
// may be used from any thread and records into the shared center.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "core/Time.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "observability/ObservabilityJournal.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/systemlog/SystemLog.h"

namespace vesk::observability {

class ObservabilityCenter {
public:
  using EventsObserver = std::function<void(const ObservabilityEventList &)>;

  // Without a role, the process records as `host` when its bundle identifier
  // contains "helper", else as `controller`. Without a file, the journal is
  // kept where ObservabilityJournal::defaultFileURL says. The limits are kept
  // exactly as given. The journal is read at once, on the calling thread,
  // which must be the main executor's.
  ObservabilityCenter(core::Executor &mainExecutor, core::Executor &journalQueue,
                      core::WallClock wallClock, std::shared_ptr<platform::SystemLog> systemLog,
                      const platform::BundleInfo &bundle,
                      std::optional<ObservabilityRole> role = std::nullopt,
                      std::optional<std::filesystem::path> fileURL = std::nullopt,
                      std::int64_t maximumEvents = 500, std::int64_t maximumBytes = 1'000'000,
                      double retentionInterval = 604'800);
  ~ObservabilityCenter();
  ObservabilityCenter(const ObservabilityCenter &) = delete;
  ObservabilityCenter &operator=(const ObservabilityCenter &) = delete;

  // The process's center, installed by the program at start-up; none before
  // that (and in unit tests that install none), when diagnostics reported
  // through ObservabilityLog are dropped.
  static std::shared_ptr<ObservabilityCenter> shared();
  static void setShared(std::shared_ptr<ObservabilityCenter> center);

  // Records a new event with a fresh id, the current date and this center's
  // role. The failure code is sanitised, the cause bounded.
  void record(ObservabilityEventName name, ObservabilityDomain domain,
              ObservabilitySeverity severity,
              std::optional<ObservabilityTraceContext> trace = std::nullopt,
              std::optional<ObservabilityStage> stage = std::nullopt,
              std::optional<ObservabilityOutcome> outcome = std::nullopt,
              std::optional<ObservabilityTechnique> technique = std::nullopt,
              const std::optional<std::string> &failureCode = std::nullopt,
              std::optional<std::int64_t> durationMilliseconds = std::nullopt,
              std::optional<ObservabilityAccessibilityMetrics> accessibilityMetrics = std::nullopt,
              const std::optional<std::string> &failureCause = std::nullopt);
  // Files a finished event: system-log line, list, delayed journal write.
  void publish(ObservabilityEvent event);
  // Empties the list and deletes the journal file; a pending write is
  // cancelled, one already running finishes first.
  void clear();
  // Hands a delayed journal write, if one is waiting, and the system log's
  // lines still waiting for their hand-over, to the journal queue now. At
  // exit the loop stops before the delay is over (and before the tasks that
  // hand lines over have run); the caller then waits for the journal queue,
  // whose pending tasks end with it.
  void flush();
  // The list as JSON Lines, as the journal would hold it.
  std::string exportJSONLines() const;

  // Oldest first, within the journal's age and count limits.
  const ObservabilityEventList &events() const;
  // Called on the main executor with the new list after each publish and
  // each clear.
  std::uint64_t addEventsObserver(EventsObserver observer);
  void removeEventsObserver(std::uint64_t token);

  ObservabilityRole role() const;
  const ObservabilityJournal &journal() const;
  // The executor the center belongs to: its observers' throttles run here.
  core::Executor &mainExecutor() const;

private:
  friend struct ObservabilityLog;
  struct State;
  std::shared_ptr<State> state_;
};

// The handle each component keeps to report an unexpected failure by its
// source line. The report becomes a "diagnostic" event with the failure
// code "<code>.line<line>.<severity>" in the shared center, recorded later
// on the main executor; the call itself returns at once from any thread.
struct ObservabilityLog {
  ObservabilityDomain domain;
  ObservabilityIdentifier code;

  // A code such as "mac.applications"; a bad one becomes "invalid".
  ObservabilityLog(ObservabilityDomain domain, std::string_view code);

  void log(ObservabilitySeverity severity, std::uint32_t line) const;
  // The line defaults to the caller's. (__builtin_LINE rather than
  // std::source_location, which Clang 14 lacks with this standard library.)
  void warning(std::uint32_t line = __builtin_LINE()) const {
    log(ObservabilitySeverity::warning, line);
  }
  void error(std::uint32_t line = __builtin_LINE()) const {
    log(ObservabilitySeverity::error, line);
  }
  void fault(std::uint32_t line = __builtin_LINE()) const {
    log(ObservabilitySeverity::fault, line);
  }
};

} // namespace vesk::observability
