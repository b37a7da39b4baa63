/*
 * Keeps at most one owner for each shared resource in a map, where a missing entry means the
 * resource is free. The joystick lease also runs on a timer that acquire arms and release cancels,
 * so both must go through these methods to keep map and timer in step.
 */
#include "VESK_Nimbo_Helper/ControllerInteractionLeaseManager.h"

namespace vesk::host {

ControllerInteractionLeaseManager::~ControllerInteractionLeaseManager() = default;

std::optional<ControllerInteractionLeaseManager::Owner>
ControllerInteractionLeaseManager::acquire(Resource resource, const std::string &ownerID,
                                           const std::string &ownerName) {
  auto found = owners_.find(resource);
  // The holder itself falls through, which renews its lease and takes over a changed name.
  if (found != owners_.end() && found->second.id != ownerID)
    return found->second;
  owners_[resource] = Owner{ownerID, ownerName};
  if (resource == Resource::joystick)
    scheduleJoystickExpiry(ownerID);
  return std::nullopt;
}

bool ControllerInteractionLeaseManager::isHeld(Resource resource, const std::string &ownerID) const {
  auto found = owners_.find(resource);
  return found != owners_.end() && found->second.id == ownerID;
}

void ControllerInteractionLeaseManager::release(Resource resource, const std::string &ownerID) {
  // Also guards the timer: a late release from a former holder must not cancel the expiry of the
  // present one.
  if (!isHeld(resource, ownerID))
    return;
  owners_.erase(resource);
  if (resource == Resource::joystick)
    joystickExpiryTimer_.cancel();
}

std::set<ControllerInteractionLeaseManager::Resource>
ControllerInteractionLeaseManager::releaseAll(const std::string &ownerID) {
  std::set<Resource> released;
  for (Resource resource : {Resource::dictation, Resource::joystick}) {
    if (isHeld(resource, ownerID)) {
      release(resource, ownerID);
      released.insert(resource);
    }
  }
  return released;
}

std::optional<ControllerInteractionLeaseManager::Owner> ControllerInteractionLeaseManager::owner(Resource resource) const {
  auto found = owners_.find(resource);
  if (found == owners_.end())
    return std::nullopt;
  return found->second;
}

void ControllerInteractionLeaseManager::scheduleJoystickExpiry(const std::string &ownerID) {
  // A renewal re-arms the timer, which cancels the lapse it replaces.
  joystickExpiryTimer_.arm(joystickLeaseDuration, [this, ownerID] {
    // Works on its own copy of the id, since the caller's string may be gone two seconds later.
    if (!isHeld(Resource::joystick, ownerID))
      return;
    // Released before the callback, which therefore finds the joystick free.
    release(Resource::joystick, ownerID);
    if (onJoystickExpiry)
      onJoystickExpiry(ownerID);
  });
}

} // namespace vesk::host
