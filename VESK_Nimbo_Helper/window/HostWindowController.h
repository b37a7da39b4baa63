#pragma once

// Holds at most one host window. Each time the window is shown it
// registers in the host's window opener (on the core loop) a function
// that raises the open window, else makes a new one on Overview. Closing
// the window destroys it and its history; the opener keeps the function,
// and the application keeps running.

#include <functional>
#include <memory>

#include <QPointer>

#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::host::window {

class HostWindowController : public std::enable_shared_from_this<HostWindowController> {
public:
  // `postToWindow` posts to this (the Qt) thread from any thread; the
  // opener's function goes through it.
  HostWindowController(HostWindowEnvironment environment, std::function<void(core::Work)> postToWindow);
  ~HostWindowController();
  HostWindowController(const HostWindowController &) = delete;
  HostWindowController &operator=(const HostWindowController &) = delete;

  // Raises the open window, else makes one on Overview; then registers
  // the opener's function.
  void show();
  // Starting the host again asks for its window: shown as show() does
  // (one minimized comes back, none open is made) and brought forward by
  // the desktop, as opening the host from the controller's application
  // list does, also when it is in view behind another window or hidden
  // while the desktop shows the desktop.
  void reopen();
  // The open window; none after it was closed.
  HostWindow *window() const { return window_; }

  // A new snapshot from the core: kept, and the open window redrawn.
  void snapshotArrived(std::shared_ptr<const HostWindowSnapshot> snapshot);
  const HostWindowEnvironment &environment() const { return environment_; }

private:
  HostWindowEnvironment environment_;
  std::function<void(core::Work)> postToWindow_;
  QPointer<HostWindow> window_;
};

} // namespace vesk::host::window
