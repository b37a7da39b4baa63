// The program's windows on a private X display, Qt on its X platform in a
// child of the test (a process has one Qt platform): each window selects
// the pointer's motion for the master pointers alone, which the server then
// sends once per move (platform/x11/X11PointerSelectionTests.cpp), and its
// mouse still follows the pointer. What Qt reads is not counted here: Qt
// drops a motion that another one follows in its queue before anything of
// the program sees it.

#include "VESK_Nimbo_Helper/window/X11WindowPointerMotion.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/x11/X11Property.h"
#include "test_support/ChildTestRun.h"
#include "test_support/Eventually.h"

namespace vesk::host::window {
namespace {

// A widget that follows the mouse, as the window's rows do for hover.
class Tracked final : public QWidget {
public:
  Tracked() { setMouseTracking(true); }
  QPoint last{-1, -1};

protected:
  void mouseMoveEvent(QMouseEvent *event) override { last = event->position().toPoint(); }
};

// What Qt selected for every device and for the master pointers on its
// window, through its own connection (a client reads only its own).
std::pair<std::uint32_t, std::uint32_t> selectedMotion(xcb_connection_t &connection, const QWindow &window) {
  platform::XcbReply<xcb_input_xi_get_selected_events_reply_t> reply(xcb_input_xi_get_selected_events_reply(
      &connection, xcb_input_xi_get_selected_events(&connection, static_cast<xcb_window_t>(window.winId())),
      nullptr));
  std::pair<std::uint32_t, std::uint32_t> motion{0, 0};
  if (!reply)
    return motion;
  for (auto mask = xcb_input_xi_get_selected_events_masks_iterator(reply.get()); mask.rem;
       xcb_input_event_mask_next(&mask)) {
    const std::uint32_t bit = xcb_input_event_mask_mask(mask.data)[0] & XCB_INPUT_XI_EVENT_MASK_MOTION;
    if (mask.data->deviceid == XCB_INPUT_DEVICE_ALL)
      motion.first = bit;
    else if (mask.data->deviceid == XCB_INPUT_DEVICE_ALL_MASTER)
      motion.second = bit;
  }
  return motion;
}

bool processedUntil(const std::function<bool()> &condition) {
  return vesk::testing::eventually([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

TEST(X11WindowPointerMotion, TheProgramsWindowsTakeMotionFromTheMasterPointerAndTheirMouseFollowsIt) {
  if (!std::getenv("VESK_POINTER_MOTION_CHILD")) {
    auto display = platform::testing::XvfbDisplay::start({.windowManager = false, .dockHeight = 0});
    if (!display)
      VESK_SKIP_OR_FAIL_XVFB(display.error());
    // xkbcommon reads the X server's keymap names with strndup from buffers
    // that end without a NUL, valid C that ASan's strict string checks
    // refuse: off for Qt's X platform, as in the screenshots' run.
    vesk::testing::expectTestPassesInChild(
        "VESK_POINTER_MOTION_CHILD=1 QT_QPA_PLATFORM=xcb DISPLAY=" + (*display)->displayName() +
            " ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0",
        "X11WindowPointerMotion.TheProgramsWindowsTakeMotionFromTheMasterPointerAndTheirMouseFollowsIt");
    return;
  }
  testing::qtApplication();
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr) << "Qt runs on " << QGuiApplication::platformName().toStdString();
  xcb_connection_t &qtConnection = *x11->connection();
  X11WindowPointerMotion pointerMotion;

  Tracked window;
  window.setGeometry(0, 0, 400, 300);
  window.show();
  ASSERT_TRUE(processedUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
  // A window made later (a menu) is left so as well.
  QMenu menu;
  menu.addAction("Settings");
  menu.popup(QPoint(600, 500));
  ASSERT_TRUE(processedUntil([&] { return menu.windowHandle() && menu.windowHandle()->isExposed(); }));
  for (const QWindow *made : {window.windowHandle(), menu.windowHandle()})
    EXPECT_EQ(selectedMotion(qtConnection, *made),
              (std::pair<std::uint32_t, std::uint32_t>{0, XCB_INPUT_XI_EVENT_MASK_MOTION}));
  menu.close();

  // The joystick's moves, by XTest from another client, each followed to
  // the window's mouse.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> joystick(xcb_connect(nullptr, nullptr),
                                                                        &xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(joystick.get()), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(joystick.get())).data->root;
  xcb_test_fake_input(joystick.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 100, 100, 0);
  xcb_flush(joystick.get());
  ASSERT_TRUE(processedUntil([&] { return window.last == QPoint(100, 100); }));
  for (int move = 1; move <= 5; ++move) {
    xcb_test_fake_input(joystick.get(), XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, 3, 0, 0);
    xcb_flush(joystick.get());
    EXPECT_TRUE(processedUntil([&] { return window.last == QPoint(100 + 3 * move, 100); })) << "move " << move;
  }
}

} // namespace
} // namespace vesk::host::window
