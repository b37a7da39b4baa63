#pragma once

// Locking the session: the screensaver's Lock on the session bus, else
// logind's Lock on this session's object on the system bus. And the
// lookup of that object, which the backlight's brightness uses too.
//
// Threads: `lock` is called on the main executor and never waits on a bus:
// it answers at once from what is known (whether a screensaver owns its
// name, kept current by the bus's signals, and found again when the
// session bus comes back after it went away; whether logind gave this
// session's object at start and its bus is there) and queues the call on
// the bus thread. A caller that waits hears on the main executor given at
// `open` once the screen was locked, or why not, within the bus's answer
// bound; a lock that neither way carried out and that nobody waits for is
// reported to the desktop's later failures.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "core/Expected.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/answers/DesktopAnswer.h"
#include "platform/failures/DesktopFailures.h"

namespace vesk::platform {

// This session's logind object: by $XDG_SESSION_ID when set, else by the
// host's process id. None when logind does not answer. Bus thread only.
std::optional<std::string> logindSessionPath(DBusConnection &system);

class SessionLock {
public:
  // The service's name where people read of it ("Lock screen is not
  // available: ...").
  static constexpr std::string_view serviceName = "Lock screen";

  // Start-up: waits for the bus thread. Failures go to `failures` when
  // given. The answers to a caller that waits are posted to `answers`
  // (without it, such a caller hears at once that the lock was asked for,
  // and a refusal is a later failure).
  static std::shared_ptr<SessionLock> open(std::shared_ptr<DBusBuses> buses,
                                           std::shared_ptr<DesktopFailures> failures = nullptr,
                                           core::Executor *answers = nullptr);
  ~SessionLock();

  // Whether either way answers now. Any thread.
  bool isAvailable() const;
  // Why the screen cannot be locked now, in the host's words ("no
  // screensaver on the session bus and no logind session"); none when it
  // can. Any thread.
  std::optional<std::string> unavailableReason() const;
  // "the screensaver on the session bus", "logind on the system bus".
  std::string description() const;

  // Queues the lock, or says why the screen cannot be locked (a sentence).
  // Done once the screensaver (or logind after it) locked the screen,
  // which `answered` hears, or why not: refused, an answer of another
  // kind, no answer within the bound. Once this has gone, an answer the
  // bus gives later is dropped. Answers as DesktopAnswer.h says.
  DesktopAnswer lock(DesktopAnswered answered = {});

  struct State;

private:
  // Bus thread: the lock through the screensaver, else logind; `done`
  // gets the outcome as a failure's sentence or success.
  void send(std::chrono::milliseconds timeout, std::function<void(core::Expected<void, std::string>)> done);

  std::shared_ptr<DBusBuses> buses_;
  std::shared_ptr<DesktopFailures> failures_;
  // Written on the bus thread as the screensaver comes and goes.
  std::shared_ptr<std::atomic<bool>> screenSaver_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> logindSession_;
  unsigned watch_ = 0;
  // Where a caller that waits hears (the main executor); closed when this
  // goes.
  std::shared_ptr<core::AnswerPoster> answers_;
};

} // namespace vesk::platform
