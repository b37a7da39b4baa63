#pragma once

// Synthesized input on a GNOME Wayland session, through the compositor's
// remote-desktop service (org.gnome.Mutter.RemoteDesktop on the session
// bus). Its input reaches Wayland windows, XWayland's windows and the
// compositor's own shortcuts alike, as a keyboard and mouse would, and it
// asks the user nothing. XTest, on such a session, reaches XWayland's
// programs alone.
//
// A session: made when input is first posted (CreateSession, then Start
// on the session), and ended after input has been idle for `idleBound`,
// since GNOME shows a "remote control" indicator for as long as one runs.
// After each Start, where the seat has no keyboard of its own (or that
// cannot be told), a Shift press and release, and a motion by nothing, come
// first, one at a time, each once the one before was answered (on a seat
// with a keyboard, the motion alone: a Shift would reach the focused
// window, and an input method that switches on a lone Shift would flip),
// and the input waits for the last one's answer, where the
// desktop can tell (`keyboardArrival`) for the seat's keyboard, and then,
// where it came, for `keyboardGrace`: on a seat without a keyboard or mouse the session's
// first key or motion brings the device and is lost on the way, and the
// seat's windows take the device only a little later (the answers alone
// let the first key be lost on a loaded machine). The service answers
// only the bus connection that made the session, and ends it when that
// connection goes, so a host that is killed leaves none.
//
// The user's end: the indicator's × ends the session (its `Closed`
// signal; a call after it is answered UnknownMethod). Input is then
// refused, and the desktop is told once (`onChange`); a new session starts
// when the phone's next press or motion begins. (A compositor that leaves
// the bus closes its sessions too: that end is said as the service
// leaving, and its next instance takes input at once.) A press (a key going down
// that is not already down, a button going down) always begins one; the
// rest (a held arrow's repeats, the joystick's motion and scrolling) begins
// one only after `newInteractionGap` of no input: a held joystick or arrow
// sends its input at least every 0.25 s (older input is dropped on its way),
// so what comes after a longer quiet is a new motion.
//
// Every call is bounded by `callBound`. A call that the service refuses or
// does not answer within it fails the session: the session is given back
// (Stop; one the service grants after its bound is stopped as it arrives),
// what waits for it is dropped, and input is unavailable for that cause
// ("GNOME's remote-desktop service did not answer within 2 s", "...
// refused the input: <its reason>") until a session starts again. The next
// input tries again, but not before `retrySpacing` after the failure,
// doubled with each failure in a row up to `maximumRetrySpacing`; what
// comes sooner is refused for the same cause. (A button's release that the
// service refuses is no failure where the session did not press it: mutter
// refuses the release of a press made in an earlier session, and the
// button is up either way.) A
// compositor's new instance on the bus starts without failures.
//
// What the phone is told follows the compositor's answers: `awaitPosted`
// answers once every call made before it was answered (done), or with the
// cause that dropped or failed them; with nothing posted since the last
// one, and nothing unanswered, at once, without a session.
//
// Motions: while one is unanswered, the next waits, and a newer one is
// added to it: a motion is a displacement, so one dropped would be distance
// lost wherever the compositor answers more slowly than a held joystick
// ticks. The sum is held to `maximumSummedMotion` (or the newest motion's
// own length, where that is longer), so that a compositor that stalls
// moves the pointer no farther when it resumes than one late tick would.
//
// Keys are keysyms (the keyboard's own layout is the compositor's): a key
// code of the host's is its key's keysym on a US keyboard (X11InputEvents.h),
// Command being Control and Option Alt, the modifiers pressed before a key
// and released after its press, or after its release where the key holds
// them (a shortcut: `KeyboardEvent::holdsModifiers`). The pointer moves
// by deltas from wherever the compositor has it, which keeps it on its
// monitors; a click is where the pointer is. The compositor does not tell where that is: the null event's
// location is XWayland's view of it where a reader is given (it follows the
// pointer over X windows), else the origin. An absolute move cannot be
// made (no event), nor can a system-defined event (media keys are the
// session's services').
//
// A paste's keys read the clipboard the host has just set on XWayland,
// which the compositor hands on to Wayland windows in its own time: the
// session follows the compositor's clipboard (EnableClipboard, its
// `SelectionOwnerChanged`), so that a paste can wait for the new owner to
// be taken (`watchClipboard`, `awaitClipboardTaken`).
//
// Threads: events are made on the main executor, from copies kept
// current by the bus thread; posting queues them to the bus thread, where
// the session lives. What the desktop is told comes from the bus thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Executor.h"
#include "platform/Subscription.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/input/InputEvents.h"

