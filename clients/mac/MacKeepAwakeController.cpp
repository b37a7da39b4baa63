#include "clients/mac/MacKeepAwakeController.h"

#include <algorithm>
#include <utility>

#include "automation/KeepAwakeService.h"

namespace vesk::clients {

namespace {

using domain::ControllerActionFailure;
using domain::MacKeepAwakeDuration;

constexpr std::uint32_t createFailedLine = 275;
constexpr std::uint32_t replaceReleaseFailedLine = 281;
constexpr std::uint32_t offReleaseFailedLine = 313;
constexpr std::uint32_t expiryReleaseFailedLine = 326;

core::Task<void> sleepOnExecutor(core::Nanoseconds duration) { co_await core::delay(duration); }

// Runs apart from the controller: it owns a copy of the sleep function, so
// the controller may go while it waits. True when the sleep ran its course.
core::Task<bool> waitForExpiry(MacKeepAwakeController::Sleep sleep, core::Nanoseconds duration) {
  auto slept = co_await sleep(duration);
  co_return slept.has_value();
}

} // namespace

MacKeepAwakeController::AssertionCreator MacKeepAwakeController::assertionCreator(platform::PowerAssertions &power) {
  return [&power]() -> MacActionResult<platform::PowerAssertionID> {
    if (auto assertion = automation::KeepAwakeAssertions::create(power, assertionName))
      return *assertion;
    return macFailure(ControllerActionFailure::internalFailure);
  };
}

MacKeepAwakeController::AssertionReleaser MacKeepAwakeController::assertionReleaser(platform::PowerAssertions &power) {
  return [&power](platform::PowerAssertionID assertion) {
    return automation::KeepAwakeAssertions::release(power, assertion);
  };
}

MacKeepAwakeController::AssertionAwaiter MacKeepAwakeController::assertionAwaiter(platform::PowerAssertions &power) {
  return [&power](std::function<void(MacActionResult<platform::PowerAssertionID>)> answered) {
    platform::awaitPowerAssertion(
        power, platform::preventUserIdleSystemSleep, platform::powerAssertionLevelOn, assertionName,
        [answered = std::move(answered)](core::Expected<platform::PowerAssertionID, std::string> held) {
          if (held)
            answered(*held);
          else
            answered(core::Unexpected(
                domain::ControllerActionError(ControllerActionFailure::internalFailure, held.error())));
        });
  };
}

MacKeepAwakeController::Sleep MacKeepAwakeController::executorSleep() { return sleepOnExecutor; }

MacKeepAwakeController::MacKeepAwakeController(core::Executor &mainExecutor, AssertionCreator createAssertion,
                                               AssertionReleaser releaseAssertion, Sleep sleep,
                                               AssertionAwaiter awaitAssertion)
    : main_(mainExecutor), createAssertion_(std::move(createAssertion)),
      releaseAssertion_(std::move(releaseAssertion)), sleep_(std::move(sleep)),
      awaitAssertion_(std::move(awaitAssertion)), self_(std::make_shared<MacKeepAwakeController *>(this)) {}

MacKeepAwakeController::~MacKeepAwakeController() {
  *self_ = nullptr;
  cancelExpiration();
}

void MacKeepAwakeController::retryPendingReleases() {
  std::erase_if(pendingReleases_, [this](platform::PowerAssertionID assertion) {
    if (releaseAssertion_(assertion))
      return true;
    logger_.error(expiryReleaseFailedLine);
    return false;
  });
}

void MacKeepAwakeController::cancelExpiration() {
  if (expiration_)
    expiration_->request_stop();
  expiration_.reset();
}

void MacKeepAwakeController::setDuration(MacKeepAwakeDuration duration,
                                         std::function<void(MacActionResult<>)> completion) {
  if (duration == MacKeepAwakeDuration::off || !awaitAssertion_) {
    completion(setDuration(duration));
    return;
  }
  retryPendingReleases();
  const std::uint64_t change = ++changes_;
  awaitAssertion_([self = std::weak_ptr<MacKeepAwakeController *>(self_), duration, change,
                   completion = std::move(completion)](MacActionResult<platform::PowerAssertionID> created) {
    auto owner = self.lock();
    if (!owner || !*owner)
      return;
    auto &controller = **owner;
    if (!created) {
      controller.logger_.error(createFailedLine);
      completion(core::Unexpected(created.error()));
      return;
    }
    if (change != controller.changes_) {
      // A later change stands; this period never began.
      if (!controller.releaseAssertion_(*created))
        controller.pendingReleases_.push_back(*created);
      completion({});
      return;
    }
    completion(controller.hold(duration, *created));
  });
}

MacActionResult<> MacKeepAwakeController::setDuration(MacKeepAwakeDuration duration) {
  ++changes_;
  retryPendingReleases();
  if (duration == MacKeepAwakeDuration::off) {
    cancelExpiration();
    if (assertionID_) {
      if (!releaseAssertion_(*assertionID_)) {
        logger_.error(offReleaseFailedLine);
        return macFailure(ControllerActionFailure::internalFailure);
      }
      assertionID_.reset();
    }
    activeDuration_ = MacKeepAwakeDuration::off;
    expiresAt_.reset();
    if (!pendingReleases_.empty()) {
      logger_.error(offReleaseFailedLine);
      return macFailure(ControllerActionFailure::internalFailure);
    }
    return {};
  }

  auto created = createAssertion_();
  if (!created) {
    logger_.error(createFailedLine);
    return core::Unexpected(created.error());
  }
  return hold(duration, *created);
}

MacActionResult<> MacKeepAwakeController::hold(MacKeepAwakeDuration duration, platform::PowerAssertionID created) {
  if (assertionID_ && !releaseAssertion_(*assertionID_)) {
    // A new assertion that cannot be released either is not left held for good.
    if (!releaseAssertion_(created))
      pendingReleases_.push_back(created);
    logger_.error(replaceReleaseFailedLine);
    return macFailure(ControllerActionFailure::internalFailure);
  }
  cancelExpiration();
  assertionID_ = created;
  activeDuration_ = duration;
  const auto length = std::chrono::seconds(domain::seconds(duration));
  expiresAt_ = main_.now() + length;
  startExpiration(duration, created);
  return {};
}

bool MacKeepAwakeController::assertionRefused(platform::PowerAssertionID assertion) {
  // Never held, so there is nothing to release.
  std::erase(pendingReleases_, assertion);
  if (assertionID_ != assertion)
    return false;
  cancelExpiration();
  assertionID_.reset();
  activeDuration_ = MacKeepAwakeDuration::off;
  expiresAt_.reset();
  return true;
}

void MacKeepAwakeController::startExpiration(MacKeepAwakeDuration duration, platform::PowerAssertionID assertion) {
  expiration_.emplace();
  auto token = expiration_->get_token();
  core::start(main_, waitForExpiry(sleep_, std::chrono::seconds(domain::seconds(duration))),
              [self = std::weak_ptr<MacKeepAwakeController *>(self_), assertion, token](core::TaskResult<bool> slept) {
                if (!slept || !*slept || token.stop_requested())
                  return;
                auto owner = self.lock();
                if (owner && *owner)
                  (*owner)->expire(assertion);
              },
              token);
}

void MacKeepAwakeController::expire(platform::PowerAssertionID assertion) {
  if (assertionID_ != assertion)
    return;
  if (!releaseAssertion_(assertion)) {
    logger_.error(expiryReleaseFailedLine);
    pendingReleases_.push_back(assertion);
  }
  assertionID_.reset();
  activeDuration_ = MacKeepAwakeDuration::off;
  expiresAt_.reset();
  expiration_.reset();
}

} // namespace vesk::clients
