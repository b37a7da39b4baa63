#pragma once

// The simulated login item: any status, a registration that waits for the
// user's approval until `approve`, injected failures, and a count of the
// settings panes opened.

#include <cstddef>
#include <optional>

#include "platform/loginitems/LoginItemService.h"

namespace vesk::platform {

class SimulatedLoginItems final : public LoginItemService {
public:
  explicit SimulatedLoginItems(LoginItemStatus status = LoginItemStatus::notRegistered) : status_(status) {}

  LoginItemStatus status() const override { return status_; }
  // Enabled, or requiresApproval while registrations need approval; an
  // injected failure changes nothing.
  core::Expected<void, FileError> registerItem() override;
  // Not registered; an injected failure changes nothing.
  core::Expected<void, FileError> unregisterItem() override;
  void openSettings() override { ++settingsOpened_; }

  void setStatus(LoginItemStatus status) { status_ = status; }
  // Later registrations wait for approval.
  void setRequiresApproval(bool required) { approvalRequired_ = required; }
  // The user approves in the settings: a waiting registration is enabled.
  void approve();
  // Every later registration or unregistration fails with this, until
  // cleared with none.
  void failChanges(std::optional<FileError> failure) { failure_ = std::move(failure); }

  std::size_t settingsOpened() const { return settingsOpened_; }
  std::size_t registrations() const { return registrations_; }
  std::size_t unregistrations() const { return unregistrations_; }

private:
  LoginItemStatus status_;
  bool approvalRequired_ = false;
  std::optional<FileError> failure_;
  std::size_t settingsOpened_ = 0;
  std::size_t registrations_ = 0;
  std::size_t unregistrations_ = 0;
};

} // namespace vesk::platform
