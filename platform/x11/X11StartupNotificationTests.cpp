// Startup notices on a private X server, as another client (the window
// manager, XWayland's compositor) reads them off the root window.

#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/X11TestDesktop.h"
#include "platform/x11/X11StartupNotification.h"

namespace vesk::platform::x11_startup_notification_tests {
namespace {

using testing::bareXvfb;
using testing::X11TestDesktop;

TEST(X11StartupNotificationMessage, ValuesAreQuotedWhereTheyNeedItAndTheMessageGoesInPiecesOfTwentyBytes) {
  // The name shows all three reasons for quoting at once: spaces, quotes and a backslash. The
  // plain values beside it stay bare.
  EXPECT_EQ(startupNotificationMessage("new", {{"ID", "a_TIME5"}, {"NAME", "Window \"Log\" \\ 2"}, {"SCREEN", "0"}}),
            "new: ID=a_TIME5 NAME=\"Window \\\"Log\\\" \\\\ 2\" SCREEN=0");
  EXPECT_EQ(startupNotificationMessage("remove", {{"ID", ""}}), "remove: ID=\"\"");

  struct Case {
    std::size_t length;
    std::size_t pieces;
  };
  // The zero byte that ends the message counts: 19 bytes fit one piece,
  // 20 need a second.
  for (const Case &each : {Case{0, 1}, Case{19, 1}, Case{20, 2}, Case{39, 2}, Case{40, 3}}) {
    const std::string message(each.length, 'x');
    const auto pieces = startupNotificationPieces(message);
    ASSERT_EQ(pieces.size(), each.pieces) << each.length;
    std::string joined;
    for (const auto &piece : pieces) {
      EXPECT_EQ(piece.size(), 20u);
      joined += piece;
    }
    EXPECT_EQ(joined.substr(0, each.length), message);
    // What follows the text is only zeros: for 20 bytes, two pieces join to 40, and bytes 20 to 39
    // are the ending zero and the filling.
    EXPECT_EQ(joined.find_first_not_of('\0', each.length), std::string::npos);
  }
}

// The messages another client reads on the root window, each put together
// from its pieces.
class StartupListener {
public:
  // Must be built before the announcement it is to hear, as the server does not keep events for a
  // client that selects them later.
  explicit StartupListener(const testing::XvfbDisplay &display) : display_(display) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(display.connection(), display.root(), XCB_CW_EVENT_MASK, &mask);
    // A round trip: once the reply is here, the server has handled the mask change sent before it.
    std::free(xcb_get_input_focus_reply(display.connection(), xcb_get_input_focus(display.connection()), nullptr));
    begin_ = display.atom("_NET_STARTUP_INFO_BEGIN");
    more_ = display.atom("_NET_STARTUP_INFO");
  }

  // Waits (generously) for the next whole message.
  std::optional<std::string> next() {
    std::optional<std::string> whole;
    // The condition may run many times. A message half read stays in `building_` for the next try,
    // so pieces may arrive apart.
    testing::eventually([&] {
      while (auto *event = xcb_poll_for_event(display_.connection())) {
        if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
          const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
          if (message->type == begin_)
            building_.clear();
          if (message->type == begin_ || message->type == more_) {
            const char *bytes = reinterpret_cast<const char *>(message->data.data8);
            const std::string piece(bytes, 20);
            const auto end = piece.find('\0');
            // A piece without a zero byte gives `npos`, which takes all its 20 bytes and leaves
            // the message open for the next piece.
            building_ += piece.substr(0, end);
            if (end != std::string::npos)
              done_.push_back(std::move(building_));
          }
        }
        // xcb hands over each event as allocated memory that the caller frees.
        std::free(event);
      }
      if (done_.empty())
        return false;
      // One pass may finish several messages; the oldest is returned and the others wait for later
      // calls.
      whole = done_.front();
      done_.erase(done_.begin());
      return true;
    });
    return whole;
  }

private:
  // Held by reference, so the display must outlive the listener.
  const testing::XvfbDisplay &display_;
  xcb_atom_t begin_ = XCB_ATOM_NONE;
  xcb_atom_t more_ = XCB_ATOM_NONE;
  std::string building_;
  std::vector<std::string> done_;
};

TEST(X11StartupNotification, AnAnnouncedSequenceCarriesTheServersTimeAndEndsWithItsRemoval) {
  auto x = X11TestDesktop::start(bareXvfb);
  if (!x)
    VESK_SKIP_OR_FAIL_XVFB(x.error());
  StartupListener listener(*x->display);
  X11StartupNotification startup(x->connection);

  std::vector<std::string> ids;
  // The second round goes through the window that the first one made, and shows that the queue
  // moves on after an answer.
  for (int index = 0; index < 2; ++index) {
    std::promise<core::Expected<std::string, std::string>> announced;
    startup.announce("Window Log", "com.example.Log.desktop",
                     [&announced](core::Expected<std::string, std::string> id) { announced.set_value(id); });
    // Blocks until the connection's thread has answered. The callback refers to the local promise,
    // so this must come before the round ends.
    auto id = announced.get_future().get();
    ASSERT_TRUE(id) << id.error();
    std::smatch time;
    ASSERT_TRUE(std::regex_match(*id, time, std::regex("vesk-nimbo-[0-9]+-[0-9]+_TIME([0-9]+)"))) << *id;
    EXPECT_GT(std::stoull(time[1]), 0u);
    // The name is quoted for its space; the application id has nothing to quote.
    EXPECT_EQ(listener.next(),
              "new: ID=" + *id + " NAME=\"Window Log\" SCREEN=0 APPLICATION_ID=com.example.Log.desktop");
    ids.push_back(*id);
  }
  // Each sequence is its own, and a later one's time is not earlier.
  EXPECT_NE(ids[0], ids[1]);
  // Skips the five characters of "_TIME": an id ending in "_TIME98765" gives 98765.
  auto timeOf = [](const std::string &id) { return std::stoull(id.substr(id.rfind("_TIME") + 5)); };
  // Equal times are allowed, since the server counts in milliseconds and both may fall into the
  // same one.
  EXPECT_LE(timeOf(ids[0]), timeOf(ids[1]));

  startup.end(ids[0]);
  // "remove" carries the id alone, and being the next message it also shows that nothing else was
  // broadcast after the second "new".
  EXPECT_EQ(listener.next(), "remove: ID=" + ids[0]);
}

TEST(X11StartupNotification, WithoutTheDisplayNothingIsAnnouncedAndTheAnswerSaysWhy) {
  auto x = X11TestDesktop::start(bareXvfb);
  if (!x)
    VESK_SKIP_OR_FAIL_XVFB(x.error());
  X11StartupNotification startup(x->connection);
  x->display.reset();
  // The connection learns of the loss on its own thread, some time after the display went. Waiting
  // for it makes sure that `announce` starts with the display already lost.
  ASSERT_TRUE(testing::eventually([&] { return x->connection->isLost(); }));
  std::promise<core::Expected<std::string, std::string>> announced;
  startup.announce("Window Log", "", [&announced](core::Expected<std::string, std::string> id) {
    announced.set_value(id);
  });
  // The answer must come although no server is left to give a time; a dropped callback would show
  // here as an exception or a hang.
  auto id = announced.get_future().get();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "the display has gone");
}

} // namespace
} // namespace vesk::platform::x11_startup_notification_tests
