#pragma once

// The host's own login item: whether the system starts the host when the
// user logs in, and registering or unregistering it. Used on Qt's thread
// (the window's Startup section); each call is a quick file operation,
// made synchronously; nothing calls back.

#include "core/Expected.h"
#include "platform/files/Files.h"

namespace vesk::platform {

enum class LoginItemStatus {
  notRegistered,
  enabled,
  // Registered, waiting for the user's approval in the system's settings.
  requiresApproval,
  // The system does not find the host (its program's path is unknown).
  notFound,
};

class LoginItemService {
public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  // Makes the host start at login.
  virtual core::Expected<void, FileError> registerItem() = 0;
  // Stops it starting at login; not being registered is no failure.
  virtual core::Expected<void, FileError> unregisterItem() = 0;
  // Opens the system's settings of login items, where there are such.
  virtual void openSettings() = 0;
};

} // namespace vesk::platform
