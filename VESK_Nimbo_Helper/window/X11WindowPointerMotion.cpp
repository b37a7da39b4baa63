#include "VESK_Nimbo_Helper/window/X11WindowPointerMotion.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#include "platform/x11/X11PointerSelection.h"

namespace vesk::host::window {

namespace {

void leaveMotionToMasters(xcb_connection_t &connection, const QWindow &window) {
  // A window whose X window is not made yet gets its turn when it is.
  if (window.handle())
    platform::leavePointerMotionToMasterDevices(connection, static_cast<xcb_window_t>(window.winId()));
}

} // namespace

X11WindowPointerMotion::X11WindowPointerMotion() {
  auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection())
    return;
  connection_ = x11->connection();
  // Qt selects a window's events as it makes the window, before it tells
  // the window that its surface exists.
  qGuiApp->installEventFilter(this);
  for (const QWindow *made : QGuiApplication::allWindows())
    leaveMotionToMasters(*connection_, *made);
}

X11WindowPointerMotion::~X11WindowPointerMotion() {
  if (connection_ && qGuiApp)
    qGuiApp->removeEventFilter(this);
}

bool X11WindowPointerMotion::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
    if (const auto *window = qobject_cast<QWindow *>(watched))
      leaveMotionToMasters(*connection_, *window);
  return false;
}

} // namespace vesk::host::window
