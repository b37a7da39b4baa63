#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Executor.h"
#include "core/Timer.h"
#include "domain/ControllerActionResult.h"

namespace vesk::host {

// One controller at a time may use a shared interaction resource; a second
// one that asks learns who holds it. Leases are keyed by device id, not by
// connection. Main executor only.
class ControllerInteractionLeaseManager : public std::enable_shared_from_this<ControllerInteractionLeaseManager> {
public:
  using Resource = domain::ControllerInteractionResource;
  struct Owner {
    std::string id;
    std::string name;
    friend bool operator==(const Owner &, const Owner &) = default;
  };

  // The joystick lease lapses this long after its owner's latest acquire.
  static constexpr core::Nanoseconds joystickLeaseDuration = std::chrono::seconds(2);

  explicit ControllerInteractionLeaseManager(core::Executor &mainExecutor) : executor_(mainExecutor) {}
  ~ControllerInteractionLeaseManager();

  // The holder when another device holds it; otherwise takes (or renews) it
  // under the given name and answers none.
  std::optional<Owner> acquire(Resource resource, const std::string &ownerID, const std::string &ownerName);
  bool isHeld(Resource resource, const std::string &ownerID) const;
  // A release by anyone but the holder does nothing.
  void release(Resource resource, const std::string &ownerID);
  // What the device held, so that the caller can undo its effects.
  std::set<Resource> releaseAll(const std::string &ownerID);

  std::optional<Owner> owner(Resource resource) const;

  // With the device whose joystick lease lapsed.
  std::function<void(const std::string &ownerID)> onJoystickExpiry;

private:
  void scheduleJoystickExpiry(const std::string &ownerID);

  core::Executor &executor_;
  std::map<Resource, Owner> owners_;
  core::Timer joystickExpiryTimer_{executor_};
};

} // namespace vesk::host
