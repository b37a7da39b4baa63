// The private display the X11 backends' tests stand on: what they rely on of
// it is checked here once, so that a broken fixture fails here by name
// rather than as a puzzling backend failure.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/XvfbDisplay.h"

namespace vesk::platform {
namespace {

using testing::TestWindowProcess;
using testing::XvfbDisplay;

TEST(X11TestDisplay, ManagesWindowsKeepsTheDockOutOfTheWorkAreaAndEndsEverything) {
  std::vector<pid_t> started;
  {
    auto display = XvfbDisplay::start();
    if (!display)
      VESK_SKIP_OR_FAIL_XVFB(display.error());
    if (!testing::programOnPath("xdotool"))
      GTEST_SKIP() << "xdotool is not installed";
    auto &x = **display;

    EXPECT_EQ(x.rootCardinals("_NET_WORKAREA"), (std::vector<std::uint32_t>{0, 0, 1280, 760}));

    auto window = TestWindowProcess::start(x, "Fixture Window");
    ASSERT_TRUE(window) << window.error();
    started = {x.serverPid(), x.windowManagerPid(), (*window)->pid()};
    EXPECT_EQ(x.activeWindow(), (*window)->window());
    auto name = x.run({"xdotool", "getwindowname", std::to_string((*window)->window())});
    EXPECT_EQ(name.text, "Fixture Window\n");

    x.run({"xdotool", "key", "Return", "shift+a", "ctrl+Left"});
    EXPECT_EQ((*window)->waitForLines(3), (std::vector<std::string>{"Return", "Shift+a", "Control+Left"}));
  }
  for (pid_t pid : started)
    EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived the fixture";
}

TEST(X11TestDisplay, TheTestWindowRecordsTheClipboardItPastes) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  if (!testing::programOnPath("xdotool"))
    GTEST_SKIP() << "xdotool is not installed";
  auto &x = **display;
  auto window = TestWindowProcess::start(x, "Paste Window");
  ASSERT_TRUE(window) << window.error();

  // The fixture's connection owns CLIPBOARD and answers one request with
  // UTF-8 text, as a copying application would.
  xcb_connection_t *connection = x.connection();
  const xcb_window_t owner = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, owner, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = x.atom("CLIPBOARD");
  const xcb_atom_t utf8 = x.atom("UTF8_STRING");
  xcb_set_selection_owner(connection, owner, clipboard, XCB_CURRENT_TIME);
  xcb_flush(connection);

  x.run({"xdotool", "key", "ctrl+v"});
  const std::string text = "héllo, wörld";
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(connection), &std::free);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
      continue;
    const auto &request = *reinterpret_cast<xcb_selection_request_event_t *>(event.get());
    ASSERT_EQ(request.target, utf8);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property, utf8, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    notify.time = request.time;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
    xcb_flush(connection);
    answered = true;
  }
  ASSERT_TRUE(answered) << "the test window never asked for the clipboard";
  EXPECT_EQ((*window)->waitForLines(2), (std::vector<std::string>{"Control+v", "pasted " + text}));
}

// A program that dies before its window comes (an xterm that cannot get a
// pty) fails the wait for its window with its status and its words, not as
// a window that never came.
TEST(X11TestDisplay, AProgramThatDiesBeforeItsWindowFailsTheWaitWithItsStatusAndError) {
  auto display = XvfbDisplay::start(testing::XvfbOptions{.dockHeight = 0});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto program = (*display)->spawn({"sh", "-c", "echo 'xterm: Error 32, errno 2: No such file or directory' >&2; exit 1"});
  ASSERT_TRUE(program) << program.error();
  auto window = (*display)->managedWindowOf(*program);
  ASSERT_FALSE(window);
  EXPECT_NE(window.error().find("exited with status 1 before its window was managed"), std::string::npos)
      << window.error();
  EXPECT_NE(window.error().find("xterm: Error 32, errno 2"), std::string::npos) << window.error();
}

} // namespace
} // namespace vesk::platform
