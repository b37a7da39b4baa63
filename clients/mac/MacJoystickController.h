#pragma once

// The joystick on this computer: three continuous motions driven by the
// latest deflection (moving the pointer, scrolling, holding an arrow key
// with auto-repeat), the discrete joystick actions (a left click at the
// pointer, Return, and the window actions that tile, maximise, restore and
// minimise the frontmost window), and a watchdog that stops every motion
// when the controller falls silent.
//
// Everything runs on the main executor, the loops too: each motion is a
// timer chain that reads the current vector at its next tick, so an update
// between ticks changes only the vector. The timers belong to the
// controller, so a loop that is cancelled (or whose controller has gone)
// never ticks again and posts nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clients/ClientJoystick.h"
#include "core/Error.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "core/Timer.h"
#include "domain/ControllerAction.h"
#include "domain/ControllerActionResult.h"
#include "domain/ControllerRealtimeInput.h"
#include "observability/ObservabilityCenter.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/input/GnomeWindowShortcuts.h"
#include "platform/input/InputEvents.h"
#include "platform/screens/Screens.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

using MacControlResult = core::Expected<void, domain::ControllerActionError>;

// The effects the controller has on the system, given at construction so
// that its logic runs without the platform. Points are in global display
// coordinates: origin at the top left of the primary display, y downwards.
struct MacJoystickEffects {
  std::function<bool()> accessibilityTrusted;
  // Where the system has the pointer; none when no event can be made to
  // read it from.
  std::function<std::optional<platform::EventLocation>()> pointerLocation;
  // Each poster answers whether its event was posted.
  // Moves the pointer by (dx, dy) from wherever the system has it, which
  // keeps it on the displays (a fraction of a pixel is the input service's
  // to carry).
  std::function<bool(double dx, double dy)> postPointerMotion;
  std::function<bool(bool down, platform::EventLocation point)> postMouseButton;
  // Posts the distance scrolled as content moves: the host's turns it into a
  // continuous pixel scroll of horizontal -x and vertical -y.
  std::function<bool(std::int32_t x, std::int32_t y)> postScroll;
  // A key event to the system's event stream.
  std::function<bool(std::uint16_t keyCode, bool down, bool autorepeat)> postKey;
  // A shortcut to the system's event stream: the key pressed and released
  // with the modifiers (`platform::eventFlags`) held.
  std::function<bool(std::uint16_t keyCode, std::uint64_t flags)> postChord;
  // When set, replaces the built-in window actions (answered at once,
  // without reading the window in front).
  std::function<MacControlResult(domain::MacWindowAction action)> windowActionOverride;
};

// The host's effects: trust from the Accessibility service, and events made
// and posted through the input injector to the system's stream. Both
// services must outlive the effects.
MacJoystickEffects macJoystickEffects(platform::AccessibilityService &accessibility,
                                      platform::InputEventService &events);

// One window of one process; it keys the saved frames.
struct WindowIdentity {
  std::int32_t processIdentifier = 0;
  std::size_t elementHash = 0;
  friend bool operator==(const WindowIdentity &, const WindowIdentity &) = default;
};

struct WindowIdentityHash {
  std::size_t operator()(const WindowIdentity &identity) const noexcept;
};

// The frontmost window and where it may go. Both rectangles are in
// Accessibility coordinates (origin at the primary display's top left, y
// downwards, in points).
struct WindowTarget {
  WindowIdentity identity;
  platform::AccessibilityElement window;
  platform::AccessibilityRect frame;
  platform::AccessibilityRect visibleFrame;
};

// The visible frame, in Accessibility coordinates, of the screen that holds
// a window: the first screen whose frame contains the window's centre, else
// the one it overlaps most (ties and no overlap at all go to the earlier
// screen, so to the primary display). None without screens.
std::optional<platform::AccessibilityRect> chooseScreen(const std::vector<platform::Screen> &screens,
                                                        const platform::AccessibilityRect &window);

// The frame a tile or maximise gives within a visible frame; none for
// restore and minimise.
std::optional<platform::AccessibilityRect> tiledFrame(domain::MacWindowAction action,
                                                      const platform::AccessibilityRect &visible);

