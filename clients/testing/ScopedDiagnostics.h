#pragma once

// A shared diagnostics centre for the life of a test, and what it recorded.

#include <memory>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/Time.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::testing {

// Asks `codes()` to run what is due on the manual executor before reading.
struct RunDueFirst {};
inline constexpr RunDueFirst runDueFirst{};

// Installs a diagnostics centre on the test's executor as the shared one
// and removes it again on destruction.
class ScopedDiagnostics {
public:
  // With the system's wall clock; the caller runs what is due before it
  // reads.
  explicit ScopedDiagnostics(core::Executor &executor)
      : center_(makeCenter(executor, core::systemWallClock())) {
    observability::ObservabilityCenter::setShared(center_);
  }
  // With the manual executor's wall clock; each read runs what is due first.
  ScopedDiagnostics(core::ManualExecutor &executor, RunDueFirst)
      : manual_(&executor), center_(makeCenter(executor, executor.clock().wallClock())) {
    observability::ObservabilityCenter::setShared(center_);
  }
  ~ScopedDiagnostics() { observability::ObservabilityCenter::setShared(nullptr); }
  ScopedDiagnostics(const ScopedDiagnostics &) = delete;
  ScopedDiagnostics &operator=(const ScopedDiagnostics &) = delete;

  // The failure codes of the diagnostics recorded so far
  // ("mac.applications.line245.error").
  std::vector<std::string> codes() {
    if (manual_ != nullptr)
      manual_->runUntilIdle();
    std::vector<std::string> codes;
    for (const auto &event : center_->events())
      if (event.name == observability::ObservabilityEventName::diagnostic && event.failureCode)
        codes.emplace_back(event.failureCode->rawValue());
    return codes;
  }

  // Every other event recorded so far.
  std::vector<observability::ObservabilityEvent> events() {
    if (manual_ != nullptr)
      manual_->runUntilIdle();
    std::vector<observability::ObservabilityEvent> events;
    for (const auto &event : center_->events())
      if (event.name != observability::ObservabilityEventName::diagnostic)
        events.push_back(event);
    return events;
  }

private:
  std::shared_ptr<observability::ObservabilityCenter> makeCenter(core::Executor &executor, core::WallClock clock) {
    return std::make_shared<observability::ObservabilityCenter>(
        executor, executor, std::move(clock), std::make_shared<platform::SimulatedSystemLog>(),
        platform::BundleInfo(), observability::ObservabilityRole::host, folder_ / "host.jsonl");
  }

  vesk::testing::TemporaryDirectory folder_;
  core::ManualExecutor *manual_ = nullptr;
  std::shared_ptr<observability::ObservabilityCenter> center_;
};

} // namespace vesk::clients::testing
