#pragma once

// What the X11 backends' tests stand on: a private display (`XvfbDisplay`)
// and the host's own connection to it, opened as the Linux desktop opens
// its own. Either a test's own display, for a test that ends or stops the
// server:
//
//   auto x = X11TestDesktop::start(bareXvfb);
//   if (!x)
//     VESK_SKIP_OR_FAIL_XVFB(x.error());
//   auto input = X11InputEvents::start(X11Monitors::start(x->connection));
//
// or one display that a suite's tests share, each with a connection of its
// own (`SharedXvfbDisplayTest`). Test thread only. Header-only, so that the
// benchmarks' build, which has no GoogleTest, never compiles it.

#include <future>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "core/Expected.h"
#include "platform/testing/XvfbDisplay.h"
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

// A GoogleTest fixture whose suite shares one display, started once for the
// suite with `Suite::displayOptions()` (a display and its window manager
// take a second or more to start under ASan); each test gets a connection
// of its own. Without the display every test is skipped or failed, as
// `VESK_SKIP_OR_FAIL_XVFB` says. A suite that sets up more overrides SetUp,
// calls this one first and stops when it skipped or failed:
//
//   class X11InputEventsTest : public SharedXvfbDisplayTest<X11InputEventsTest> {
//   public:
//     static XvfbOptions displayOptions() { return {}; }
//
//   protected:
//     void SetUp() override {
//       SharedXvfbDisplayTest::SetUp();
//       if (IsSkipped() || HasFatalFailure())
//         return;
//       ...
//     }
//   };
template <class Suite> class SharedXvfbDisplayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = XvfbDisplay::start(Suite::displayOptions());
    if (started)
      display_ = std::move(*started);
    else
      failure_ = started.error();
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (!display_)
      VESK_SKIP_OR_FAIL_XVFB(failure_);
    auto opened = XcbConnection::open(display_->displayName());
    ASSERT_TRUE(opened) << opened.error();
    connection_ = *opened;
  }

  static inline std::unique_ptr<XvfbDisplay> display_;
  static inline XvfbStartFailure failure_;
  std::shared_ptr<XcbConnection> connection_;
};

} // namespace vesk::platform::testing