class MacJoystickController final : public ClientJoystick {
public:
  static constexpr double deadZone = 0.14;
  static constexpr core::Nanoseconds tick = std::chrono::milliseconds(16);
  // A late tick never moves more than this much time's worth.
  static constexpr double maximumTimeStep = 0.05;
  static constexpr double pointerSpeed = 840; // points per second at full deflection
  static constexpr double pointerExponent = 2.2;
  static constexpr double scrollSpeed = 1400; // pixels per second at full deflection
  static constexpr double scrollExponent = 2;
  static constexpr core::Nanoseconds arrowRepeat = std::chrono::milliseconds(55);
  static constexpr std::uint16_t returnKeyCode = 36;

  // The services and `mainExecutor` must outlive the controller. The host
  // passes the link's realtime watchdog interval.
  MacJoystickController(core::Executor &mainExecutor, MacJoystickEffects effects,
                        platform::AccessibilityService &accessibility,
                        platform::Workspace &workspace, platform::ScreenService &screens,
                        core::Nanoseconds realtimeWatchdogInterval);
  MacJoystickController(const MacJoystickController &) = delete;
  MacJoystickController &operator=(const MacJoystickController &) = delete;

  // One realtime input. A pointer or scroll input releases the held arrow,
  // a pointer input stops scrolling, a scroll input stops the pointer, and
  // an arrow stops both. A successful input arms the watchdog; a failed one
  // cancels it and stops every motion. Brightness and volume are not
  // joystick input: they fail with internalFailure and change nothing.
  MacControlResult handleRealtimeInput(const domain::ControllerRealtimeInput &input);
  // Invalidates the pending watchdog, so that it stops nothing.
  void cancelRealtimeWatchdog() override;
  // Stops the pointer and scrolling and releases the held arrow; the result
  // is the release's.
  MacControlResult stopMotion() override;
  // A pointer or scroll deflection from another client, as the same
  // realtime input of the Mac's own.
  MacControlResult move(ClientJoystickMotion motion, const domain::MacJoystickVector &vector) override;

  // What a shortcut `perform` sent leaves a named window holding once the
  // desktop took its chord: the tile or maximise, or none after a restore.
  struct WindowShortcutRecord {
    std::string window;
    std::optional<domain::MacWindowAction> action;
  };
  // An action's answer, with the record of the shortcut it sent to a named
  // window, if any, which its caller hands back with the desktop's answer
  // (`windowShortcutAnswered`).
  using ActionDone = std::function<void(MacControlResult result, std::optional<WindowShortcutRecord> record)>;

  // A discrete joystick action, after the Accessibility trust check:
  // `done` once, at once for a click and Return, on the main executor
  // once the window in front was read for a window action (never after
  // the controller has gone).
  void perform(const domain::MacJoystickAction &action, ActionDone done);
  // The left click at the pointer, without the trust check.
  MacControlResult click();
  // A window action on the window in front as a reading begun now finds
  // it, without the trust check.
  void performWindowAction(domain::MacWindowAction action, ActionDone done);

  // The window of the application of `process` that Accessibility gives
  // (its focused, else its main window), its frame and its screen's
  // visible frame; none when any of them cannot be found.
  std::optional<WindowTarget> targetWindow(pid_t process);
  // Sets the position and then, only when that was accepted, the size.
  bool applyFrame(const platform::AccessibilityRect &frame,
                  const platform::AccessibilityElement &window);

  // Where the desktop's own shortcuts move the window in front (GNOME on
  // Wayland, whose windows no other program can move): a window the
  // desktop does not tell is acted on by sending them. GNOME's tiling is a
  // toggle and its restore does something with nothing to restore, so
  // what each window holds of what was sent is kept, by the window's key
  // in the reading (Workspace::readFront): a repeated tile or maximise is
  // not sent again, and a restore after none answers
  // focusedApplicationUnavailable. A window without a key keeps no record:
  // each tile is sent (GNOME toggles it), and a restore answers that
  // nothing tiled or maximised is known there. An action on a window
  // whose chord the desktop has not answered yet waits for that answer
  // (`windowShortcutAnswered`), and is then decided as a later press is,
  // on a reading of its own begun then. The desktop's answer always comes:
  // the input answers each chord once every input before it was answered,
  // each within its own bound; a second timer here would decide the press
  // while the chord may still be taken, and send it twice. Records of a
  // key series the readings left behind (a new accessibility bus) are
  // dropped.
  using WindowShortcutReader =
      std::function<core::Expected<platform::GtkAccelerator, std::string>(platform::WindowShortcut)>;
  void setWindowShortcuts(WindowShortcutReader reader) { windowShortcuts_ = std::move(reader); }
  // Windows whose shortcut record is kept, the most: the one written
  // longest ago goes first.
  static constexpr std::size_t maximumShortcutRecords = 64;
  // The desktop's answer to the chord whose record an action gave: taken,
  // it is kept; refused or left unanswered, what the window held is
  // forgotten, since whatever the desktop did with it, nothing sent before
  // is known to hold. Actions waiting on the window are decided then.
  void windowShortcutAnswered(const WindowShortcutRecord &record, bool taken);

