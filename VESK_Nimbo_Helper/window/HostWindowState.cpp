/*
 * Builds a window's login item controller and update checker, both reporting through one callback,
 * and sends out its two requests: the update check to the window's executor, the opening of an
 * address to the host's services.
 */
#include "VESK_Nimbo_Helper/window/HostWindowState.h"

#include "core/Task.h"
#include "platform/workspace/Workspace.h"

namespace vesk::host::window {

HostWindowState::HostWindowState(const HostWindowEnvironment &environment, std::function<void()> changed)
    : environment_(environment),
      updater_(std::make_unique<vesk::window::HostUpdateManager>(environment.bundle, environment.updateOptions)) {
  if (environment.loginItems) {
    launchAtLogin_ = std::make_unique<vesk::window::LaunchAtLoginController>(*environment.loginItems);
    launchAtLogin_->setOnChange(changed);
  }
  // Moved last, because the login item's controller above took its own copy; moving sooner would
  // hand it an empty function.
  updater_->setOnChange(std::move(changed));
}

void HostWindowState::checkForUpdates() const {
  if (environment_.windowExecutor)
    core::start(*environment_.windowExecutor, updater_->check(), [](core::TaskResult<void>) {});
}

void HostWindowState::openURL(std::string url) const {
  environment_.request([url = std::move(url)](HostServices &services) { (void)services.workspace.openURL(url); });
}

} // namespace vesk::host::window
