#include "VESK_Nimbo_Helper/window/HostWindowController.h"

#include <QWindow>

#include <unistd.h>

#include "clients/HostWindowOpener.h"
#include "platform/workspace/Workspace.h"

namespace vesk::host::window {

HostWindowController::HostWindowController(HostWindowEnvironment environment,
                                           std::function<void(core::Work)> postToWindow)
    : environment_(std::move(environment)), postToWindow_(std::move(postToWindow)) {}

HostWindowController::~HostWindowController() { delete window_.data(); }

void HostWindowController::show() {
  if (!window_) {
    window_ = new HostWindow(environment_);
    window_->setAttribute(Qt::WA_DeleteOnClose);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  // The opener's function comes back to this thread to show the window.
  auto open = [weak = weak_from_this(), post = postToWindow_] {
    post([weak] {
      if (auto self = weak.lock())
        self->show();
    });
  };
  environment_.request([open](HostServices &services) { services.opener.registerOpener(open); });
}

void HostWindowController::reopen() {
  // Always brought forward, whatever Qt thinks of the window: one covered
  // by another is still visible and exposed to Qt, and so is one the
  // window manager took out of view without Qt's knowing (its "Show
  // desktop" unmaps the windows). A person who starts the host again wants
  // to see it, as an application started again comes forward where it runs.
  if (window_)
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  show();
  // As opening the host from the controller's application list does: the
  // desktop brings the host's window forward as its own task list would,
  // which also ends showing the desktop.
  environment_.request([process = ::getpid()](HostServices &services) {
    services.workspace.activate(process, platform::activationOptions::none);
  });
}

void HostWindowController::snapshotArrived(std::shared_ptr<const HostWindowSnapshot> snapshot) {
  // The Mac client reads the permissions every half second: most
  // notifications change nothing the window shows.
  const bool same = environment_.snapshot && environment_.snapshot->showsTheSameAs(*snapshot);
  environment_.snapshot = std::move(snapshot);
  if (window_ && !same)
    window_->redraw();
}

} // namespace vesk::host::window
