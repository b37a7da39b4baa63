#pragma once

// The window in front where the window manager does not name it. On a
// Wayland session the compositor tells other programs nothing of its own
// windows, but the applications that publish accessibility (GTK 3 and 4 do
// by default) tell the accessibility bus's registry which of their windows
// is active. What the host needs of that, and no more: the application and
// process of the window in front, and whether a given window is still the
// one in front (dictation's target, an open waiting for the window it
// launched).
//
// Read only: nothing here turns the desktop's accessibility on (which makes
// every application slower); a reader answers from what applications
// publish by themselves, and from their windows' own words as they come.
//
// Threads: called on the main executor, where answers and changes come;
// the real reader answers `lastRead` from its copy on any thread too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/Expected.h"
#include "platform/Subscription.h"

namespace vesk::platform {

struct FrontWindow {
  // The process of the application the window belongs to.
  pid_t processIdentifier = 0;
  // The application by the host's rule (X11ApplicationIdentifier.h): its
  // desktop-file id where its launch or its GApplication id names an
  // entry, else the name it gives itself; none when nothing names it.
  std::optional<std::string> applicationIdentifier;
  // The name the application gives itself on the accessibility bus.
  std::string applicationName;
  // Which window it is, for as long as it lives: two windows of one
  // process differ here.
  std::string window;
  std::string title;
  // Which accessibility bus it was read on, counted from 1 by the reader:
  // a new bus starts its connections' names again, so that a window of
  // one bus may have the name another's had.
  std::uint64_t bus = 0;

  friend bool operator==(const FrontWindow &, const FrontWindow &) = default;
};

// Why a reading found no window it can vouch for.
struct FrontWindowUnread {
  enum class Kind {
    // The accessibility bus is not there: the reader waits for it, and the
    // window in front is named by other means or not at all, as on a
    // desktop without the bus.
    busMissing,
    // A reading failed while the bus was there (the reader's program hung,
    // ended or could not reach the bus): which window is in front cannot
    // be told.
    readingFailed,
    // No window is active by what the applications said, and one that
    // did not answer when asked (busy or frozen) may hold the window in
    // front (`why` names it). Which window is in front cannot be told,
    // while the reader itself is well.
    unanswered,
  };
  Kind kind = Kind::readingFailed;
  std::string why;

  friend bool operator==(const FrontWindowUnread &, const FrontWindowUnread &) = default;
};

// A reading: the window in front; none when no window of an application
// that publishes accessibility is active (another one may be in front, or
// none); or why none can be vouched for.
using FrontWindowRead = core::Expected<std::optional<FrontWindow>, FrontWindowUnread>;

// One call asked of one application on the accessibility bus, which its
// main loop must answer (the states of its window, or of the application
// itself): an application stopped or busy answers none. A D-Bus ping
// would not tell it, as the bus library answers pings off the main loop.
// How long each asker waits is in FrontWindowAskBounds.h.
struct FrontWindowAsk {
  // The application, as the reader names it: its connection to the bus
  // (a `FrontWindow::window`'s first word).
  std::string application;
  // One of its windows (the object path, a `FrontWindow::window`'s second
  // word); none: the application itself.
  std::optional<std::string> window;
  // The bus it was named on (`FrontWindow::bus`): on another one, the same
  // connection's name may be another application's.
  std::uint64_t bus = 0;
  std::chrono::milliseconds bound{0};

  // The ask about the window the reader named `window` (FrontWindow's
  // `window`, "connection path") on `bus`, or about its application alone.
  static FrontWindowAsk aboutWindow(std::string_view window, std::uint64_t bus, std::chrono::milliseconds bound) {
    const auto space = window.find(' ');
    FrontWindowAsk asked{std::string(window.substr(0, space)), std::nullopt, bus, bound};
    if (space != std::string_view::npos)
      asked.window = std::string(window.substr(space + 1));
    return asked;
  }
  static FrontWindowAsk aboutApplication(std::string_view window, std::uint64_t bus, std::chrono::milliseconds bound) {
    auto asked = aboutWindow(window, bus, bound);
    asked.window.reset();
    return asked;
  }
  friend bool operator==(const FrontWindowAsk &, const FrontWindowAsk &) = default;
};

// The states the host reads of an answer, by their numbers on the bus.
enum class AccessibleState : std::uint32_t {
  active = 1,
  defunct = 6,
  focused = 12,
  showing = 25,
  visible = 30,
};

struct FrontWindowAnswer {
  enum class Kind {
    // Its main loop answered within the bound, with the object's states.
    answered,
    // It, or the bus for it, answered with an error (`why`, the error's
    // name): a window that is gone, an application that left. An error
    // may come from off the application's main loop.
    refused,
    // No answer within the bound (a later one is not told).
    silent,
    // Not asked (`why`): no front-window program runs, or the bus is
    // another one than the ask's.
    unasked,
  };
  Kind kind = Kind::unasked;
  std::string why;
  // The state words as the bus gives them (bit n of word n / 32).
  std::vector<std::uint32_t> states;

  bool has(AccessibleState state) const {
    const auto bit = static_cast<std::uint32_t>(state);
    return bit / 32 < states.size() && (states[bit / 32] & (1u << (bit % 32))) != 0;
  }
  friend bool operator==(const FrontWindowAnswer &, const FrontWindowAnswer &) = default;
};

class FrontWindowReader {
public:
  using Answer = std::function<void(const FrontWindowRead &read)>;
  using Change = std::function<void(const std::optional<FrontWindow> &front)>;
  using AskAnswer = std::function<void(const FrontWindowAnswer &answer)>;

  virtual ~FrontWindowReader() = default;

  // The window in front as last read, without waiting: none before the
  // first reading and after one that failed. Where the reader needs to
  // ask (no program runs, or the window in front went and none said it
  // came), it asks, and the change, if any, comes to the observers.
  virtual std::optional<FrontWindow> lastRead() = 0;
  // How the reader itself is: why its last reading failed for want of
  // the bus or of its own means (`busMissing`, `readingFailed`); none
  // after one that was made (whether or not it found a window, and whether
  // or not every application answered it), and before the first. Main
  // executor.
  virtual std::optional<FrontWindowUnread> lastFailure() = 0;
  // Reads which window is in front: `answer` comes later, never during the
  // call, with a reading that began after the call, within the reader's
  // bound of a reading.
  virtual void read(Answer answer) = 0;
  // The host opened an application by its activation token, which the
  // desktop brings forward: a newer word than any window's (the window in
  // front is that application's, named or not), unless the window in
  // front is that application's already.
  virtual void opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier) = 0;
  // `change` is called whenever the window in front is another than the
  // one last told (a reading, or a window's own word), until the
  // subscription goes.
  virtual Subscription observe(Change change) = 0;
  // Asks one application one call its main loop must answer, within the
  // ask's bound on the main executor's clock: `answer` comes once, later,
  // never during the call (dropped where the reader goes first).
  virtual void ask(const FrontWindowAsk &asked, AskAnswer answer) = 0;
};

} // namespace vesk::platform
