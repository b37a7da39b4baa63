#pragma once

// Keeps the system from idle sleep with a power assertion. KeepAwakeAssertions
// creates and releases assertions for callers that time them themselves;
// KeepAwakeService holds at most one for a bounded time and releases it
// when the time is up. The service lives on the main executor, and so does
// its expiry.
//
// KeepAwakeService asks for its assertion and answers once the desktop's
// power service has (within the bus's answer bound, 2 s): a refusal, an
// answer of another kind or none in time fails, and nothing is held. An
// assertion held may still be lost later (the bus goes away, taking the
// inhibitor with it); KeepAwakeRefusals carries such a loss, by assertion
// id, to whichever service made the assertion.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Executor.h"
#include "core/Task.h"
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

  static constexpr std::string_view refusedText = "The desktop's power services did not grant the Keep Awake assertion";

  // Ends any earlier period and asks for a new assertion, held for
  // `seconds` (1 to 86,400) from the desktop's answer; time left from an
  // earlier period is not added. Answers once the desktop has: a refusal,
  // an answer of another kind or none within the bound fails with
  // `creationFailed`, `refusedText`, ": " and the power service's reason,
  // holding nothing. An assertion that arrives after `disable`, a later
  // `enable` or the service's end is released at once.
  core::Task<AutomationResult<void>> enable(std::int64_t seconds);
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
  // Counts enables and disables: an answer for an enable that another
  // call has overtaken is not held.
  std::uint64_t changes_ = 0;
  // Lets the expiry find out whether the service still exists.
  std::shared_ptr<KeepAwakeService *> self_;
};

} // namespace vesk::automation
