#include "automation/KeepAwakeService.h"

#include <chrono>
#include <utility>

namespace vesk::automation {

std::optional<platform::PowerAssertionID> KeepAwakeAssertions::create(platform::PowerAssertions &power,
                                                                      std::string_view name) {
  return power.create(platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, name);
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

AutomationResult<void> KeepAwakeService::enable(std::int64_t seconds) {
  if (seconds < 1 || seconds > maximumSeconds)
    return automationFailure(AutomationFailure::invalidRequest,
                             "Keep Awake must be between 1 second and 24 hours");
  disable();
  auto assertion = KeepAwakeAssertions::create(power_, assertionName);
  if (!assertion)
    return automationFailure(AutomationFailure::creationFailed,
                             "The desktop's power services refused the Keep Awake assertion");
  assertionID_ = *assertion;
  std::weak_ptr<KeepAwakeService *> weak = self_;
  expiry_ = main_.postAfter(std::chrono::seconds(seconds), [weak] {
    if (auto self = weak.lock())
      (*self)->disable();
  });
  return {};
}

bool KeepAwakeService::assertionRefused(platform::PowerAssertionID assertion) {
  if (assertionID_ != assertion)
    return false;
  assertionID_.reset();
  expiry_.cancel();
  expiry_ = core::TimerHandle();
  return true;
}

void KeepAwakeService::disable() {
  expiry_.cancel();
  expiry_ = core::TimerHandle();
  if (auto assertion = std::exchange(assertionID_, std::nullopt))
    KeepAwakeAssertions::release(power_, *assertion);
}

} // namespace vesk::automation
