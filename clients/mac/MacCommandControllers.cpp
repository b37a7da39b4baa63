#include "clients/mac/MacCommandControllers.h"

#include <utility>

#include "automation/InputInjector.h"
#include "core/Task.h"

namespace vesk::clients {

namespace {

using domain::ControllerActionFailure;
using domain::MacSystemCommand;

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
  return [&workspace] { return frontmostTarget(workspace); };
}

MacReturnKeyController::ReturnPoster MacReturnKeyController::returnPoster(platform::InputEventService &events) {
  return [&events](pid_t processIdentifier) {
    return automation::InputInjector::postKeyStroke(events, automation::InjectedKeyStroke{returnKeyCode},
                                                    automation::AutomationTarget::process(processIdentifier));
  };
}

MacActionResult<MacReturnTarget> MacReturnKeyController::pressReturn(const std::optional<core::Uuid> &) {
  if (!accessibilityTrusted_()) {
    logger_.error(returnUntrustedLine);
    return macFailure(ControllerActionFailure::permissionDenied);
  }
  auto target = targetProvider_();
  if (!target) {
    logger_.error(returnNoTargetLine);
    return macFailure(ControllerActionFailure::focusedApplicationUnavailable);
  }
  if (!postReturn_(target->processIdentifier)) {
    logger_.error(returnNotPostedLine);
    return macFailure(ControllerActionFailure::keyEventUnavailable);
  }
  return *target;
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

MacActionResult<> MacSiriController::pressDown() {
  if (!accessibilityTrusted_()) {
    logger_.error(siriUntrustedLine);
    return macFailure(ControllerActionFailure::permissionDenied);
  }
  if (unavailable_)
    if (auto why = unavailable_())
      return core::Unexpected(domain::ControllerActionError(ControllerActionFailure::keyEventUnavailable, *why));
  if (!postKey_(true)) {
    logger_.error(siriDownNotPostedLine);
    return macFailure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

void MacSiriController::holdAndRelease(MacActionCompletion completion) {
  core::start(main_, holdThenRelease(holdDuration_, postKey_),
              [logger = logger_, completion = std::move(completion)](core::TaskResult<bool> released) {
                if (released && *released) {
                  completion({});
                  return;
                }
                logger.error(siriUpNotPostedLine);
                completion(macFailure(ControllerActionFailure::keyEventUnavailable));
              });
}

void MacSiriController::startListening(MacActionCompletion completion) {
  if (auto down = pressDown(); !down) {
    completion(std::move(down));
    return;
  }
  holdAndRelease(std::move(completion));
}

std::optional<MacShortcut> shortcutFor(MacSystemCommand systemCommand) {
  using namespace platform::eventFlags;
  switch (systemCommand) {
  case MacSystemCommand::lockScreen:
    return MacShortcut{12, control | command};
  case MacSystemCommand::screenshot:
    return MacShortcut{20, shift | command};
  case MacSystemCommand::showDesktop:
    return MacShortcut{103, secondaryFunction};
  case MacSystemCommand::spotlight:
    return MacShortcut{49, command};
  case MacSystemCommand::escape:
    return MacShortcut{53, 0};
  case MacSystemCommand::sleepDisplay:
  case MacSystemCommand::missionControl:
    return std::nullopt;
  }
  return std::nullopt;
}

MacRemoteCommandController::MacRemoteCommandController(MacTrustCheck accessibilityTrusted,
                                                       MediaKeyPoster postSpecialKey, ShortcutPoster postShortcut,
                                                       AsyncEffect sleepDisplay, AsyncEffect openMissionControl,
                                                       CommandPerformer performCommand,
                                                       MacSpecialKeyPerformer performSpecialKey,
                                                       CommandAwaiter awaitCommand)
    : accessibilityTrusted_(std::move(accessibilityTrusted)), postSpecialKey_(std::move(postSpecialKey)),
      postShortcut_(std::move(postShortcut)), sleepDisplay_(std::move(sleepDisplay)),
      openMissionControl_(std::move(openMissionControl)), performCommand_(std::move(performCommand)),
      performSpecialKey_(std::move(performSpecialKey)), awaitCommand_(std::move(awaitCommand)) {}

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
      mainExecutor.post([completion, slept] { completion(slept); });
    });
  };
}

MacRemoteCommandController::AsyncEffect MacRemoteCommandController::displaySleeper(platform::DisplayPower &power,
                                                                                 core::Executor &mainExecutor) {
  return [&power, &mainExecutor](std::function<void(bool)> completion) {
    const bool slept = power.sleepDisplays();
    mainExecutor.post([completion = std::move(completion), slept] { completion(slept); });
  };
}

MacRemoteCommandController::AsyncEffect MacRemoteCommandController::missionControlOpener(platform::Workspace &workspace) {
  return [&workspace](std::function<void(bool)> completion) {
    workspace.openApplication("/System/Applications/Mission Control.app", platform::OpenConfiguration{},
                              [completion = std::move(completion)](
                                  core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError>
                                      opened) { completion(opened.has_value()); });
  };
}

void MacRemoteCommandController::perform(MacSystemCommand command, MacActionCompletion completion) {
  // A desktop without Mission Control says so; no Accessibility check.
  if (command == MacSystemCommand::missionControl && performCommand_)
    if (auto performed = performCommand_(command)) {
      completion(std::move(*performed));
      return;
    }
  if (command == MacSystemCommand::missionControl || command == MacSystemCommand::sleepDisplay) {
    auto answer = [completion = std::move(completion)](bool done) {
      completion(done ? MacActionResult<>() : macFailure(ControllerActionFailure::internalFailure));
    };
    (command == MacSystemCommand::missionControl ? openMissionControl_ : sleepDisplay_)(std::move(answer));
    return;
  }
  auto shortcut = shortcutFor(command);
  if (!accessibilityTrusted_()) {
    completion(macFailure(ControllerActionFailure::permissionDenied));
    return;
  }
  if (awaitCommand_ && awaitCommand_(command, completion))
    return;
  if (performCommand_)
    if (auto performed = performCommand_(command)) {
      completion(std::move(*performed));
      return;
    }
  if (!shortcut || !postShortcut_(shortcut->keyCode, shortcut->flags)) {
    completion(macFailure(ControllerActionFailure::keyEventUnavailable));
    return;
  }
  completion({});
}

MacActionResult<> MacRemoteCommandController::adjustBrightness(std::int64_t steps) {
  if (!accessibilityTrusted_())
    return macFailure(ControllerActionFailure::permissionDenied);
  const int presses = pressCount(steps);
  const std::int32_t key = steps > 0 ? brightnessUpKey : brightnessDownKey;
  for (int index = 0; index < presses; ++index) {
    if (performSpecialKey_)
      if (auto performed = performSpecialKey_(key)) {
        if (!*performed)
          return *performed;
        continue;
      }
    if (!postSpecialKey_(key))
      return macFailure(ControllerActionFailure::keyEventUnavailable);
  }
  return {};
}

} // namespace vesk::clients
