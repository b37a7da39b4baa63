#pragma once

// Keeps the Mac from idle sleep for a chosen time with a power assertion,
// released when the time is up or keep-awake is turned off. A new period
// makes its assertion before the old one is released, so the Mac is never
// unprotected in between.
//
// An assertion the system refuses to release at expiry is not kept for
// good: it is remembered, the controller goes off, and every later change
// tries to release it again first. Turning off fails while one is still
// refused, so the user is not told the Mac may sleep when it may not.
//
// Confined to the main executor, where the expiry runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "clients/mac/MacActionResult.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "domain/ControllerAction.h"
#include "observability/ObservabilityCenter.h"
#include "platform/power/PowerAssertions.h"

namespace vesk::clients {

class MacKeepAwakeController {
public:
  static constexpr std::string_view assertionName = "VESK Nimbo Keep Awake";

  using AssertionCreator = std::function<MacActionResult<platform::PowerAssertionID>()>;
  // True when the assertion was released.
  using AssertionReleaser = std::function<bool(platform::PowerAssertionID assertion)>;
  // Waits the duration on the current executor; a stop ends it as cancelled.
  using Sleep = std::function<core::Task<void>(core::Nanoseconds duration)>;
  // Creates an assertion and answers, once, on the main executor, when the
  // system holds it (its id) or with the failure.
  using AssertionAwaiter =
      std::function<void(std::function<void(MacActionResult<platform::PowerAssertionID> created)> answered)>;

  // The host's: an idle-sleep assertion named "VESK Nimbo Keep Awake", any
  // refusal being an internal failure; and its release. `power` must
  // outlive the results.
  static AssertionCreator assertionCreator(platform::PowerAssertions &power);
  static AssertionReleaser assertionReleaser(platform::PowerAssertions &power);
  // The host's creator for a caller that waits: the same assertion, its
  // answer once the system's power service gave it; a refusal, an answer
  // of another kind or none within the bound is an internal failure with
  // the service's sentence.
  static AssertionAwaiter assertionAwaiter(platform::PowerAssertions &power);
  // A wait on the executor's clock.
  static Sleep executorSleep();

  // `mainExecutor` must outlive the controller.
  MacKeepAwakeController(core::Executor &mainExecutor, AssertionCreator createAssertion,
                         AssertionReleaser releaseAssertion, Sleep sleep = executorSleep(),
                         AssertionAwaiter awaitAssertion = {});
  // A pending expiry then finds the controller gone and does nothing.
  ~MacKeepAwakeController();
  MacKeepAwakeController(const MacKeepAwakeController &) = delete;
  MacKeepAwakeController &operator=(const MacKeepAwakeController &) = delete;

  MacActionResult<> setDuration(domain::MacKeepAwakeDuration duration);
  // The same, answered through `completion` once the system answered: with
  // an awaiter, a new period begins only once its assertion is held, and a
  // refused one fails with the state unchanged. A request overtaken by a
  // later one lets its assertion go and answers success (the later choice
  // stands). Without an awaiter, or for off, at once.
  void setDuration(domain::MacKeepAwakeDuration duration, std::function<void(MacActionResult<>)> completion);
  // The system refused `assertion` after it was made (its service answers
  // later than the request): when it is the one in force, keep-awake is
  // off, as it truly is. True when that changed anything.
  bool assertionRefused(platform::PowerAssertionID assertion);

  domain::MacKeepAwakeDuration activeDuration() const { return activeDuration_; }
  // On the main executor's clock.
  std::optional<core::Instant> expiresAt() const { return expiresAt_; }
  std::optional<platform::PowerAssertionID> assertionID() const { return assertionID_; }
  // Assertions whose release the system refused, still to be released.
  const std::vector<platform::PowerAssertionID> &pendingReleases() const { return pendingReleases_; }

private:
  void retryPendingReleases();
  // Steps 2 on of a new period, with its assertion created.
  MacActionResult<> hold(domain::MacKeepAwakeDuration duration, platform::PowerAssertionID created);
  void cancelExpiration();
  void startExpiration(domain::MacKeepAwakeDuration duration, platform::PowerAssertionID assertion);
  void expire(platform::PowerAssertionID assertion);

  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.keepAwake"};
  core::Executor &main_;
  AssertionCreator createAssertion_;
  AssertionReleaser releaseAssertion_;
  Sleep sleep_;
  AssertionAwaiter awaitAssertion_;
  // Counts the changes asked for, so an answer that comes after a later
  // change knows it was overtaken.
  std::uint64_t changes_ = 0;
  std::optional<platform::PowerAssertionID> assertionID_;
  std::optional<std::stop_source> expiration_;
  domain::MacKeepAwakeDuration activeDuration_ = domain::MacKeepAwakeDuration::off;
  std::optional<core::Instant> expiresAt_;
  std::vector<platform::PowerAssertionID> pendingReleases_;
  // Lets a finished expiry find out whether the controller still exists.
  std::shared_ptr<MacKeepAwakeController *> self_;
};

} // namespace vesk::clients
