#include "automation/KeepAwakeService.h"

#include <chrono>

namespace vesk::automation {

std::optional<platform::PowerAssertionID> KeepAwakeAssertions::create(platform::PowerAssertions &power,
                                                                      std::string_view name) {
  return power.create(platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, name);
}

bool KeepAwakeAssertions::release(platform::PowerAssertions &power,
                                  platform::PowerAssertionID assertion) {
  return power.release(assertion);
}

KeepAwakeService::KeepAwakeService(platform::PowerAssertions &power, core::Executor &main)
    : power_(power), main_(main), self_(std::make_shared<KeepAwakeService *>(this)) {}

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
                             "macOS rejected the Keep Awake assertion");
  assertionID_ = *assertion;
  std::weak_ptr<KeepAwakeService *> weak = self_;
  expiry_ = main_.postAfter(std::chrono::seconds(seconds), [weak] {
    if (auto self = weak.lock())
      (*self)->disable();
  });
  return {};
}

void KeepAwakeService::disable() {
  expiry_.cancel();
  expiry_ = core::TimerHandle();
  if (auto assertion = std::exchange(assertionID_, std::nullopt))
    KeepAwakeAssertions::release(power_, *assertion);
}

} // namespace vesk::automation
