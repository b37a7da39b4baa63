#pragma once

// Typing text into another application by pasting it: the user's pasteboard
// is captured, the text is written as plain text, Command-V goes to the
// target process, and once the target read it (or, where reads are not
// told, after a short settle) the captured contents go back, unless
// somebody else has written to the pasteboard since the host did.
//
// Where the sequence is given a workspace, the key is the one the target's
// focused window pastes on (a terminal's Control-Shift-V or Shift-Insert on
// X11); a paste by Shift-Insert reads the primary selection, so the text
// goes there too, captured and put back by the same rule.
//
// Pastes of the whole process take turns through one queue on the main
// executor (the host makes one PasteSequence and hands it to every caller
// that pastes): a paste starts only once the one before has restored (or
// decided not to), so no paste captures another paste's text as the user's
// contents. A caller that must check something just before pasting (that
// its target is still the frontmost application) takes a turn first, checks
// inside it, and pastes with that turn.
//
// Where the desktop hands the clipboard the host sets on to its windows
// in its own time (GNOME's compositor, from XWayland's selections to
// Wayland's), the key waits until the desktop has taken the new owner
// (InputEventService::awaitClipboardTaken), at most `handOffBound`; one
// not taken by then is not pasted (the key would paste what was there
// before). The user's contents then go back once the pasted text has been
// read (Pasteboard::onNextRead): the compositor reads it for the window
// only when the window asks. The compositor's own
// clipboard manager reads each new owner as it takes it, with no paste
// made: a read before the key was posted is its, and so is the first read
// after that, before the desktop answered the key
// (InputEventService::awaitPosted), where none came before the key; the
// window's own read may come before that answer.
// The turn passes on once the desktop took the user's contents back (at
// most `handOffBound`), so that the next paste does not take that hand-off
// for its own.
//
// Wherever a pasteboard tells its reads (X11's selections, served by the
// host), a paste is done when the window read the text, answered at that
// read with no settle before it: the user's contents go back once it did,
// at most `readBound` after the desktop took the key. Only the target's
// read counts, as the desktop can tell it: on an X window (X11, or
// XWayland's), a read by the X client the target window belongs to
// (whatever the process says of itself, as inside a pid namespace); on a
// Wayland window the compositor reads for (its key the front-window
// reader's), a read after which the target's application answers one call
// of its main loop within `front_window_ask_bounds::pasteRead`
// (FrontWindow.h's ask), which a stopped or busy application cannot; where
// the desktop names no window, any read after the desktop's own.
//
// A key the window did not read in time (busy: saving, scrolling a build,
// stopped) stays queued in it, and reads whatever the clipboard holds when
// it wakes. So that key owns the clipboard until it is read
// (`PasteOutcome::unread`, its `UnreadPaste` the sequence's `owner`): the
// words stay, with the user's contents kept beside them; nothing else is
// written to the pasteboards, no other key is posted (another paste is
// `heldBack`, said once on `onNotice`), and the user's contents go back
// after the target's late read. The ownership ends with that read, the
// target's window or process going, another program taking the pasteboard
// (the words are no longer what the key reads), the host's stop, or
// `giveUpBound` after the key: then the user's contents go back, said once
// on `onNotice`. Words left where a paste would read them, with no key
// (`leave`), own nothing: their target's later read counts as their paste.
// Where no pasteboard tells reads (the simulated desktop), the settle
// alone decides, and the paste says that the desktop took the key.
//
// A key the desktop did not take (posted, and answered where the desktop
// answers input) is no paste, and the user's contents go back. A caller
// that can read the text back supplies a check, which runs after the read
// (or the settle) and before the restore,
// while the pasted text is still on the pasteboard; the result says
// whether it confirmed the text. The caller bounds the check's wait.
//
// Everything runs on the main executor; the waits (the read, the settle
// from the desktop's answer to the key, the give-up) are on its clock, so
// the main executor keeps serving other work meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Executor.h"
#include "core/Task.h"
#include "core/Time.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/input/InputEvents.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/workspace/Workspace.h"

