#pragma once

// Each of the program's X windows (the host window, its dialogs, menus and
// tool tips, the tray icon) takes a move of the pointer over it once, as
// the master pointer's motion, which is what Qt turns into mouse moves and
// hover. Qt also selects every device's motion there and drops it unread
// outside a move the window manager makes, where it reads only the
// device's button release; that second event doubled what the X server
// wrote to the program at each joystick tick over its window
// (platform/x11/X11PointerSelection.h). Installed on the application for
// its life, it changes each window's selection as Qt creates the window,
// on Qt's own connection. On another platform than Qt's X one it does
// nothing.
//
//   QApplication application(argc, argv);
//   window::X11WindowPointerMotion pointerMotion;

#include <QObject>

struct xcb_connection_t;

namespace vesk::host::window {

class X11WindowPointerMotion final : public QObject {
public:
  // On Qt's thread, once the application object exists.
  X11WindowPointerMotion();
  ~X11WindowPointerMotion() override;
  X11WindowPointerMotion(const X11WindowPointerMotion &) = delete;
  X11WindowPointerMotion &operator=(const X11WindowPointerMotion &) = delete;

  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  xcb_connection_t *connection_ = nullptr;
};

} // namespace vesk::host::window
