/*
 * Asks the power service for assertions that hold off idle system sleep, and pairs each one the
 * service keeps with a timer that releases it. A request passes through a callback that checks a
 * change counter before storing the id, so an answer that was overtaken is released instead of
 * kept. Turning off, asking again and expiry all go through `disable`, which moves that counter
 * on. A loss reported from outside is matched by id across the registered services.
 */
#include "automation/KeepAwakeService.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace vesk::automation {

std::optional<platform::PowerAssertionID> KeepAwakeAssertions::create(platform::PowerAssertions &power,
                                                                      std::string_view name) {
  // Any failure becomes an empty optional here, so the caller does not learn the reason.
  auto made = power.create(platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, name);
  if (!made)
    return std::nullopt;
  return *made;
}

bool KeepAwakeAssertions::release(platform::PowerAssertions &power,
                                  platform::PowerAssertionID assertion) {
  return power.release(assertion);
}

bool KeepAwakeRefusals::refused(platform::PowerAssertionID assertion) {
  std::erase_if(services_, [](const auto &service) { return service.expired(); });
  // Ids are the one power service's, so at most one service holds it.
  for (const auto &weak : services_)
    if (auto service = weak.lock(); service && (*service)->assertionRefused(assertion))
      return true;
  return false;
}

void KeepAwakeRefusals::add(std::weak_ptr<KeepAwakeService *> service) {
  std::erase_if(services_, [](const auto &known) { return known.expired(); });
  services_.push_back(std::move(service));
}

// `self_` owns only a pointer to this object, so weak copies of it expire with the service and do
// not prolong its life.
KeepAwakeService::KeepAwakeService(platform::PowerAssertions &power, core::Executor &main,
                                   KeepAwakeRefusals *refusals)
    : power_(power), main_(main), self_(std::make_shared<KeepAwakeService *>(this)) {
  if (refusals)
    refusals->add(self_);
}

KeepAwakeService::~KeepAwakeService() {
  if (assertionID_)
    KeepAwakeAssertions::release(power_, *assertionID_);
}

core::Task<AutomationResult<void>> KeepAwakeService::enable(std::int64_t seconds) {
  // Checked before `disable`, so a request out of range leaves a running period untouched.
  if (seconds < 1 || seconds > maximumSeconds)
    co_return automationFailure(AutomationFailure::invalidRequest,
                                "Keep Awake must be between 1 second and 24 hours");
  disable();
  // From 0, `disable` makes the counter 1 and this makes it 2; a `disable` before the answer makes
  // it 3, and the answer for 2 no longer matches.
  const std::uint64_t change = ++changes_;
  // The answer is taken where it arrives (the main executor), whether or
  // not anyone still waits for it: the service alone decides what it holds.
  std::function<void(std::function<void(AutomationResult<void>)>)> begin =
      [&power = power_, &main = main_, weak = std::weak_ptr<KeepAwakeService *>(self_), change,
       seconds](std::function<void(AutomationResult<void>)> done) {
        // The answer may come after the service is gone, so `power` and `main` are captured by
        // themselves and the service is reached only through `weak`.
        platform::awaitPowerAssertion(
            power, platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, assertionName,
            [&power, &main, weak, change, seconds,
             done = std::move(done)](core::Expected<platform::PowerAssertionID, std::string> held) {
              if (!held) {
                done(automationFailure(AutomationFailure::creationFailed,
                                       std::string(refusedText) + ": " + held.error()));
                return;
              }
              auto self = weak.lock();
              if (!self || (*self)->changes_ != change) {
                // Turned off, asked again or gone meanwhile: what came later
                // stands, and this one was never held.
                KeepAwakeAssertions::release(power, *held);
                done({});
                return;
              }
              KeepAwakeService &service = **self;
              service.assertionID_ = *held;
              service.expiry_ = main.postAfter(std::chrono::seconds(seconds), [weak] {
                if (auto alive = weak.lock())
                  (*alive)->disable();
              });
              done({});
            });
      };
  co_return co_await core::awaitCallback<AutomationResult<void>>(std::move(begin));
}

bool KeepAwakeService::assertionRefused(platform::PowerAssertionID assertion) {
  // An empty `assertionID_` equals no id, so a service holding nothing returns false.
  if (assertionID_ != assertion)
    return false;
  assertionID_.reset();
  expiry_.cancel();
  expiry_ = core::TimerHandle();
  return true;
}

void KeepAwakeService::disable() {
  ++changes_;
  expiry_.cancel();
  expiry_ = core::TimerHandle();
  // The id is cleared before the release, so a second `disable` finds nothing to release.
  if (auto assertion = std::exchange(assertionID_, std::nullopt))
    KeepAwakeAssertions::release(power_, *assertion);
}

} // namespace vesk::automation