namespace vesk::automation {

enum class PasteOutcome {
  pasted,       // the text was written and the paste key posted
  textNotSet,   // the pasteboard refused the text; its contents were put back at once
  keyNotPosted, // the paste key could not be posted, or the desktop did not take it
  notHandedOn,  // the desktop did not take the new clipboard in time; its contents were put back
  unread,       // the window did not read the text in time: it is left on the pasteboard (`PasteResult::unread`)
  readLate,     // words left unread were read meanwhile: the paste of them again pasted nothing
  heldBack,     // an earlier key, not read yet, owns the pasteboard: nothing was written nor posted
};

// The window a paste goes to: its process (0 for the window in front that
// the desktop does not name, which the key reaches through the focus), the
// workspace's key for the window (Workspace.h's `FrontReading::window`,
// empty where it keys none) and the series of that key, and its name for
// the host's output (empty: the workspace's name for the process).
struct PasteTarget {
  std::int32_t processIdentifier = 0;
  std::string window;
  std::uint64_t keySeries = 0;
  std::string name;
  friend bool operator==(const PasteTarget &, const PasteTarget &) = default;
};

class UnreadPaste;

struct PasteResult {
  PasteResult(PasteOutcome outcome = PasteOutcome::pasted, bool verified = false,
              std::shared_ptr<UnreadPaste> unread = nullptr)
      : outcome(outcome), verified(verified), unread(std::move(unread)) {}

  PasteOutcome outcome = PasteOutcome::pasted;
  // True only for a paste whose caller's check confirmed the text.
  bool verified = false;
  // The words left, for an `unread` paste.
  std::shared_ptr<UnreadPaste> unread;
  friend bool operator==(const PasteResult &, const PasteResult &) = default;
};

// Words that a window did not read within the bound, left on the
// pasteboards (the clipboard, and the primary selection where the paste
// wrote it), with the user's contents from before them: behind a key that
// waits in the window unread (`ownsPasteboard`), or with no key (`leave`).
// While the words are still there, the target's read of them is the paste:
// the user's contents go back (in a turn of the paste queue asked for as
// the ownership ends, so that a paste that waited for that end comes
// after; a paste in the turn held then puts them back after its own) and
// `onRead` is told. Words with no key pasted again
// (PasteSequence::pasteAgain), the user's contents kept here go back after
// that paste. Once another program took a pasteboard, it is left alone.
// Main executor.
class UnreadPaste {
public:
  struct State;
  explicit UnreadPaste(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // How it stands: its key still unread (or, with no key, its words not
  // read yet); read; given up after `giveUpBound`; or ended otherwise (the
  // pasteboard taken by another program, the target gone, the words
  // pasted again or dropped).
  enum class End { unread, read, givenUp, ended };

  // Called once, on the main executor, when the words were read late and
  // the user's contents put back (or left, where somebody wrote since).
  void onRead(std::function<void()> read);
  bool wasRead() const;
  // Whether a key of these words waits unread in the target: it owns the
  // pasteboard.
  bool ownsPasteboard() const;
  const PasteTarget &target() const;
  // The target's name for the host's output.
  std::string name() const;
  // Gives the words up. With no key, the user's contents go back where the
  // words are still on the pasteboard, and a later read counts no more.
  // Behind a key not read yet, the words stay as the key will read them
  // (true), and the user's contents go back after that read or the bound.
  bool drop();
  // Waits at most `bound` for the key's read or the ownership's end;
  // answers how it stands then.
  core::Task<End> awaitEnd(core::Nanoseconds bound);

  const std::shared_ptr<State> &state() const { return state_; }

private:
  std::shared_ptr<State> state_;
};

// A caller's read-back of the pasted text: true when it found the text in
// its target. A check that fails or is cancelled counts as not confirming.
using PasteCheck = std::function<core::Task<bool>()>;

class PasteQueue;

// The right to paste now. Move-only; the next paste waiting starts once the
// turn is destroyed (or used up by a paste).
class PasteTurn {
public:
  PasteTurn(PasteTurn &&other) noexcept = default;
  PasteTurn &operator=(PasteTurn &&other) noexcept;
  PasteTurn(const PasteTurn &) = delete;
  PasteTurn &operator=(const PasteTurn &) = delete;
  ~PasteTurn();

private:
  friend class PasteQueue;
  friend class PasteSequence;
  explicit PasteTurn(std::shared_ptr<PasteQueue> queue) : queue_(std::move(queue)) {}
  void release();

