#include "platform/x11/X11PointerSelection.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include "platform/testing/X11TestDesktop.h"
#include "platform/x11/X11Property.h"

namespace vesk::platform {
namespace {

constexpr int windowSize = 400;

// A client of its own, as a toolkit is: XInput 2 announced, a window at
// the root's corner (override-redirect, where no window manager moves it)
// with XInput 2's pointer events selected on it for every device, as Qt
// selects them on each of its windows.
class ToolkitClient {
public:
  static constexpr std::uint32_t toolkitMask = XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
                                               XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
                                               XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_ENTER |
                                               XCB_INPUT_XI_EVENT_MASK_LEAVE;

  explicit ToolkitClient(const std::string &display, xcb_input_device_id_t selectedFor = XCB_INPUT_DEVICE_ALL) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_))
      return;
    std::free(xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr));
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, windowSize, windowSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    select(selectedFor, toolkitMask);
    xcb_map_window(connection_, window_);
    roundTrip();
  }
  ~ToolkitClient() { xcb_disconnect(connection_); }
  ToolkitClient(const ToolkitClient &) = delete;
  ToolkitClient &operator=(const ToolkitClient &) = delete;

  bool connected() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t &connection() { return *connection_; }
  xcb_window_t window() const { return window_; }

  void select(xcb_input_device_id_t device, std::uint32_t mask) {
    struct {
      xcb_input_event_mask_t header;
      std::uint32_t mask;
    } selection{{device, 1}, mask};
    xcb_input_xi_select_events(connection_, window_, 1, &selection.header);
  }

  // What this client selected on its window, by device.
  std::map<xcb_input_device_id_t, std::uint32_t> selected() {
    std::map<xcb_input_device_id_t, std::uint32_t> masks;
    platform::XcbReply<xcb_input_xi_get_selected_events_reply_t> reply(xcb_input_xi_get_selected_events_reply(
        connection_, xcb_input_xi_get_selected_events(connection_, window_), nullptr));
    if (!reply)
      return masks;
    for (auto mask = xcb_input_xi_get_selected_events_masks_iterator(reply.get()); mask.rem;
         xcb_input_event_mask_next(&mask))
      masks[mask.data->deviceid] = xcb_input_event_mask_mask(mask.data)[0];
    return masks;
  }

  struct Received {
    std::uint16_t type;
    bool fromMaster;
  };
  // The XInput 2 events the server sent this client until now: after a
  // round trip, every event the server made before it is in the queue.
  std::vector<Received> received() {
    roundTrip();
    std::vector<Received> events;
    while (platform::XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection_)}) {
      if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
        continue;
      const auto *device = reinterpret_cast<const xcb_input_button_press_event_t *>(event.get());
      // A master's event names the device that moved it as its source.
      events.push_back({device->event_type, device->deviceid != device->sourceid});
    }
    return events;
  }

  void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
  xcb_connection_t *connection_ = nullptr;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

class X11PointerSelectionTest : public testing::X11DesktopTest<X11PointerSelectionTest> {
public:
  static testing::X11DesktopTestOptions desktopOptions() {
    return {.display = testing::bareXvfb, .sharedBySuite = true};
  }

protected:
  // Input as another program (the joystick's XTest client) makes it, done
  // by the server once this returns.
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0,
            xcb_window_t root = XCB_NONE) {
    xcb_test_fake_input(display_->connection(), type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    std::free(xcb_get_input_focus_reply(display_->connection(), xcb_get_input_focus(display_->connection()), nullptr));
  }
  // Relative motions, as the joystick's.
  void moveBy(int moves, std::int16_t dx) {
    for (int move = 0; move < moves; ++move)
      fake(XCB_MOTION_NOTIFY, 1, dx, 0);
  }
  void pointerInto(ToolkitClient &client) {
    fake(XCB_MOTION_NOTIFY, 0, 100, 100, display_->root());
    client.received();
  }
};

int count(const std::vector<ToolkitClient::Received> &events, std::uint16_t type, bool fromMaster) {
  int found = 0;
  for (const auto &event : events)
    found += event.type == type && event.fromMaster == fromMaster ? 1 : 0;
  return found;
}

TEST_F(X11PointerSelectionTest, EachMoveOverTheWindowReachesItOnceFromTheMasterPointer) {
  ToolkitClient client(display_->displayName());
  ASSERT_TRUE(client.connected());
  pointerInto(client);
  // As the toolkit selected them, each move comes twice.
  moveBy(5, 3);
  auto events = client.received();
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, true), 5);
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, false), 5);

  ASSERT_TRUE(leavePointerMotionToMasterDevices(client.connection(), client.window()));
  moveBy(5, 3);
  events = client.received();
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, true), 5);
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, false), 0);
  EXPECT_EQ(events.size(), 5u);
  // The rest of the selection stands, for every device.
  const auto selected = client.selected();
  EXPECT_EQ(selected.at(XCB_INPUT_DEVICE_ALL), ToolkitClient::toolkitMask & ~std::uint32_t{XCB_INPUT_XI_EVENT_MASK_MOTION});
  EXPECT_EQ(selected.at(XCB_INPUT_DEVICE_ALL_MASTER), std::uint32_t{XCB_INPUT_XI_EVENT_MASK_MOTION});
  // Done again, nothing changes.
  ASSERT_TRUE(leavePointerMotionToMasterDevices(client.connection(), client.window()));
  EXPECT_EQ(client.selected(), selected);
}

// A drag (a button held: the server's implicit grab) still moves the
// window's master pointer, and the device's own release still arrives, as
// Qt reads it to end a move the window manager makes.
TEST_F(X11PointerSelectionTest, ADragStillMovesTheWindowsPointerAndTheDevicesReleaseStillArrives) {
  ToolkitClient client(display_->displayName());
  ASSERT_TRUE(client.connected());
  pointerInto(client);
  ASSERT_TRUE(leavePointerMotionToMasterDevices(client.connection(), client.window()));
  fake(XCB_BUTTON_PRESS, 1);
  moveBy(4, -3);
  fake(XCB_BUTTON_RELEASE, 1);
  const auto events = client.received();
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, true), 4);
  EXPECT_EQ(count(events, XCB_INPUT_MOTION, false), 0);
  for (bool fromMaster : {true, false}) {
    EXPECT_EQ(count(events, XCB_INPUT_BUTTON_PRESS, fromMaster), 1) << fromMaster;
    EXPECT_EQ(count(events, XCB_INPUT_BUTTON_RELEASE, fromMaster), 1) << fromMaster;
  }
}

TEST_F(X11PointerSelectionTest, AWindowWithoutEveryDevicesMotionIsLeftAsItIsAndAGoneOneIsSaid) {
  // Selected for the master pointers alone: one event per move already.
  ToolkitClient client(display_->displayName(), XCB_INPUT_DEVICE_ALL_MASTER);
  ASSERT_TRUE(client.connected());
  const auto selected = client.selected();
  ASSERT_TRUE(leavePointerMotionToMasterDevices(client.connection(), client.window()));
  EXPECT_EQ(client.selected(), selected);
  pointerInto(client);
  moveBy(3, 3);
  EXPECT_EQ(count(client.received(), XCB_INPUT_MOTION, true), 3);

  xcb_destroy_window(&client.connection(), client.window());
  EXPECT_FALSE(leavePointerMotionToMasterDevices(client.connection(), client.window()));
  EXPECT_TRUE(client.connected());
}

} // namespace
} // namespace vesk::platform
