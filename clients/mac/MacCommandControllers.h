#pragma once

// The Mac client's command keys as Mac input: Return into the frontmost
// application, a held Siri key, the system commands (lock screen, display
// sleep, screenshot, show desktop, Mission Control, Spotlight, Escape) and
// display brightness. The controllers take their effects as functions; the
// static helpers make the host's from the platform services. Everything
// runs on the main executor.

#include <cstdint>
#include <functional>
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
#include "platform/input/InputEvents.h"
#include "platform/power/PowerAssertions.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

using MacTrustCheck = std::function<bool()>;
// Answered once, on the main executor.
using MacActionCompletion = std::function<void(MacActionResult<> result)>;
// Carries a media or brightness key (its system-defined key number) out by
// the desktop's own means (a media player, the backlight); none: the key is
// posted as input.
using MacSpecialKeyPerformer = std::function<std::optional<MacActionResult<>>(std::int32_t key)>;

// The application that received Return.
using MacReturnTarget = MacFrontmostTarget;

class MacReturnKeyController {
public:
  static constexpr std::uint16_t returnKeyCode = 36;

  using TargetProvider = std::function<std::optional<MacReturnTarget>()>;
  // Posts Return to the process; true when posted.
  using ReturnPoster = std::function<bool(pid_t processIdentifier)>;

  MacReturnKeyController(MacTrustCheck accessibilityTrusted, TargetProvider targetProvider, ReturnPoster postReturn);

  // The host's: the workspace's frontmost application, and key 36 without
  // modifiers to that process alone. Both services must outlive the result.
  static TargetProvider frontmostTargetProvider(platform::Workspace &workspace);
  static ReturnPoster returnPoster(platform::InputEventService &events);

  MacActionResult<MacReturnTarget> pressReturn(const std::optional<core::Uuid> &requestID);

private:
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.return"};
  MacTrustCheck accessibilityTrusted_;
  TargetProvider targetProvider_;
  ReturnPoster postReturn_;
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

// The keyboard shortcut of a system command that is one.
struct MacShortcut {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const MacShortcut &, const MacShortcut &) = default;
};
std::optional<MacShortcut> shortcutFor(domain::MacSystemCommand command);

class MacRemoteCommandController {
public:
  static constexpr std::int32_t brightnessUpKey = 2;
  static constexpr std::int32_t brightnessDownKey = 3;

  using MediaKeyPoster = std::function<bool(std::int32_t key)>;
  // Posts a key down and up with exactly these flags to the system.
  using ShortcutPoster = std::function<bool(std::uint16_t keyCode, std::uint64_t flags)>;
  // A system effect that answers later, once, on the main executor.
  using AsyncEffect = std::function<void(std::function<void(bool done)> completion)>;
  // Carries a shortcut command (or Mission Control) out by the desktop's
  // own means; none: by posting its shortcut (by opening Mission Control).
  using CommandPerformer = std::function<std::optional<MacActionResult<>>(domain::MacSystemCommand command)>;
  // Carries a command out by the desktop's own means and answers once the
  // desktop did: true when it took the command, and `completion` with it
  // (answered later, once, on the main executor); false leaves both to the
  // other ways.
  using CommandAwaiter = std::function<bool(domain::MacSystemCommand command, MacActionCompletion &completion)>;

  MacRemoteCommandController(MacTrustCheck accessibilityTrusted, MediaKeyPoster postSpecialKey,
                             ShortcutPoster postShortcut, AsyncEffect sleepDisplay, AsyncEffect openMissionControl,
                             CommandPerformer performCommand = {}, MacSpecialKeyPerformer performSpecialKey = {},
                             CommandAwaiter awaitCommand = {});

  // The host's effects. The services and executor must outlive the results.
  static ShortcutPoster globalShortcutPoster(platform::InputEventService &events);
  // Runs the display-sleep program; its answer is moved to `mainExecutor`.
  static AsyncEffect displaySleeper(automation::DisplayPowerService &service, core::Executor &mainExecutor);
  // Puts the displays to sleep through the platform's display power at
  // once; the answer comes later on `mainExecutor`.
  static AsyncEffect displaySleeper(platform::DisplayPower &power, core::Executor &mainExecutor);
  // Opens "/System/Applications/Mission Control.app" through the workspace.
  static AsyncEffect missionControlOpener(platform::Workspace &workspace);

  // Display sleep and Mission Control need no Accessibility trust; the
  // shortcuts do. Shortcuts complete at once.
  void perform(domain::MacSystemCommand command, MacActionCompletion completion);
  // Brighter for a positive count, dimmer for a negative one, at most four presses.
  MacActionResult<> adjustBrightness(std::int64_t steps);

private:
  MacTrustCheck accessibilityTrusted_;
  MediaKeyPoster postSpecialKey_;
  ShortcutPoster postShortcut_;
  AsyncEffect sleepDisplay_;
  AsyncEffect openMissionControl_;
  CommandPerformer performCommand_;
  MacSpecialKeyPerformer performSpecialKey_;
  CommandAwaiter awaitCommand_;
};

} // namespace vesk::clients