  // For inspection by the host's state and by tests.
  bool isPointerMoving() const { return pointerTimer_.isArmed(); }
  bool isScrolling() const { return scrollTimer_.isArmed(); }
  std::optional<domain::MacJoystickDirection> activeArrow() const { return activeArrow_; }
  const domain::MacJoystickVector &pointerVector() const { return pointerVector_; }
  const domain::MacJoystickVector &scrollVector() const { return scrollVector_; }
  std::size_t savedWindowFrameCount() const { return savedWindowFrames_.size(); }

private:
  MacControlResult updatePointerMotion(const domain::MacJoystickVector &vector);
  void updateScrollMotion(const domain::MacJoystickVector &vector);
  MacControlResult updateArrowDirection(domain::MacJoystickDirection direction);
  MacControlResult releaseArrow(std::optional<domain::MacJoystickDirection> direction);
  MacControlResult pressReturn();
  void stopPointer();
  void stopScroll();
  void armRealtimeWatchdog();
  void pointerTick();
  void scrollTick();
  void arrowRepeatTick(domain::MacJoystickDirection direction);
  // The time since the loop's last step, clamped to [0, maximumTimeStep],
  // in seconds; the step's time becomes the last one.
  double takeTimeStep(core::Instant &last);
  // Acts on the window a reading found in front.
  void actOnWindow(domain::MacWindowAction action, const platform::FrontReading &reading, ActionDone done);
  // By the desktop's shortcut, on a window the desktop does not tell;
  // `window` is its key (empty: none).
  void performWindowShortcut(domain::MacWindowAction action, const std::string &window, ActionDone done);
  // Forgets the shortcut records of key series before `series`.
  void noteKeySeries(std::uint64_t series);
  // Writes a record, dropping the one written longest ago at the bound.
  void keepShortcutRecord(const std::string &window, domain::MacWindowAction action);
  // Releases what waits on `window`'s chord: each is decided in order,
  // and those after one that sent a chord again wait for that one.
  void releaseWindow(const std::string &window);

  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.joystick"};
  core::Executor &executor_;
  MacJoystickEffects effects_;
  platform::AccessibilityService &accessibility_;
  platform::Workspace &workspace_;
  platform::ScreenService &screens_;
  core::Nanoseconds realtimeWatchdogInterval_;

  domain::MacJoystickVector pointerVector_;
  core::Timer pointerTimer_;
  core::Instant pointerLast_{};
  domain::MacJoystickVector scrollVector_;
  core::Timer scrollTimer_;
  core::Instant scrollLast_{};
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  core::Timer arrowRepeatTimer_;
  std::optional<domain::MacJoystickDirection> activeArrow_;
  core::Timer realtimeWatchdogTimer_;
  std::uint64_t realtimeGeneration_ = 0;
  std::unordered_map<WindowIdentity, platform::AccessibilityRect, WindowIdentityHash>
      savedWindowFrames_;
  WindowShortcutReader windowShortcuts_;
  // The last tile or maximise the desktop took for each keyed window, with
  // when it was written (a count).
  struct ShortcutRecord {
    domain::MacWindowAction action;
    std::uint64_t written = 0;
  };
  std::map<std::string, ShortcutRecord> shortcutsSent_;
  std::uint64_t recordsWritten_ = 0;
  std::uint64_t keySeries_ = 0;
  // The windows whose chord the desktop has not answered yet, with the
  // actions waiting on each.
  struct Unanswered {
    std::vector<std::function<void()>> waiting;
  };
  std::map<std::string, std::unique_ptr<Unanswered>> unanswered_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vesk::clients
