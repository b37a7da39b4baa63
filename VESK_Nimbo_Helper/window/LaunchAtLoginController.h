#pragma once

// The host's login item as the Startup section shows it: whether it is
// enabled, whether it waits for approval, and why the last change failed.
// The system's registration is the truth; `refresh` copies it in. The
// window makes one over the program's login-item service, and the Overview
// refreshes it each time it is shown. Qt's thread (the GUI thread) only.

#include <functional>
#include <optional>
#include <string>

#include "platform/loginitems/LoginItemService.h"

namespace vesk::window {

class LaunchAtLoginController {
public:
  // Reads the status at once. `service` must outlive the controller.
  explicit LaunchAtLoginController(platform::LoginItemService &service);

  bool isEnabled() const { return isEnabled_; }
  bool requiresApproval() const { return requiresApproval_; }
  // The description of the last failed change, until the next change.
  const std::optional<std::string> &errorMessage() const { return errorMessage_; }
  // Told after every refresh and change.
  void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }

  // enabled: on; requiresApproval: off, waiting; anything else: off.
  void refresh();
  // Clears the message, registers or unregisters, keeps the failure's
  // description, and refreshes whatever happened.
  void setEnabled(bool enabled);
  // "Open Login Items": the system's settings of login items.
  void openLoginItems();

private:
  platform::LoginItemService &service_;
  bool isEnabled_ = false;
  bool requiresApproval_ = false;
  std::optional<std::string> errorMessage_;
  std::function<void()> onChange_;
};

// How a failed change reads for the user: the system's text for its errno,
// else the error's own message.
std::string loginItemFailureDescription(const platform::FileError &error);

} // namespace vesk::window
