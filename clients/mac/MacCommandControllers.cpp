/*
 * Turns remote requests into Mac actions: a Return keystroke, a timed key hold, desktop commands,
 * display sleep and brightness steps. The controllers reach the system through functions given to
 * their constructors, and the static factories here build such functions over platform services
 * held by reference, so those services must outlive them. Paths that post input check
 * accessibility trust first and report permissionDenied without it. Outcomes come back as a
 * MacActionResult or through a completion, which may run before the call returns or later.
 */
#include "clients/mac/MacCommandControllers.h"

#include <utility>

#include "automation/InputInjector.h"
#include "core/Task.h"

namespace vesk::clients {

namespace {

using domain::ControllerActionFailure;
using domain::MacSystemCommand;

// These values are the sole argument of the error log calls below, one for each failure point, so
// they must stay distinct for a log entry to show which step failed.
constexpr std::uint32_t returnUntrustedLine = 50;
constexpr std::uint32_t returnNoTargetLine = 54;
constexpr std::uint32_t returnNotPostedLine = 58;
constexpr std::uint32_t siriUntrustedLine = 106;
constexpr std::uint32_t siriDownNotPostedLine = 111;
constexpr std::uint32_t siriUpNotPostedLine = 122;

// The hold runs apart from the controller, so a press finishes even when
// the controller has gone. The executor outlives it (the controller's
// contract). An interrupted wait still releases the key.
core::Task<bool> holdThenRelease(core::Nanoseconds hold, MacSiriController::KeyPoster postKey) {
  co_await core::delay(hold);
  co_return postKey(false);
}

} // namespace

MacReturnKeyController::MacReturnKeyController(MacTrustCheck accessibilityTrusted, TargetProvider targetProvider,
                                               ReturnPoster postReturn)
    : accessibilityTrusted_(std::move(accessibilityTrusted)), targetProvider_(std::move(targetProvider)),
      postReturn_(std::move(postReturn)) {}

MacReturnKeyController::TargetProvider MacReturnKeyController::frontmostTargetProvider(platform::Workspace &workspace) {
  return workspaceFrontReader(workspace);
}

MacReturnKeyController::ReturnPoster MacReturnKeyController::returnPoster(platform::InputEventService &events) {
  return [&events](const MacReturnTarget &target) {
    // The unnamed window in front takes the keys that go to the focus.
    return automation::InputInjector::postKeyStroke(events, automation::InjectedKeyStroke{returnKeyCode},
                                                    target.named
                                                        ? automation::AutomationTarget::process(target.processIdentifier)
                                                        : automation::AutomationTarget::global());
  };
}

// Works in a fixed order: trust, then the front target, then the keystroke, with each failure
// ending the chain. The Uuid argument is ignored, so the key goes to whatever is in front when the
// reading arrives. The trust failure completes inside this call.
void MacReturnKeyController::pressReturn(const std::optional<core::Uuid> &, ReturnCompletion completion) {
  if (!accessibilityTrusted_()) {
    logger_.error(returnUntrustedLine);
    return completion(macFailure(ControllerActionFailure::permissionDenied));
  }
  // The reading may arrive after the controller has been destroyed, so the callback carries a weak
  // reference to alive_ beside the raw this. The weak reference only detects destruction and does
  // not prevent it, so the callback must not run concurrently with the destructor.
  targetProvider_([this, alive = std::weak_ptr<bool>(alive_),
                   completion = std::move(completion)](const platform::FrontReading &reading) {
    // Nothing may touch a member before this test. When the controller has gone, the completion is
    // dropped without being called, so a caller must not count on an answer after destroying it.
    if (alive.expired())
      return;
    auto target = frontmostTarget(reading);
    if (!target) {
      logger_.error(returnNoTargetLine);
      // Both branches give the same failure kind, but a target that cannot be told also passes its
      // own sentence on to the caller.
      if (target.error().cannotBeTold)
        return completion(core::Unexpected(domain::ControllerActionError(
            ControllerActionFailure::focusedApplicationUnavailable, target.error().sentence)));
      return completion(macFailure(ControllerActionFailure::focusedApplicationUnavailable));
    }
    if (!postReturn_(*target)) {
      logger_.error(returnNotPostedLine);
      return completion(macFailure(ControllerActionFailure::keyEventUnavailable));
    }
    // Success returns the target that received the key, so the caller can tell where it went.
    completion(*target);
  });
}

MacSiriController::MacSiriController(core::Executor &mainExecutor, MacTrustCheck accessibilityTrusted,
                                     KeyPoster postKey, core::Nanoseconds holdDuration,
                                     Availability unavailable)
    : main_(mainExecutor), accessibilityTrusted_(std::move(accessibilityTrusted)), postKey_(std::move(postKey)),
      holdDuration_(holdDuration), unavailable_(std::move(unavailable)) {}

MacSiriController::KeyPoster MacSiriController::globalKeyPoster(platform::InputEventService &events) {
  return [&events](bool down) {
    return automation::InputInjector::postKeyEvent(events, automation::InjectedKeyStroke{siriKeyCode}, down, false,
                                                   automation::AutomationTarget::global());
  };
}

// Every check comes before the key event, so a refusal posts nothing and needs no release. Success
// leaves the key down, and the caller must follow it with holdAndRelease.
MacActionResult<> MacSiriController::pressDown() {
  if (!accessibilityTrusted_()) {
    logger_.error(siriUntrustedLine);
    return macFailure(ControllerActionFailure::permissionDenied);
  }
  // The availability check is optional: an empty function is skipped. When it returns a reason,
  // that text becomes the error and no key is posted.
  if (unavailable_)
    if (auto why = unavailable_())
      return core::Unexpected(domain::ControllerActionError(ControllerActionFailure::keyEventUnavailable, *why));
  if (!postKey_(true)) {
    logger_.error(siriDownNotPostedLine);
    return macFailure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

// Expects the key to be down already. The task gets its own copy of postKey_ and the callback its
// own copy of logger_, so neither needs this once started.
void MacSiriController::holdAndRelease(MacActionCompletion completion) {
  core::start(main_, holdThenRelease(holdDuration_, postKey_),
              [logger = logger_, completion = std::move(completion)](core::TaskResult<bool> released) {
                // Two things can go wrong: the task itself may fail, or it may finish with false
                // because the release was not posted. Both are reported as keyEventUnavailable.
                if (released && *released) {
                  completion({});
                  return;
                }
                logger.error(siriUpNotPostedLine);
                completion(macFailure(ControllerActionFailure::keyEventUnavailable));
              });
}

// A failed press completes at once and starts no hold. Otherwise the completion waits for the
// release, so success means both events were posted.
void MacSiriController::startListening(MacActionCompletion completion) {
  if (auto down = pressDown(); !down) {
    completion(std::move(down));
    return;
  }
  holdAndRelease(std::move(completion));
}

MacMediaKeyPresser desktopMediaKeyPresser(platform::MediaKeys &keys) {
  return [&keys](std::int32_t code, platform::DesktopAnswered answered) -> platform::DesktopAnswer {
    auto key = platform::mediaKeyForCode(code);
    // A code that maps to no media key is refused through the return value, and answered is never
    // called for it.
    if (!key)
      return platform::desktopRefusal(platform::DesktopRefusalKind::notDone);
    return keys.press(*key, std::move(answered));
  };
}

MacRemoteCommandController::MacRemoteCommandController(MacTrustCheck accessibilityTrusted,
                                                       CommandPerformer performCommand,
                                                       MacMediaKeyPresser pressSpecialKey, ShortcutPoster postShortcut,
                                                       AsyncEffect sleepDisplay)
    : accessibilityTrusted_(std::move(accessibilityTrusted)), performCommand_(std::move(performCommand)),
      pressSpecialKey_(std::move(pressSpecialKey)), postShortcut_(std::move(postShortcut)),
      sleepDisplay_(std::move(sleepDisplay)) {}

MacRemoteCommandController::CommandPerformer MacRemoteCommandController::desktopCommands(platform::Desktop &desktop) {
  return [&desktop](platform::DesktopCommand command, platform::DesktopAnswered answered) {
    return desktop.performCommand(command, std::move(answered));
  };
}

MacRemoteCommandController::ShortcutPoster
MacRemoteCommandController::globalShortcutPoster(platform::InputEventService &events) {
  return [&events](std::uint16_t keyCode, std::uint64_t flags) {
    return automation::InputInjector::postKeyStroke(events, keyCode, flags, automation::AutomationTarget::global());
  };
}

MacRemoteCommandController::AsyncEffect
MacRemoteCommandController::displaySleeper(automation::DisplayPowerService &service, core::Executor &mainExecutor) {
  return [&service, &mainExecutor](std::function<void(bool)> completion) {
    service.sleepDisplays([&mainExecutor, completion = std::move(completion)](bool slept) {
      // The service's callback only posts to the main executor, so the completion runs there
      // whichever thread the service answers on.
      mainExecutor.post([completion, slept] { completion(slept); });
    });
  };
}

MacRemoteCommandController::AsyncEffect MacRemoteCommandController::displaySleeper(platform::DisplayPower &power,
                                                                                 core::Executor &mainExecutor) {
  return [&power, &mainExecutor](std::function<void(bool)> completion) {
    const bool slept = power.sleepDisplays();
    // The result is already known here, but it still goes through the executor so that both
    // overloads deliver it the same way.
    mainExecutor.post([completion = std::move(completion), slept] { completion(slept); });
  };
}

// Commands take three routes: display sleep has its own effect and no trust check, escape is
// posted as a keystroke, and the rest set desktopCommand and fall out of the switch to the shared
// code. The initial value is missionControl, which is why that case only breaks.
void MacRemoteCommandController::perform(MacSystemCommand command, MacActionCompletion completion) {
  platform::DesktopCommand desktopCommand = platform::DesktopCommand::missionControl;
  switch (command) {
  case MacSystemCommand::sleepDisplay:
    sleepDisplay_([completion = std::move(completion)](bool done) {
      completion(done ? MacActionResult<>() : macFailure(ControllerActionFailure::internalFailure));
    });
    return;
  case MacSystemCommand::escape:
    if (!accessibilityTrusted_())
      completion(macFailure(ControllerActionFailure::permissionDenied));
    else if (!postShortcut_(escapeKeyCode, 0))
      completion(macFailure(ControllerActionFailure::keyEventUnavailable));
    else
      completion({});
    return;
  case MacSystemCommand::lockScreen:
    desktopCommand = platform::DesktopCommand::lockScreen;
    break;
  case MacSystemCommand::screenshot:
    desktopCommand = platform::DesktopCommand::screenshot;
    break;
  case MacSystemCommand::showDesktop:
    desktopCommand = platform::DesktopCommand::showDesktop;
    break;
  case MacSystemCommand::spotlight:
    desktopCommand = platform::DesktopCommand::spotlight;
    break;
  case MacSystemCommand::missionControl:
    break;
  }
  // Mission Control is an application: it fails as one that did not open,
  // and asks for no trust.
  const bool application = command == MacSystemCommand::missionControl;
  if (!application && !accessibilityTrusted_()) {
    completion(macFailure(ControllerActionFailure::permissionDenied));
    return;
  }
  // Chosen before the request starts, because the answer handler captures this value and not the
  // command.
  const auto failure =
      application ? ControllerActionFailure::internalFailure : ControllerActionFailure::keyEventUnavailable;
  // The starter uses this to reach performCommand_, while the answer handler owns all it needs and
  // does not depend on the controller.
  platform::awaitDesktopAnswer(
      [this, desktopCommand](platform::DesktopAnswered answered) {
        return performCommand_(desktopCommand, std::move(answered));
      },
      [completion = std::move(completion), failure](platform::DesktopAnswer answer) {
        completion(macResultOf(answer, failure));
      });
}

// The sign of steps picks the key and pressCount decides how often it is pressed. Zero selects the
// down key, so only pressCount determines whether anything is sent.
MacActionResult<> MacRemoteCommandController::adjustBrightness(std::int64_t steps) {
  if (!accessibilityTrusted_())
    return macFailure(ControllerActionFailure::permissionDenied);
  const int presses = pressCount(steps);
  const std::int32_t key = steps > 0 ? brightnessUpKey : brightnessDownKey;
  // Stops at the first refusal without undoing earlier presses: with three presses and the second
  // refused, one has been sent, the third is not tried and the caller gets a failure. The callback
  // passed is empty, so only the immediate answer is looked at.
  for (int index = 0; index < presses; ++index)
    if (auto pressed = pressSpecialKey_(key, {}); !pressed)
      return macResultOf(pressed, ControllerActionFailure::keyEventUnavailable);
  return {};
}

} // namespace vesk::clients
