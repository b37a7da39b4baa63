/*
 * Moves a login item between statuses in memory; each attempt is counted before the failure check,
 * so refused ones count too.
 */
#include "platform/simulated/SimulatedLoginItems.h"

namespace vesk::platform {

core::Expected<void, FileError> SimulatedLoginItems::registerItem() {
  ++registrations_;
  if (failure_)
    return core::Unexpected(*failure_);
  status_ = approvalRequired_ ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
  return {};
}

core::Expected<void, FileError> SimulatedLoginItems::unregisterItem() {
  ++unregistrations_;
  if (failure_)
    return core::Unexpected(*failure_);
  status_ = LoginItemStatus::notRegistered;
  return {};
}

// Other statuses stay as they are, so approving an unregistered item does not enable it.
void SimulatedLoginItems::approve() {
  if (status_ == LoginItemStatus::requiresApproval)
    status_ = LoginItemStatus::enabled;
}

} // namespace vesk::platform
