/*
 * Drives X11WindowAccessibility against a private X display with a window manager and real
 * windows, and compares its answers with what the server reports. The fixture looks along two
 * paths: accessibility over the shared clientWindows_ on the host's side, and display_ on the
 * server's. Requests take effect asynchronously, so a test writes and then polls with eventually
 * until the expected state shows. Tests start from a focused window, which setUpDesktop waits for,
 * and many single checks rely on the wait just before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "platform/accessibility/X11WindowAccessibility.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {
namespace {

using testing::eventually;

AccessibilityRect frameRect(double x, double y, double width, double height) {
  return AccessibilityRect{{x, y}, {width, height}};
}

// Frames compare within a pixel: the manager works in whole pixels.
bool sameFrame(const AccessibilityRect &a, const AccessibilityRect &b) {
  // The bound is strict: 639.5 against 640 passes, which half of an odd width needs, while 639
  // against 640 fails.
  return std::abs(a.origin.x - b.origin.x) < 1 && std::abs(a.origin.y - b.origin.y) < 1 &&
         std::abs(a.size.width - b.size.width) < 1 && std::abs(a.size.height - b.size.height) < 1;
}

std::string describeFrame(const std::optional<AccessibilityRect> &rect) {
  if (!rect)
    return "none";
  return std::to_string(rect->origin.x) + "," + std::to_string(rect->origin.y) + " " +
         std::to_string(rect->size.width) + "x" + std::to_string(rect->size.height);
}

// The test window in front of a private display, and the window
// Accessibility over the host's own connection to it.
class X11WindowActionsDesktop : public testing::X11DesktopTest<X11WindowActionsDesktop> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.clientWindows = true}; }

protected:
  void setUpDesktop() override {
    // Trust is a constant here and does not depend on the display, which the last test relies on
    // after it has killed the server.
    accessibility = std::make_unique<X11WindowAccessibility>(clientWindows_, [] { return true; });
    testWindow_ = openWindow("Editor");
    ASSERT_TRUE(testWindow_);
    // Focus arrives some time after the window opens. Without this wait the tests, which ask for
    // the focused window first, could find none.
    ASSERT_TRUE(eventually([&] { return focusedWindow().has_value(); }));
  }

  void TearDown() override {
    // The service holds a share of the client windows, so it goes first. Otherwise resetting
    // clientWindows_ would leave that object alive while the connection is being dropped.
    accessibility.reset();
    clientWindows_.reset();
    connection_.reset();
  }

  // What the joystick reads: the application's focused window.
  std::optional<AccessibilityElement> focusedWindow() {
    auto application = accessibility->applicationElement(testWindow_->pid());
    auto value = accessibility->copyAttributeValue(application, "AXFocusedWindow");
    if (!value || !value->element())
      return std::nullopt;
    return *value->element();
  }

  std::optional<AccessibilityRect> serviceFrame(const AccessibilityElement &window) {
    auto position = accessibility->copyAttributeValue(window, "AXPosition");
    auto size = accessibility->copyAttributeValue(window, "AXSize");
    // Either half missing gives none for the whole frame, so a window that closes during a poll
    // makes the poll try again instead of reading an empty value.
    if (!position || !size || !position->packed() || !size->packed())
      return std::nullopt;
    auto point = position->packed()->point();
    auto extent = size->packed()->size();
    if (!point || !extent)
      return std::nullopt;
    return AccessibilityRect{*point, *extent};
  }

  // As the joystick applies a frame: the position, then the size.
  bool applyFrame(const AccessibilityElement &window, const AccessibilityRect &frame) {
    // The size is not sent when the position is refused, and true means that both writes were
    // accepted, not that the window has moved yet.
    return accessibility->setAttributeValue(window, "AXPosition", AccessibilityPackedValue{frame.origin}) &&
           accessibility->setAttributeValue(window, "AXSize", AccessibilityPackedValue{frame.size});
  }

  // The window's outer frame as the server has it, read on the fixture's own
  // connection, in root coordinates.
  std::optional<AccessibilityRect> serverFrame() { return outerFrame(testWindow_->window()); }

  std::optional<AccessibilityRect> outerFrame(xcb_window_t window) {
    auto frame = display_->outerFrame(window);
    if (!frame)
      return std::nullopt;
    return frameRect(frame->x, frame->y, frame->width, frame->height);
  }

  // The work area: the screen less the dock's strut.
  AccessibilityRect workArea() {
    // _NET_WORKAREA lists x, y, width and height for each desktop in turn, so the first four
    // numbers are the first desktop's area.
    auto area = display_->rootCardinals("_NET_WORKAREA");
    EXPECT_GE(area.size(), 4u);
    // EXPECT_GE records the failure but lets the function go on, so this return keeps the indexing
    // below within the list.
    if (area.size() < 4)
      return {};
    return frameRect(area[0], area[1], area[2], area[3]);
  }

  bool hasState(const std::string &state) {
    auto states = display_->cardinals(testWindow_->window(), "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), display_->atom(state)) != states.end();
  }

  // Puts the window into a state as the user's window menu would.
  void addState(const std::string &first, const std::string &second = {}) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = testWindow_->window();
    message.type = display_->atom("_NET_WM_STATE");
    message.data.data32[0] = 1; // add
    message.data.data32[1] = display_->atom(first);
    // One _NET_WM_STATE message can change two states together, which is how both directions of
    // maximising are set at once. A zero says there is no second state.
    message.data.data32[2] = second.empty() ? 0 : display_->atom(second);
    message.data.data32[3] = 2;
    // The message goes to the root window with the substructure masks, because that is where a
    // window manager listens for such requests. The window itself is named inside the message.
    xcb_send_event(display_->connection(), 0, display_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // xcb buffers requests, so the flush sends the message now and not with some later request.
    xcb_flush(display_->connection());
  }

  std::unique_ptr<X11WindowAccessibility> accessibility;
};

// Checks what a window and its application answer while nothing is changing, including the names
// that must give none or false.
TEST_F(X11WindowActionsDesktop, TheFocusedWindowIsAWindowWithTheServersOuterFrame) {
  auto window = focusedWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(accessibility->copyAttributeValue(*window, "AXRole"), AccessibilityValue("AXWindow"));
  EXPECT_EQ(accessibility->copyAttributeValue(*window, "AXSubrole"), AccessibilityValue("AXStandardWindow"));
  EXPECT_EQ(accessibility->copyAttributeValue(*window, "AXMinimized"), AccessibilityValue(false));
  EXPECT_EQ(accessibility->isAttributeSettable(*window, "AXPosition"), true);
  EXPECT_EQ(accessibility->isAttributeSettable(*window, "AXSize"), true);
  EXPECT_EQ(accessibility->isAttributeSettable(*window, "AXMinimized"), true);
  // An unsupported name on a managed window gives false, not none, since the element itself is
  // known.
  EXPECT_EQ(accessibility->isAttributeSettable(*window, "AXTitle"), false);
  EXPECT_FALSE(accessibility->copyAttributeValue(*window, "AXChildren"));
  EXPECT_FALSE(accessibility->copyActionNames(*window));

  auto application = accessibility->applicationElement(testWindow_->pid());
  EXPECT_EQ(accessibility->copyAttributeValue(application, "AXRole"), AccessibilityValue("AXApplication"));
  // The main window comes back as a newly made element. The comparison holds because elements are
  // equal by identity, here the X window id.
  EXPECT_EQ(accessibility->copyAttributeValue(application, "AXMainWindow"), AccessibilityValue(*window));
  EXPECT_EQ(accessibility->attributeValueCount(application, "AXWindows"), 1);
  // Asks for 5 values where there is 1: the range is cut to the list, so the answer is a list of
  // one element.
  EXPECT_EQ(accessibility->copyAttributeValues(application, "AXWindows", 0, 5),
            AccessibilityValue::elements({*window}));
  EXPECT_EQ(X11WindowAccessibility::windowOf(*window), testWindow_->window());

  // The decoration counts: the frame is larger than the client area.
  ASSERT_TRUE(eventually([&] {
    auto server = serverFrame();
    auto service = serviceFrame(*window);
    return server && service && sameFrame(*server, *service);
  })) << describeFrame(serverFrame()) << " vs " << describeFrame(serviceFrame(*window));
  auto extents = display_->cardinals(testWindow_->window(), "_NET_FRAME_EXTENTS");
  ASSERT_EQ(extents.size(), 4u);
  // The extents come in the order left, right, top, bottom, so index 2 is the height of the title
  // bar.
  EXPECT_GT(extents[2], 0u) << "openbox decorates the test window with a title bar";

  // Nothing of the window's own interface.
  EXPECT_FALSE(accessibility->copyAttributeValue(application, "AXFocusedUIElement"));
  EXPECT_FALSE(accessibility->performAction(*window, "AXRaise"));
  EXPECT_FALSE(accessibility->observe(*window, "AXMoved", [](const auto &, auto) {}).isActive());
}

// Applies frames to one window from a normal, a maximised and a full-screen state, and expects the
// exact target and a normal window each time.
TEST_F(X11WindowActionsDesktop, AFrameIsAppliedWithinTheWorkAreaWhateverStateTheWindowWasIn) {
  const AccessibilityRect area = workArea();
  ASSERT_GT(area.size.width, 0);
  ASSERT_LT(area.size.height, 800) << "the dock's strut takes the bottom of the screen";
  // With a work area 1280 wide at x 0, half is 640: the left tile covers 0 to 640 and the right
  // one 640 to 1280.
  const double half = area.size.width / 2;
  struct Case {
    const char *name;
    const char *state;
    const char *secondState;
    AccessibilityRect target;
  };
  // The cases share one window and run in order, so each starts from the frame the one before it
  // left. Neighbouring targets differ, so that an old frame cannot pass for the new one.
  const Case cases[] = {
      {"tile left", nullptr, nullptr, frameRect(area.origin.x, area.origin.y, half, area.size.height)},
      {"tile right of a maximised window", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
       frameRect(area.origin.x + half, area.origin.y, half, area.size.height)},
      {"maximise to the work area", nullptr, nullptr, area},
      {"tile left of a full-screen window", "_NET_WM_STATE_FULLSCREEN", nullptr,
       frameRect(area.origin.x, area.origin.y, half, area.size.height)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto window = focusedWindow();
    ASSERT_TRUE(window);
    if (c.state) {
      // The empty text stands in for a null second state, because a std::string must not be built
      // from a null pointer.
      addState(c.state, c.secondState ? c.secondState : "");
      // The state must have reached the window before the frame is written, or the case would only
      // test a normal window.
      ASSERT_TRUE(eventually([&] { return hasState(c.state); }));
    }
    ASSERT_TRUE(applyFrame(*window, c.target));
    // Read back at once as written, before the manager has answered.
    auto written = serviceFrame(*window);
    // This reads once, with no polling, because the service must already report the written frame.
    // The server is polled further down, since the manager takes its time.
    ASSERT_TRUE(written);
    EXPECT_TRUE(sameFrame(*written, c.target)) << describeFrame(written);

    EXPECT_TRUE(eventually([&] {
      auto server = serverFrame();
      return server && sameFrame(*server, c.target);
    })) << describeFrame(serverFrame());
    // These read once, after the frame has arrived. They show that the window really left its
    // state and does not just happen to have the right size.
    EXPECT_FALSE(hasState("_NET_WM_STATE_MAXIMIZED_VERT"));
    EXPECT_FALSE(hasState("_NET_WM_STATE_MAXIMIZED_HORZ"));
    EXPECT_FALSE(hasState("_NET_WM_STATE_FULLSCREEN"));
    // And from the manager's answer, once it came.
    EXPECT_TRUE(eventually([&] {
      auto service = serviceFrame(*window);
      auto server = serverFrame();
      return service && server && sameFrame(*service, *server);
    }));
  }
}

// xterm keeps a border of its own (X's window border, which the manager
// takes away while it frames the window and gives back after): a tile must
// end where it was asked, not a border's width beside it.
TEST_F(X11WindowActionsDesktop, AWindowWithABorderOfItsOwnTilesExactly) {
  // The -bw option gives the window the X border this test is about, while -b sets the padding
  // inside it.
  auto xterm = display_->spawn({"xterm", "-b", "2", "-bw", "1", "-title", "Bordered"});
  ASSERT_TRUE(xterm) << xterm.error();
  auto client = display_->managedWindowOf(*xterm);
  ASSERT_TRUE(client) << client.error();
  std::optional<AccessibilityElement> window;
  ASSERT_TRUE(eventually([&] {
    auto application = accessibility->applicationElement(xterm->pid());
    auto value = accessibility->copyAttributeValue(application, "AXFocusedWindow");
    // The element is kept outside the lambda, so what the successful poll found is still there for
    // the writes below.
    if (value && value->element())
      window = *value->element();
    return window.has_value();
  }));
  const AccessibilityRect area = workArea();
  const double half = area.size.width / 2;
  auto outer = [&] { return outerFrame(*client); };
  // The right half comes first, so the second target has to move the window back across the screen
  // and cannot pass on the first one's result.
  for (const auto &target : {frameRect(area.origin.x + half, area.origin.y, half, area.size.height),
                             frameRect(area.origin.x, area.origin.y, half, area.size.height)}) {
    SCOPED_TRACE(describeFrame(target));
    ASSERT_TRUE(applyFrame(*window, target));
    // xterm resizes in whole character cells, so only the corner the tile
    // keeps is exact, and the frame stays within the work area.
    EXPECT_TRUE(eventually([&] {
      auto server = outer();
      return server && std::abs(server->origin.x - target.origin.x) < 1 &&
             std::abs(server->origin.y - target.origin.y) < 1;
    })) << describeFrame(outer());
    auto server = outer();
    ASSERT_TRUE(server);
    // Checks the far edge alone: in an area from 0 to 1280, a right tile that starts at 640 may
    // end at 1276 after rounding to cells, but not at 1281.
    EXPECT_LE(server->origin.x + server->size.width, area.origin.x + area.size.width);
  }
}

TEST_F(X11WindowActionsDesktop, AFrameWrittenAndThenRestoredComesBack) {
  auto window = focusedWindow();
  ASSERT_TRUE(window);
  auto before = serviceFrame(*window);
  ASSERT_TRUE(before);
  const AccessibilityRect area = workArea();
  ASSERT_TRUE(applyFrame(*window, frameRect(area.origin.x, area.origin.y, area.size.width / 2, area.size.height)));
  // The move must be seen on the server before the restore. Otherwise the last check could pass on
  // the original frame, with neither write carried out.
  ASSERT_TRUE(eventually([&] {
    auto server = serverFrame();
    return server && sameFrame(*server, frameRect(area.origin.x, area.origin.y, area.size.width / 2, area.size.height));
  }));
  ASSERT_TRUE(applyFrame(*window, *before));
  EXPECT_TRUE(eventually([&] {
    auto server = serverFrame();
    return server && sameFrame(*server, *before);
  })) << describeFrame(serverFrame()) << " vs " << describeFrame(before);
}

// Follows one window into the iconic state and back, looking at the server and at the service
// separately, as each learns of the change in its own time.
TEST_F(X11WindowActionsDesktop, MinimisedThroughTheIconicStateAndRestoredByActivation) {
  auto window = focusedWindow();
  ASSERT_TRUE(window);
  auto iconic = [&] { return display_->iconic(testWindow_->window()); };
  ASSERT_TRUE(accessibility->setAttributeValue(*window, "AXMinimized", true));
  ASSERT_TRUE(eventually(iconic));
  EXPECT_TRUE(eventually([&] {
    return accessibility->copyAttributeValue(*window, "AXMinimized") == AccessibilityValue(true);
  }));
  // No longer focused, still the application's window.
  auto application = accessibility->applicationElement(testWindow_->pid());
  EXPECT_EQ(accessibility->attributeValueCount(application, "AXWindows"), 1);

  ASSERT_TRUE(accessibility->setAttributeValue(*window, "AXMinimized", false));
  // Both conditions are needed: writing false activates the window, so it must be the active one
  // as well as no longer iconic.
  EXPECT_TRUE(eventually([&] { return !iconic() && display_->activeWindow() == testWindow_->window(); }));
  EXPECT_TRUE(eventually([&] {
    return accessibility->copyAttributeValue(*window, "AXMinimized") == AccessibilityValue(false);
  }));
  // Text is neither a boolean nor a number, so boolean() gives none and the write is refused
  // before it reaches the window.
  EXPECT_FALSE(accessibility->setAttributeValue(*window, "AXMinimized", "yes"));
}

TEST_F(X11WindowActionsDesktop, APrimaryMonitorAwayFromTheRootCornerIsTheOrigin) {
  // Two monitors side by side; the primary is the right one.
  auto set = display_->setMonitors({{"right", 640, 0, 640, 800}, {"left", 0, 0, 640, 800}});
  ASSERT_TRUE(set) << set.error();
  auto window = focusedWindow();
  ASSERT_TRUE(window);
  // The host reads the monitors again when the server's change reaches it,
  // which a loaded machine may delay past the write: the window's frame
  // measured from the new primary's corner shows it has.
  ASSERT_TRUE(eventually([&] {
    // The service measures from the primary monitor, which starts at x 640. A window at root x 700
    // must therefore read as 60, and would still read as 700 under the old layout.
    auto server = serverFrame();
    auto service = serviceFrame(*window);
    return server && service && std::abs(service->origin.x - (server->origin.x - 640)) < 1;
  })) << describeFrame(serviceFrame(*window));
  // A point at x 10 of the primary monitor is x 650 of the root.
  ASSERT_TRUE(accessibility->setAttributeValue(*window, "AXPosition", AccessibilityPackedValue{AccessibilityPoint{10, 20}}));
  // The server's view proves the conversion on writing: 10 + 640 gives 650, and y stays 20 because
  // the monitor starts at y 0.
  EXPECT_TRUE(eventually([&] {
    auto server = serverFrame();
    return server && std::abs(server->origin.x - 650) < 1 && std::abs(server->origin.y - 20) < 1;
  })) << describeFrame(serverFrame());
  // Reading turns it round, 650 - 640 = 10, so a caller gets back the coordinates it wrote.
  EXPECT_TRUE(eventually([&] {
    auto service = serviceFrame(*window);
    return service && std::abs(service->origin.x - 10) < 1 && std::abs(service->origin.y - 20) < 1;
  }));
}

TEST_F(X11WindowActionsDesktop, AClosedWindowAndALostServerAnswerNothing) {
  auto window = focusedWindow();
  ASSERT_TRUE(window);
  auto application = accessibility->applicationElement(testWindow_->pid());
  testWindow_->end();
  // Waits until the host has noticed that the window is gone. The checks after it ask once and
  // depend on that.
  ASSERT_TRUE(eventually([&] { return !accessibility->copyAttributeValue(*window, "AXPosition"); }));
  EXPECT_FALSE(accessibility->copyAttributeValue(*window, "AXRole"));
  EXPECT_FALSE(accessibility->copyAttributeValue(application, "AXFocusedWindow"));
  // The element outlives its window, and writes through it must report false instead of claiming
  // to be queued.
  EXPECT_FALSE(accessibility->setAttributeValue(*window, "AXPosition", AccessibilityPackedValue{AccessibilityPoint{0, 0}}));
  EXPECT_FALSE(accessibility->setAttributeValue(*window, "AXMinimized", true));

  display_->killServer();
  // The loss of the server also reaches the host with a delay, so the reads below wait for it.
  ASSERT_TRUE(eventually([&] { return clientWindows_->isLost(); }));
  EXPECT_FALSE(accessibility->copyAttributeValue(application, "AXWindows"));
  // An application element can be made for any process id, even now. Whether it answers shows when
  // it is read, and here it gives none.
  EXPECT_FALSE(accessibility->copyAttributeValue(accessibility->applicationElement(1), "AXFocusedWindow"));
  EXPECT_TRUE(accessibility->isProcessTrusted()) << "trust is the input's, given as a function";
}

} // namespace
} // namespace vesk::platform
