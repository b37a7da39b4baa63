#pragma once

// The Mac client's command keys: Return into the frontmost application, a
// held Siri key, the system commands (lock screen, display sleep,
// screenshot, show desktop, Mission Control, Spotlight, Escape) and display
// brightness. Return, Siri and Escape are keys posted as input; the system
// commands and brightness are the desktop's to carry out its own way. The
// controllers take their effects as functions; the static helpers make the
// host's from the platform services. Everything runs on the main executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "automation/DisplayPowerService.h"
#include "clients/mac/MacActionResult.h"
#include "clients/mac/MacKeyPresses.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "domain/ControllerAction.h"
#include "observability/ObservabilityCenter.h"
#include "platform/desktop/Desktop.h"
#include "platform/input/InputEvents.h"
#include "platform/power/PowerAssertions.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

using MacTrustCheck = std::function<bool()>;
// Answered once, on the main executor.
using MacActionCompletion = std::function<void(MacActionResult<> result)>;
// Carries a media or brightness key (its system-defined key number: 16 play
// or pause, 17 next, 18 previous, 2 brighter, 3 dimmer) out by the
// desktop's own means; answers as platform/answers/DesktopAnswer.h says.
using MacMediaKeyPresser =
    std::function<platform::DesktopAnswer(std::int32_t key, platform::DesktopAnswered answered)>;
// The host's: the desktop's media keys, which must outlive the result.
MacMediaKeyPresser desktopMediaKeyPresser(platform::MediaKeys &keys);

// The application that received Return.
using MacReturnTarget = MacFrontmostTarget;

class MacReturnKeyController {
public:
  static constexpr std::uint16_t returnKeyCode = 36;

  // Reads the window in front now.
  using TargetProvider = MacFrontReader;
  // Posts Return to the target's process, or through the focus to the
  // window in front the desktop does not name; true when posted.
  using ReturnPoster = std::function<bool(const MacReturnTarget &target)>;
  using ReturnCompletion = std::function<void(MacActionResult<MacReturnTarget> result)>;

  MacReturnKeyController(MacTrustCheck accessibilityTrusted, TargetProvider targetProvider, ReturnPoster postReturn);

  // The host's: the workspace's reading of the window in front, and key
  // 36 without modifiers to that process alone (to the focus, for the
  // unnamed window in front). Both services must outlive the result.
  static TargetProvider frontmostTargetProvider(platform::Workspace &workspace);
  static ReturnPoster returnPoster(platform::InputEventService &events);

  // Trust, then a reading of the window in front begun now, then Return
  // to it: `completion` once, on the main executor (during the call where
  // trust is missing). Nothing in front, or a window in front that cannot
  // be told, posts nothing and answers `focusedApplicationUnavailable`
  // (the latter with its sentence). A reading answered after the
  // controller has gone answers nothing.
  void pressReturn(const std::optional<core::Uuid> &requestID, ReturnCompletion completion);

private:
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.return"};
  MacTrustCheck accessibilityTrusted_;
  TargetProvider targetProvider_;
  ReturnPoster postReturn_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MacSiriController {
public:
  static constexpr std::uint16_t siriKeyCode = 176;
  static constexpr core::Nanoseconds defaultHoldDuration = std::chrono::milliseconds(800);

  // Posts the key down (true) or up (false); true when posted.
  using KeyPoster = std::function<bool(bool down)>;
  // A sentence when this desktop has no Siri; none where the key starts it.
  using Availability = std::function<std::optional<std::string>()>;

  // `mainExecutor` must outlive every hold.
  MacSiriController(core::Executor &mainExecutor, MacTrustCheck accessibilityTrusted, KeyPoster postKey,
                    core::Nanoseconds holdDuration = defaultHoldDuration, Availability unavailable = {});

  // The host's: key 176 to the system's event stream, without auto-repeat.
  static KeyPoster globalKeyPoster(platform::InputEventService &events);

  // The first half: trust, then the key down.
  MacActionResult<> pressDown();
  // The second half: after the hold on the main executor, the key up, then
  // `completion`. Each press holds for itself, so two presses interleave.
  void holdAndRelease(MacActionCompletion completion);
  // Both halves; a failed first half completes at once.
  void startListening(MacActionCompletion completion);

private:
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.siri"};
  core::Executor &main_;
  MacTrustCheck accessibilityTrusted_;
  KeyPoster postKey_;
  core::Nanoseconds holdDuration_;
  Availability unavailable_;
};

class MacRemoteCommandController {
public:
  static constexpr std::int32_t brightnessUpKey = 2;
  static constexpr std::int32_t brightnessDownKey = 3;
  static constexpr std::uint16_t escapeKeyCode = 53;

  // Carries a desktop command out by the desktop's own means; answers as
  // platform/answers/DesktopAnswer.h says.
  using CommandPerformer =
      std::function<platform::DesktopAnswer(platform::DesktopCommand command, platform::DesktopAnswered answered)>;
  // Posts a key down and up with exactly these flags to the system.
  using ShortcutPoster = std::function<bool(std::uint16_t keyCode, std::uint64_t flags)>;
  // A system effect that answers later, once, on the main executor.
  using AsyncEffect = std::function<void(std::function<void(bool done)> completion)>;

  MacRemoteCommandController(MacTrustCheck accessibilityTrusted, CommandPerformer performCommand,
                             MacMediaKeyPresser pressSpecialKey, ShortcutPoster postShortcut,
                             AsyncEffect sleepDisplay);

  // The host's effects. The desktop, services and executor must outlive
  // the results.
  static CommandPerformer desktopCommands(platform::Desktop &desktop);
  static ShortcutPoster globalShortcutPoster(platform::InputEventService &events);
  // Runs the display-sleep program; its answer is moved to `mainExecutor`.
  static AsyncEffect displaySleeper(automation::DisplayPowerService &service, core::Executor &mainExecutor);
  // Puts the displays to sleep through the platform's display power at
  // once; the answer comes later on `mainExecutor`.
  static AsyncEffect displaySleeper(platform::DisplayPower &power, core::Executor &mainExecutor);

  // Lock screen, screenshot, show desktop, Spotlight and Mission Control
  // are the desktop's commands, Escape a key to the system, display sleep
  // the displays' own. Display sleep and Mission Control need no
  // Accessibility trust; the others do. A command the desktop has not got
  // answers its sentence, as `keyEventUnavailable` (Mission Control, an
  // application that did not open, as `internalFailure`).
  void perform(domain::MacSystemCommand command, MacActionCompletion completion);
  // Brighter for a positive count, dimmer for a negative one, at most four
  // presses, each done once sent.
  MacActionResult<> adjustBrightness(std::int64_t steps);

private:
  MacTrustCheck accessibilityTrusted_;
  CommandPerformer performCommand_;
  MacMediaKeyPresser pressSpecialKey_;
  ShortcutPoster postShortcut_;
  AsyncEffect sleepDisplay_;
};

} // namespace vesk::clients
