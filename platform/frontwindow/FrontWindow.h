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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

class FrontWindowReader {
public:
  using Answer = std::function<void(const FrontWindowRead &read)>;
  using Change = std::function<void(const std::optional<FrontWindow> &front)>;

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
};

} // namespace vesk::platform
