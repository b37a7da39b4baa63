#include "platform/x11/XcbConnection.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/testing/X11TestDesktop.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Recorder.h"

namespace vesk::platform {
namespace {

using testing::eventually;

TEST(XcbConnectionOpening, FailsWithASentenceNamingTheDisplay) {
  struct Case {
    const char *displayVariable;
    std::string_view name;
    std::string expected;
  };
  // No server listens on display 65000: its socket would be /tmp/.X11-unix/X65000.
  const Case cases[] = {
      {"", "", "no display"},
      {":65000", "", "cannot connect to display :65000"},
      {"", ":65000", "cannot connect to display :65000"},
  };
  for (const auto &testCase : cases) {
    vesk::testing::ScopedEnvironmentVariable display("DISPLAY", testCase.displayVariable);
    auto connection = XcbConnection::open(testCase.name);
    ASSERT_FALSE(connection) << testCase.expected;
    EXPECT_EQ(connection.error(), testCase.expected);
  }
}

class XcbConnectionTest : public testing::X11DesktopTest<XcbConnectionTest> {
public:
  static testing::X11DesktopTestOptions desktopOptions() {
    return {.display = testing::bareXvfb, .sharedBySuite = true};
  }
};

TEST_F(XcbConnectionTest, PostedWorkRunsOnTheConnectionThreadInPostingOrder) {
  std::mutex lock;
  std::vector<int> order;
  std::atomic<bool> everyOnItsThread = true;
  for (int index = 0; index < 100; ++index)
    connection_->post([&, index](xcb_connection_t &) {
      everyOnItsThread = everyOnItsThread && connection_->isConnectionThread();
      std::lock_guard guard(lock);
      order.push_back(index);
    });
  // call() waits behind everything posted before it.
  EXPECT_EQ(connection_->call<std::size_t>([&](xcb_connection_t &) {
    std::lock_guard guard(lock);
    return order.size();
  }),
            100u);
  EXPECT_TRUE(everyOnItsThread);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_FALSE(connection_->isConnectionThread());
  EXPECT_EQ(connection_->root(), display_->root());
  EXPECT_EQ(connection_->displayName(), display_->displayName());
}

TEST_F(XcbConnectionTest, AtomsAreTheServersAndAreKept) {
  auto [first, second] = connection_->call<std::pair<xcb_atom_t, xcb_atom_t>>([&](xcb_connection_t &) {
    return std::pair{connection_->atom("_NET_WM_PID"), connection_->atom("_NET_WM_PID")};
  });
  EXPECT_NE(first, XCB_ATOM_NONE);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, display_->atom("_NET_WM_PID"));
}

TEST_F(XcbConnectionTest, EventsReachEachHandlerUntilItsSubscriptionGoes) {
  const xcb_atom_t property = display_->atom("VESK_TEST_PROPERTY");
  std::atomic<int> kept = 0;
  std::atomic<int> cancelled = 0;
  auto count = [property](std::atomic<int> &counter) {
    return [&counter, property](const xcb_generic_event_t &event) {
      if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<const xcb_property_notify_event_t &>(event).atom == property)
        ++counter;
    };
  };
  auto keptSubscription = connection_->onEvent(count(kept));
  auto cancelledSubscription = connection_->onEvent(count(cancelled));
  // Two services' selections add up: the second keeps the first's.
  connection_->call<void>([&](xcb_connection_t &) {
    connection_->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
    connection_->selectRootEvents(XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  });
  auto changeProperty = [&] {
    const std::uint32_t value = 1;
    xcb_change_property(display_->connection(), XCB_PROP_MODE_REPLACE, display_->root(), property, XCB_ATOM_CARDINAL,
                        32, 1, &value);
    xcb_flush(display_->connection());
  };
  changeProperty();
  ASSERT_TRUE(eventually([&] { return kept == 1 && cancelled == 1; }));

  cancelledSubscription.cancel();
  changeProperty();
  ASSERT_TRUE(eventually([&] { return kept == 2; }));
  connection_->call<void>([](xcb_connection_t &) {});
  EXPECT_EQ(cancelled, 1);
}

TEST_F(XcbConnectionTest, TheLastReleaseOnItsOwnThreadEndsTheConnection) {
  std::atomic<bool> ran = false;
  std::weak_ptr<XcbConnection> watched = connection_;
  connection_->post([held = connection_, &ran](xcb_connection_t &) { ran = true; });
  connection_.reset();
  // The closure held the last reference: it is released there, after the
  // closure ran, and the thread ends on its own.
  EXPECT_TRUE(eventually([&] { return ran && watched.expired(); }));
}

// Sets a CARDINAL property on the root window: a request without a reply.
void setRootCardinal(xcb_connection_t &connection, xcb_window_t root, xcb_atom_t property, std::uint32_t value) {
  xcb_change_property(&connection, XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_CARDINAL, 32, 1, &value);
}

TEST_F(XcbConnectionTest, WriteNowWritesOnTheCallerOnlyWhileNothingPostedIsQueuedOrRunning) {
  const xcb_atom_t property = display_->atom("VESK_TEST_WRITTEN");
  const xcb_window_t root = display_->root();
  bool onConnectionThread = true;
  EXPECT_TRUE(connection_->writeNow([&](xcb_connection_t &raw) {
    onConnectionThread = connection_->isConnectionThread();
    setRootCardinal(raw, root, property, 1);
  }));
  EXPECT_FALSE(onConnectionThread);
  // Flushed: the server gets it without anything else flushing.
  EXPECT_TRUE(eventually([&] { return display_->rootCardinals("VESK_TEST_WRITTEN") == std::vector<std::uint32_t>{1}; }));

  // While posted work runs, and while more waits behind it, nothing is written
  // from here: the caller posts instead, and the order holds.
  auto release = testing::holdConnectionThread(*connection_);
  bool wrote = false;
  auto write = [&](xcb_connection_t &) { wrote = true; };
  EXPECT_FALSE(connection_->writeNow(write)) << "a batch is running";
  connection_->post([&](xcb_connection_t &raw) { setRootCardinal(raw, root, property, 2); });
  EXPECT_FALSE(connection_->writeNow(write)) << "work is queued";
  release.set_value();
  // On its own thread it never writes past what is queued there either.
  EXPECT_FALSE(connection_->call<bool>([&](xcb_connection_t &) { return connection_->writeNow(write); }));
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(eventually([&] { return display_->rootCardinals("VESK_TEST_WRITTEN") == std::vector<std::uint32_t>{2}; }));
  EXPECT_TRUE(eventually([&] { return connection_->writeNow(write); })) << "idle again";
  EXPECT_TRUE(wrote);
}

// A server that stops reading (stopped, or hung) fills the connection's
// socket; the caller then posts rather than block in a write, so the core
// loop never waits on the display.
// A bare server of the test's own, which the test stops.
class XcbConnectionStalledServer : public testing::X11DesktopTest<XcbConnectionStalledServer> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb}; }
};

