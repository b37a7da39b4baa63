#pragma once

// Locking the session: the screensaver's Lock on the session bus, else
// logind's Lock on this session's object on the system bus. And the
// lookup of that object, which the backlight's brightness uses too.
//
// Threads: `lock` is called on the main executor and never waits on a bus:
// it answers from what is known (whether a screensaver owns its name, kept
// current by the bus's signals; whether logind gave this session's object
// at start) and queues the call on the bus thread. A lock that neither
// way carried out is reported to the desktop's later failures.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/Expected.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/desktop/DesktopFailures.h"

namespace vesk::platform {

// This session's logind object: by $XDG_SESSION_ID when set, else by the
// host's process id. None when logind does not answer. Bus thread only.
std::optional<std::string> logindSessionPath(DBusConnection &system);

class SessionLock {
public:
  // Start-up: waits for the bus thread. Failures go to `failures` when
  // given.
  static std::shared_ptr<SessionLock> open(std::shared_ptr<DBusBuses> buses,
                                           std::shared_ptr<DesktopFailures> failures = nullptr);

  // Whether either way answers now.
  bool isAvailable() const { return screenSaver_->load() || logindSession_.has_value(); }
  // "the screensaver on the session bus", "logind on the system bus".
  std::string description() const;

  // Queues the lock, or says why the screen cannot be locked.
  core::Expected<void, std::string> lock();

private:
  std::shared_ptr<DBusBuses> buses_;
  std::shared_ptr<DesktopFailures> failures_;
  // Written on the bus thread as the screensaver comes and goes.
  std::shared_ptr<std::atomic<bool>> screenSaver_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> logindSession_;
};

} // namespace vesk::platform
