/*
 * Mirrors the login item's state from the system service: each change is followed by a fresh read,
 * which also tells the listener.
 */
#include "VESK_Nimbo_Helper/window/LaunchAtLoginController.h"

namespace vesk::window {

LaunchAtLoginController::LaunchAtLoginController(platform::LoginItemService &service) : service_(service) {
  // No listener is set yet, so this first read tells nobody.
  refresh();
}

void LaunchAtLoginController::refresh() {
  auto status = service_.status();
  isEnabled_ = status == platform::LoginItemStatus::enabled;
  requiresApproval_ = status == platform::LoginItemStatus::requiresApproval;
  if (onChange_)
    onChange_();
}

void LaunchAtLoginController::setEnabled(bool enabled) {
  errorMessage_.reset();
  auto changed = enabled ? service_.registerItem() : service_.unregisterItem();
  if (!changed)
    errorMessage_ = loginItemFailureDescription(changed.error());
  // Runs after a failure too, so the state shown is the service's and not the one asked for.
  refresh();
}

void LaunchAtLoginController::openLoginItems() { service_.openSettings(); }

std::string loginItemFailureDescription(const platform::FileError &error) {
  return error.errorNumber != 0 ? core::systemErrorText(error.errorNumber) : error.message();
}

} // namespace vesk::window