TEST_F(XcbConnectionStalledServer, WriteNowStopsWritingBeforeTheSocketFills) {
  auto *display = display_;
  auto connection = connection_;
  const xcb_atom_t property = display->atom("VESK_TEST_WRITTEN");
  const xcb_window_t root = display->root();

  ASSERT_EQ(::kill(display->serverPid(), SIGSTOP), 0);
  int written = 0;
  // A socket's buffer is a few hundred kilobytes; each write takes at least
  // its own length of it, so this many would fill any.
  constexpr int bound = 200'000;
  while (written < bound && connection->writeNow([&](xcb_connection_t &raw) {
    for (std::uint32_t value = 0; value < 64; ++value)
      setRootCardinal(raw, root, property, value);
  }))
    ++written;
  ::kill(display->serverPid(), SIGCONT);
  EXPECT_LT(written, bound);
  EXPECT_GT(written, 0);
  // Once the server reads again, so does the caller write.
  EXPECT_TRUE(eventually([&] {
    return connection->writeNow([&](xcb_connection_t &raw) { setRootCardinal(raw, root, property, 7); });
  }));
  EXPECT_TRUE(eventually([&] { return display->rootCardinals("VESK_TEST_WRITTEN") == std::vector<std::uint32_t>{7}; }));
}

// A bare server of the test's own, which the test ends.
class XcbConnectionLoss : public testing::X11DesktopTest<XcbConnectionLoss> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb}; }
};

TEST_F(XcbConnectionLoss, IsReportedAndLaterWorkNeitherCrashesNorBlocks) {
  auto *display = display_;
  auto connection = connection_;
  std::atomic<int> losses = 0;
  auto subscription = connection->onLost([&] { ++losses; });
  EXPECT_FALSE(connection->isLost());

  display->killServer();
  ASSERT_TRUE(eventually([&] { return connection->isLost() && losses == 1; }));

  auto answered = connection->call<bool>([&](xcb_connection_t &raw) {
    auto cookie = xcb_get_input_focus(&raw);
    std::free(xcb_get_input_focus_reply(&raw, cookie, nullptr));
    return connection->atom("_NET_WM_NAME") == XCB_ATOM_NONE;
  });
  EXPECT_TRUE(answered);
  // Nothing is written from the caller's thread on a lost connection.
  EXPECT_FALSE(connection->writeNow([](xcb_connection_t &) { ADD_FAILURE() << "written after the loss"; }));
  std::atomic<int> lateLosses = 0;
  auto late = connection->onLost([&] { ++lateLosses; });
  EXPECT_TRUE(eventually([&] { return lateLosses == 1; }));
  EXPECT_EQ(losses, 1);
}

// A bare server of the test's own, which another client grabs.
class XcbConnectionGrabbed : public testing::X11DesktopTest<XcbConnectionGrabbed> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb}; }
};

// The connection's last release while its thread waits for the answer of
// a server that another client grabbed: the release returns, and the
// thread ends once the server answers again.
TEST_F(XcbConnectionGrabbed, GoesWhileItsThreadWaitsOnAServerAnotherClientGrabbed) {
  auto grab = testing::ServerGrab::hold(*display_);
  ASSERT_TRUE(grab) << grab.error();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::promise<void>>();
  auto asked = waiting->get_future();
  connection_->post([waiting, answered](xcb_connection_t &raw) {
    waiting->set_value();
    std::free(xcb_get_input_focus_reply(&raw, xcb_get_input_focus(&raw), nullptr));
    *answered = true;
  });
  asked.wait();
  auto released = std::async(std::launch::async, [connection = std::move(connection_)]() mutable { connection.reset(); });
  EXPECT_EQ(released.wait_for(vesk::testing::eventBound), std::future_status::ready)
      << "the release waits on the grabbed server";
  EXPECT_FALSE(*answered);
  (*grab)->release();
  EXPECT_TRUE(eventually([&] { return answered->load(); }));
}

} // namespace
} // namespace vesk::platform
