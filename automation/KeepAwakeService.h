#pragma once

// Keeps the system from idle sleep with a power assertion. KeepAwakeAssertions
// creates and releases assertions for callers that time them themselves;
// KeepAwakeService holds at most one for a bounded time and releases it
// when the time is up. The service lives on the main executor, and so does
// its expiry.
//
// An assertion is answered at once and may be refused by the system's
// power service afterwards (logind refusing the inhibitor). The service
// then no longer holds it: KeepAwakeRefusals carries such a refusal, by
// assertion id, to whichever service made the assertion.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Executor.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::automation {

namespace KeepAwakeAssertions {
// An assertion against idle system sleep, at level on, with this name.
std::optional<platform::PowerAssertionID> create(platform::PowerAssertions &power,
                                                 std::string_view name);
bool release(platform::PowerAssertions &power, platform::PowerAssertionID assertion);
} // namespace KeepAwakeAssertions

class KeepAwakeService;

// The keep-awake services that hear of refused assertions. Main executor
// only. Holds its services weakly: a service may go before it, and a
// service does not need it after registering.
class KeepAwakeRefusals {
public:
  // The system refused `assertion` after it was made: the service that
  // holds it drops it. True when one did.
  bool refused(platform::PowerAssertionID assertion);

private:
  friend class KeepAwakeService;
  void add(std::weak_ptr<KeepAwakeService *> service);
  std::vector<std::weak_ptr<KeepAwakeService *>> services_;
};

class KeepAwakeService {
public:
  static constexpr std::int64_t maximumSeconds = 86'400;
  static constexpr std::string_view assertionName = "VESK Nimbo adapter Keep Awake";

  // `power` and `main` must outlive the service; the expiry runs on `main`.
  // Refusals of its assertions reach it through `refusals` when given.
  KeepAwakeService(platform::PowerAssertions &power, core::Executor &main, KeepAwakeRefusals *refusals = nullptr);
  // Releases a held assertion. A pending expiry then finds the service gone
  // and does nothing.
  ~KeepAwakeService();
  KeepAwakeService(const KeepAwakeService &) = delete;
  KeepAwakeService &operator=(const KeepAwakeService &) = delete;

  // Ends any earlier period and holds a new assertion for `seconds`
  // (1 to 86,400); time left from an earlier period is not added.
  AutomationResult<void> enable(std::int64_t seconds);
  void disable();
  // The system refused `assertion` after it was made. When it is the one
  // held, it is dropped without a release (it was never held) and its
  // expiry cancelled; true then.
  bool assertionRefused(platform::PowerAssertionID assertion);

  std::optional<platform::PowerAssertionID> assertionID() const { return assertionID_; }

private:
  platform::PowerAssertions &power_;
  core::Executor &main_;
  std::optional<platform::PowerAssertionID> assertionID_;
  core::TimerHandle expiry_;
  // Lets the expiry find out whether the service still exists.
  std::shared_ptr<KeepAwakeService *> self_;
};

} // namespace vesk::automation