  std::shared_ptr<PasteQueue> queue_;
};

// How the key of a paste is chosen, and whose read counts.
struct PasteKeys {
  // Chooses the key by the target's focused window, and tells whether the
  // target is still there; none: Command-V.
  platform::Workspace *workspace = nullptr;
  // Holds the text too during a paste by Shift-Insert, which reads it.
  platform::Pasteboard *primarySelection = nullptr;
  // Asks a Wayland target's application whether it runs, at each read the
  // compositor makes for some window; none: any read after the desktop's
  // own counts there.
  platform::FrontWindowReader *frontWindow = nullptr;
};

class PasteSequence {
public:
  // V, pasted with Command (or Command-Shift); Insert, with Shift.
  static constexpr std::uint16_t pasteKeyCode = 9;
  static constexpr std::uint16_t insertKeyCode = 114;
  // How long the target application gets to read the pasteboard before the
  // user's contents go back.
  static constexpr core::Nanoseconds settleDelay = std::chrono::milliseconds(180);
  // How long the desktop is given to take the new clipboard before the key.
  static constexpr std::chrono::milliseconds handOffBound{3'000};
  // How long, where the pasteboard tells its reads, the window is given to
  // read the text after the desktop took the key; past it the text is
  // left for the user (`unread`).
  static constexpr core::Nanoseconds readBound = std::chrono::seconds(3);
  // How long after its key an unread paste owns the pasteboard at most: a
  // window stopped that long is taken as not waking soon, and the user's
  // contents are worth more than its paste.
  static constexpr core::Nanoseconds giveUpBound = std::chrono::seconds(60);

  // The executor, the pasteboards, the event service and the workspace
  // must outlive every paste and turn, including those that outlive this
  // object.
  PasteSequence(core::Executor &mainExecutor, platform::Pasteboard &pasteboard,
                platform::InputEventService &events, PasteKeys keys = {});
  ~PasteSequence();
  PasteSequence(const PasteSequence &) = delete;
  PasteSequence &operator=(const PasteSequence &) = delete;

  // Waits for this process's next turn to paste.
  core::Task<PasteTurn> turn();
  // Waits for a turn, then pastes in it.
  core::Task<PasteResult> paste(std::string text, std::int32_t processIdentifier,
                                PasteCheck check = {});
  // Pastes in a turn of this sequence already taken; the turn ends with the
  // paste. A moved-from turn holds nothing: the paste then waits for one.
  core::Task<PasteResult> paste(PasteTurn turn, std::string text,
                                std::int32_t processIdentifier, PasteCheck check = {});
  core::Task<PasteResult> paste(PasteTurn turn, std::string text, PasteTarget target, PasteCheck check = {});
  // Pastes words left with no key, in a turn already taken: on each
  // pasteboard that still holds them, the user's contents kept with them
  // are what goes back after. Words read meanwhile are not pasted again
  // (`readLate`).
  core::Task<PasteResult> pasteAgain(PasteTurn turn, std::shared_ptr<UnreadPaste> unread, std::string text,
                                     PasteTarget target);
  // Puts the text where the target's paste key would read it and leaves
  // it there, with no key: the target could not be reached in time. As an
  // unread paste (`unread`, its words kept), whose read counts as above;
  // `again`, where given, is words left before, as for `pasteAgain`.
  core::Task<PasteResult> leave(PasteTurn turn, std::string text, PasteTarget target,
                                std::shared_ptr<UnreadPaste> again = nullptr);

  // The paste whose key, unread, owns the pasteboard now; none where none
  // does. Asked, it ends where the pasteboard was taken by another program
  // or the target went.
  std::shared_ptr<UnreadPaste> owner();
  // What the stop says where a key is unread then, naming its window.
  std::optional<std::string> stopLine();
  // A line for the host's output, on the main executor: a paste held back
  // while an unread key owns the pasteboard, an ownership given up.
  void onNotice(std::function<void(const std::string &line)> notice);

private:
  // The turn, where it holds one.
  static std::optional<PasteTurn> heldTurn(PasteTurn turn);

  core::Executor &main_;
  platform::Pasteboard &pasteboard_;
  platform::InputEventService &events_;
  PasteKeys keys_;
  std::shared_ptr<PasteQueue> queue_;
};

} // namespace vesk::automation
