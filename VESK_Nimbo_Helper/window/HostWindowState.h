#pragma once

// What a host window keeps for its life beside its history: the login
// item's controller over the program's login item and the update checker
// made from the bundle. Both live on the window's thread; a window made
// again starts them afresh (the update status idle).

#include <functional>
#include <memory>
#include <string>

#include "VESK_Nimbo_Helper/window/HostUpdateManager.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "VESK_Nimbo_Helper/window/LaunchAtLoginController.h"

namespace vesk::host::window {

class HostWindowState {
public:
  // `changed` is told after every change of either, on the window's
  // thread. `environment` must outlive the state.
  HostWindowState(const HostWindowEnvironment &environment, std::function<void()> changed);
  HostWindowState(const HostWindowState &) = delete;
  HostWindowState &operator=(const HostWindowState &) = delete;

  // None when the program has no login item.
  vesk::window::LaunchAtLoginController *launchAtLogin() const { return launchAtLogin_.get(); }
  const vesk::window::HostUpdateManager &updater() const { return *updater_; }

  // Starts one check on the window's executor (nothing without one); its
  // outcome is the updater's status.
  void checkForUpdates() const;
  // Hands `url` to the system, on the core loop.
  void openURL(std::string url) const;

private:
  const HostWindowEnvironment &environment_;
  std::unique_ptr<vesk::window::LaunchAtLoginController> launchAtLogin_;
  std::unique_ptr<vesk::window::HostUpdateManager> updater_;
};

} // namespace vesk::host::window
