#pragma once

// What the X11 backends' tests stand on: a private display (`XvfbDisplay`)
// and the host's own connection to it, opened as the Linux desktop opens
// its own. A suite's tests take them from the GoogleTest fixture
// `X11DesktopTest` (below): a display of each test's own or one the suite
// shares, each test with a connection of its own, and the host's services
// over it that the suite asks for. A test whose display differs from its
// suite's neighbours' (another size, no window manager) starts its own:
//
//   auto x = X11TestDesktop::start(bareXvfb);
//   if (!x)
//     VESK_SKIP_OR_FAIL_XVFB(x.error());
//   X11Screens screens(X11Monitors::start(x->connection));
//
// Test thread only. Header-only, so that the benchmarks' build, which has
// no GoogleTest, never compiles it.

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/Expected.h"
#include "platform/input/X11InputEvents.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform::testing {

// The X server alone: no window manager, no dock.
inline constexpr XvfbOptions bareXvfb{.windowManager = false, .dockHeight = 0};

struct X11TestDesktop {
  // A display of its own with `options`, and the connection. A connection
  // that does not open fails as a start does, with no program missing.
  static core::Expected<X11TestDesktop, XvfbStartFailure> start(XvfbOptions options = {}) {
    auto display = XvfbDisplay::start(options);
    if (!display)
      return core::Unexpected(display.error());
    auto connection = XcbConnection::open((*display)->displayName());
    if (!connection)
      return core::Unexpected(XvfbStartFailure{{}, connection.error()});
    return X11TestDesktop{std::move(*display), std::move(*connection)};
  }

  std::unique_ptr<XvfbDisplay> display;
  std::shared_ptr<XcbConnection> connection;
};

// Occupies the connection's thread with posted work that waits until the
// returned promise is set (or dropped), and returns once that work runs: what
// is posted next queues behind it, and a write from the caller meets a busy
// connection.
inline std::promise<void> holdConnectionThread(XcbConnection &connection) {
  std::promise<void> release;
  auto running = std::make_shared<std::promise<void>>();
  auto started = running->get_future();
  connection.post([running, released = release.get_future().share()](xcb_connection_t &) {
    running->set_value();
    released.wait();
  });
  started.wait();
  return release;
}

// How an `X11DesktopTest` suite's display is set up.
struct X11DesktopTestOptions {
  XvfbOptions display{};
  // One display for all of the suite's tests, started once (a display and
  // its window manager take a second or more to start under ASan); each
  // test still gets a connection of its own. Otherwise each test gets a
  // display of its own, as a test that ends the server or leaves windows
  // and clipboard owners behind needs.
  bool sharedBySuite = false;
  // The host's services over its connection, on one X11Monitors
  // (`monitors_`), as the Linux desktop starts them: XTest input
  // (`input_`) and the view of the clients' windows (`clientWindows_`).
  bool input = false;
  bool clientWindows = false;
  // The host's clipboard on its connection (`hostPasteboard_`), and
  // another program's on a connection of its own (`otherConnection_`,
  // `otherPasteboard_`).
  bool pasteboards = false;
};

// The GoogleTest fixture of the X11 backends' tests: a private display
// (`display_`) as `Suite::desktopOptions()` says, the host's connection to
// it (`connection_`) and the services over it that the options ask for,
// with helpers for another client's connection and for test windows (a
// suite's own window in front is `testWindow_`). Without the display every
// test is skipped or failed, as `VESK_SKIP_OR_FAIL_XVFB` says. A suite
// that sets up more does it in `setUpDesktop`, which runs once all this is
// up (and not when the test was skipped or failed before):
//
//   class X11InputEventsTest : public X11DesktopTest<X11InputEventsTest> {
//   public:
//     static X11DesktopTestOptions desktopOptions() { return {.sharedBySuite = true, .input = true}; }
//
//   protected:
//     void setUpDesktop() override { ASSERT_TRUE(input_->canPost()); }
//   };
//
// The connection and the display outlast what the suite's own members
// hold of them: those go first.
template <class Suite> class X11DesktopTest : public ::testing::Test {
public:
  // A display of each test's own, with openbox and the dock.
  static X11DesktopTestOptions desktopOptions() { return {}; }

protected:
  static void SetUpTestSuite() {
    const X11DesktopTestOptions options = Suite::desktopOptions();
    if (!options.sharedBySuite)
      return;
    auto started = XvfbDisplay::start(options.display);
    if (started)
      sharedDisplay_ = std::move(*started);
    else
      sharedFailure_ = started.error();
  }
  static void TearDownTestSuite() { sharedDisplay_.reset(); }

  void SetUp() override {
    const X11DesktopTestOptions options = Suite::desktopOptions();
    if (options.sharedBySuite) {
      if (!sharedDisplay_)
        VESK_SKIP_OR_FAIL_XVFB(sharedFailure_);
      display_ = sharedDisplay_.get();
    } else {
      auto started = XvfbDisplay::start(options.display);
      if (!started)
        VESK_SKIP_OR_FAIL_XVFB(started.error());
      ownDisplay_ = std::move(*started);
      display_ = ownDisplay_.get();
    }
    connection_ = openConnection();
    ASSERT_TRUE(connection_);
    if (options.input || options.clientWindows)
      monitors_ = X11Monitors::start(connection_);
    if (options.input)
      input_ = X11InputEvents::start(monitors_);
    if (options.clientWindows) {
      auto windows = X11ClientWindows::start(monitors_);
      ASSERT_TRUE(windows) << windows.error();
      clientWindows_ = *windows;
    }
    if (options.pasteboards) {
      auto host = X11Pasteboard::start(connection_);
      ASSERT_TRUE(host) << host.error();
      hostPasteboard_ = std::move(*host);
      otherConnection_ = openConnection();
      ASSERT_TRUE(otherConnection_);
      auto other = X11Pasteboard::start(otherConnection_);
      ASSERT_TRUE(other) << other.error();
      otherPasteboard_ = std::move(*other);
    }
    setUpDesktop();
  }

  // What a suite sets up on top, once the display, the connection and the
  // services asked for are up.
  virtual void setUpDesktop() {}

  // Another connection to the display, as another program has; none (and
  // the test failed) when it does not open.
  std::shared_ptr<XcbConnection> openConnection() const {
    auto opened = XcbConnection::open(display_->displayName());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  }

  // `vesk-test-window` titled `title`, managed and focused; none (and the
  // test failed) when it does not come.
  std::unique_ptr<TestWindowProcess> openWindow(const std::string &title, TestWindowOptions options = {}) const {
    auto window = TestWindowProcess::start(*display_, title, options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? std::move(*window) : nullptr;
  }

private:
  // Declared before the connection, so that it goes after it.
  std::unique_ptr<XvfbDisplay> ownDisplay_;

protected:
  XvfbDisplay *display_ = nullptr;
  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<X11Monitors> monitors_;
  std::shared_ptr<X11InputEvents> input_;
  std::shared_ptr<X11ClientWindows> clientWindows_;
  std::unique_ptr<X11Pasteboard> hostPasteboard_;
  std::shared_ptr<XcbConnection> otherConnection_;
  std::unique_ptr<X11Pasteboard> otherPasteboard_;
  std::unique_ptr<TestWindowProcess> testWindow_;

private:
  static inline std::unique_ptr<XvfbDisplay> sharedDisplay_;
  static inline XvfbStartFailure sharedFailure_;
};

} // namespace vesk::platform::testing