namespace vesk::platform {

struct GnomeRemoteDesktopOptions {
  // How long a session stays after the last input before it is ended.
  std::chrono::milliseconds idleBound{10'000};
  // How long the service is given to answer each call.
  std::chrono::milliseconds callBound = DBusConnection::answerTimeout;
  // How long after a failed session the next is made, doubled with each
  // failure in a row.
  std::chrono::milliseconds retrySpacing{1'000};
  // Calls `arrived`, from any thread, once the seat has a keyboard that
  // its windows were told of (XWayland's keyboard device is there:
  // X11SeatKeyboard.h), maybe at once, with whether the windows may be
  // being told of it now (it came during the wait, or comes and goes with
  // the sessions; false: it was there all along); the wait ends uncalled
  // when the returned subscription goes (at `keyboardBound`). None: not
  // waited for.
  std::function<Subscription(std::function<void(bool came)> arrived)> keyboardArrival{};
  // How long a session's input waits for that keyboard at most.
  std::chrono::milliseconds keyboardBound{1'000};
  // Whether the seat has a keyboard of its own (X11SeatKeyboard.h), asked
  // at each session's start from the bus thread: then the warm-up is a
  // motion alone, since a key of its would reach the focused window. None:
  // it cannot be told, and the warm-up presses its key.
  std::function<bool()> seatHasKeyboard{};
  // How long, once the warm-up was answered and the keyboard came (or may
  // be coming again), the seat's windows are given to take it before the
  // session's input: the compositor tells each window's program with
  // XWayland, and a loaded machine runs some of them later (the first
  // Return was lost 1 of 8 on headless mutter at a load of 27 on 8
  // processors without it). A keyboard that was there all along needs
  // none.
  std::chrono::milliseconds keyboardGrace{100};
  // After the user's end, the quiet after which input is a new press or
  // motion.
  std::chrono::milliseconds newInteractionGap{500};
  // The clock every reading of the time is taken from: the gap's (main
  // executor) and the spacing's (the bus thread).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Where XWayland has the pointer; none: the origin.
  std::function<std::optional<EventLocation>()> pointerLocation{};
  // Brings the process's window forward, where it is one the desktop can
  // name (an X window through XWayland's EWMH), and calls `done` once it
  // is in front or could not be brought there; none: keys go to whatever
  // window has the focus.
  std::function<void(pid_t process, std::function<void()> done)> bringForward{};
  // Told of a change in what `unavailableReason` says, from the bus thread
  // or the main executor.
  std::function<void()> onChange{};
};

class GnomeRemoteDesktopInput final : public InputEventService,
                                      public std::enable_shared_from_this<GnomeRemoteDesktopInput> {
public:
  static constexpr std::string_view serviceName = "org.gnome.Mutter.RemoteDesktop";
  static constexpr std::string_view servicePath = "/org/gnome/Mutter/RemoteDesktop";
  // Calls waiting for a session to start are kept up to this many, and
  // releases beyond them: a service that is slow to start one must not
  // gather every key. (Motions waiting in a row are one: their sum.)
  static constexpr std::size_t maximumWaitingCalls = 256;
  // The longest motion, in points, that motions waiting in a row add up
  // to: the joystick's farthest move in one late tick (0.05 s at full
  // deflection, 840 points a second).
  static constexpr double maximumSummedMotion = 42;
  // The longest spacing between sessions that fail in a row.
  static constexpr std::chrono::milliseconds maximumRetrySpacing{8'000};
  // Why input is refused after the user ended the session.
  static constexpr std::string_view endedByUser =
      "the remote control was ended on this computer; it starts again at the phone's next press or motion";

  // The service on `buses`' session bus, where it is there now; none
  // where it is not (start-up only: asks the bus). Answers of the clipboard
  // watch go to `main`, which must outlive the service.
  static std::shared_ptr<GnomeRemoteDesktopInput> open(std::shared_ptr<DBusBuses> buses, core::Executor &main,
                                                        GnomeRemoteDesktopOptions options = {});
  ~GnomeRemoteDesktopInput() override;

  // Why input cannot be posted now (the service left the bus, the user
  // ended the session, the service failed the last session's input), none
  // when it can. Any thread.
  std::optional<std::string> unavailableReason() const;
  // The service answers: input reaches every window. Also after the
  // user's end, which refuses the input itself (and says so), so that the
  // phone's held control keeps reaching the input and keeps it refused
  // until it lets go, and after a failure, so that the next press tries
  // again. Any thread.
  bool reachesWindows() const;
  // Presses and releases the key of `keysym` (X's, as Print's) with no
  // modifier; false where input is refused. Main executor.
  bool pressKeysym(std::uint32_t keysym);

  // The sessions made so far, and whether one is started now (for tests).
  std::uint64_t sessionsMade() const;
  bool sessionStarted() const;

  bool createEventSource(EventSourceState state) override;
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source, std::uint16_t keyCode,
                                                bool keyDown) override;
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source, MouseEventType type,
                                             EventLocation location, std::uint32_t button) override;
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source, ScrollUnit unit,
                                                   std::uint32_t wheelCount, std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override;
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override;
  std::optional<InputEvent> createPointerMotionEvent(std::optional<EventSourceState> source, double dx,
                                                     double dy) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override;
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;
  void awaitPosted(DesktopAnswered answered) override;
  void watchClipboard(std::function<void(std::optional<std::uint64_t> mark)> ready) override;
  void awaitClipboardTaken(std::uint64_t mark, std::chrono::milliseconds bound,
                           std::function<void(bool taken)> taken) override;

  struct Session;
  struct Shared;

private:
  GnomeRemoteDesktopInput(std::shared_ptr<DBusBuses> buses, core::Executor &main, GnomeRemoteDesktopOptions options);
  // Main executor: whether input may be made now; after the user's end,
  // a press, or the first input after the gap of quiet, begins again (and
  // is told); every other one is refused and keeps the gap from closing.
  enum class Input { press, continuing };
  bool admits(Input input = Input::continuing);
  void post(const InputEvent &event, std::optional<pid_t> process);

  std::shared_ptr<DBusBuses> buses_;
  GnomeRemoteDesktopOptions options_;
  // What both threads read (the service on the bus, the user's end).
  std::shared_ptr<Shared> shared_;
  // Lives on the bus thread; shared with the work posted there.
  std::shared_ptr<Session> session_;
  // Main executor: when input was last made or refused (the gap after
  // the user's end is counted from it), and the gates of keys that wait
  // for their process's window to come forward.
  std::chrono::steady_clock::time_point lastInput_{};
  std::uint64_t nextGate_ = 0;
  // Main executor: the keys made down and not yet up, so that a held key's
  // repeat is told from a new press.
  std::set<std::uint16_t> keysDown_;
};

} // namespace vesk::platform
