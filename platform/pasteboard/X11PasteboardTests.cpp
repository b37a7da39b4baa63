/*
 * Exercises the X11 pasteboard on an X server of its own: what one client writes is read back
 * through a second client's pasteboard, or through raw selection conversions made on the fixture's
 * connection. Ownership and text cross the server asynchronously, so expectations about another
 * client are polled with `eventually`, while the host's own writes are checked at once from
 * memory. Tests that wait for a change save the change count before the other client acts. The
 * Latin-1 table needs no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {
namespace {

using testing::eventually;

// Gives nullopt both for an empty pasteboard and for an item without plain text, so an empty
// string still counts as text. Comparing the result with a string fails for nullopt, which lets
// callers poll it directly.
std::optional<std::string> plainText(Pasteboard &pasteboard) {
  if (pasteboard.itemCount() == 0)
    return std::nullopt;
  auto bytes = pasteboard.data(0, plainTextPasteboardType);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->view());
}

// The clearing has to come first: it takes the selection over, and setString is refused while
// another client owns it. The result is that of the write alone.
bool copy(Pasteboard &pasteboard, std::string_view text) {
  pasteboard.clearContents();
  return pasteboard.setString(text, plainTextPasteboardType);
}

TEST(X11PasteboardLatin1, StringTargetsAreLatin1BothWays) {
  struct Case {
    const char *name;
    std::string utf8;
    std::string latin1;
  };
  // Both accents fit in one Latin-1 byte: C3 A9 is U+00E9 and becomes E9, C3 BF is U+00FF, the
  // last character Latin-1 has. The euro sign (three bytes) and the emoji (four) each become a
  // single "?", not one per byte.
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"accents", "h\xc3\xa9llo \xc3\xbf", "h\xe9llo \xff"},
      {"beyond Latin-1", "\xe2\x82\xac and \xf0\x9f\x98\x80", "? and ?"},
      {"broken UTF-8", "a\xc3", "a?"},
      {"a lone continuation byte", "\x80z", "?z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latin1FromUtf8(c.utf8), c.latin1);
  }
  EXPECT_EQ(utf8FromLatin1("h\xe9llo \xff"), "h\xc3\xa9llo \xc3\xbf");
}

// The host's pasteboard and another client's on one private display, each
// on a connection of its own.
class X11ClipboardDesktop : public testing::X11DesktopTest<X11ClipboardDesktop> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb, .pasteboards = true}; }

protected:
  // Converts CLIPBOARD to `target` on the fixture's own connection, as a
  // plain requestor does; none when the owner refuses.
  struct Converted {
    // The type the owner stored, which may differ from the target asked for: TEXT comes back as
    // UTF8_STRING.
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
  };
  // Besides a refusal, nullopt covers an owner that gives no answer in time and a property that
  // cannot be read. INCR is not followed, so values asked for here must stay below
  // `incrementalThreshold`.
  std::optional<Converted> convert(const std::string &target) {
    xcb_connection_t *xcb = display_->connection();
    // One window serves all conversions of a test. It is never mapped: it only has to hold the
    // property and receive the answer, for which an input-only window is enough.
    if (requestor == XCB_WINDOW_NONE) {
      requestor = xcb_generate_id(xcb);
      xcb_create_window(xcb, 0, requestor, display_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    xcb_atom_t property = display_->atom("VESK_TEST_CONVERTED");
    xcb_convert_selection(xcb, requestor, display_->atom("CLIPBOARD"), display_->atom(target), property,
                          XCB_CURRENT_TIME);
    // Polling for events does not send buffered requests, so without the flush the conversion
    // might never reach the server.
    xcb_flush(xcb);
    std::optional<xcb_atom_t> answered;
    bool arrived = eventually([&] {
      while (auto *event = xcb_poll_for_event(xcb)) {
        // The top bit marks an event sent by another client, as an owner's answer is: 159 & 0x7f
        // gives 31, SelectionNotify. Other events are dropped, but each one still has to be freed.
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
          answered = reinterpret_cast<xcb_selection_notify_event_t *>(event)->property;
        std::free(event);
      }
      return answered.has_value();
    });
    // An answer that names no property is how a selection owner refuses a target.
    if (!arrived || *answered == XCB_ATOM_NONE)
      return std::nullopt;
    // The first argument after the connection deletes the property once it is read in full, so the
    // next conversion starts without it. The length counts four-byte units: 1 << 20 allows 4 MiB.
    auto *reply = xcb_get_property_reply(xcb, xcb_get_property(xcb, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!reply)
      return std::nullopt;
    // The bytes lie inside the reply, so they are copied before it is freed.
    Converted converted{reply->type, std::string(static_cast<const char *>(xcb_get_property_value(reply)),
                                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)))};
    std::free(reply);
    return converted;
  }

  xcb_window_t requestor = XCB_WINDOW_NONE;
};

TEST_F(X11ClipboardDesktop, WrittenTextIsReadBackAndServedToOtherClients) {
  const std::string text = "h\xc3\xa9llo, clipboard";
  ASSERT_TRUE(copy(*hostPasteboard_, text));
  EXPECT_EQ(hostPasteboard_->itemCount(), 1u);
  EXPECT_EQ(hostPasteboard_->types(0), std::vector<std::string>{std::string(plainTextPasteboardType)});
  EXPECT_EQ(plainText(*hostPasteboard_), text);
  // Another client reads it through the server.
  EXPECT_TRUE(eventually([&] { return plainText(*otherPasteboard_) == text; }));
}

TEST_F(X11ClipboardDesktop, EachTargetIsAnsweredAsItsTypeSays) {
  PasteboardItem item{{{std::string(plainTextPasteboardType), core::Data::fromString("caf\xc3\xa9 \xe2\x82\xac")},
                       {"text/html", core::Data::fromString("<b>caf\xc3\xa9</b>")},
                       {"not a target name", core::Data::fromString("x")}}};
  hostPasteboard_->clearContents();
  ASSERT_TRUE(hostPasteboard_->writeItems({item}));
  // The host's own types read back while it owns the selection.
  EXPECT_EQ(hostPasteboard_->types(0), (std::vector<std::string>{std::string(plainTextPasteboardType), "text/html",
                                                     "not a target name"}));
  // writeItems returns before the connection's thread has taken the selection. Waiting for a first
  // answer here lets the conversions below be made just once each.
  ASSERT_TRUE(eventually([&] { return convert("TARGETS").has_value(); }));

  struct Case {
    const char *target;
    std::optional<std::string> type;
    std::optional<std::string> bytes;
  };
  // A case without type and bytes expects a refusal. In STRING the accent shrinks to the byte E9
  // and the euro sign becomes "?".
  const Case cases[] = {
      {"UTF8_STRING", "UTF8_STRING", "caf\xc3\xa9 \xe2\x82\xac"},
      {"TEXT", "UTF8_STRING", "caf\xc3\xa9 \xe2\x82\xac"},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", "caf\xc3\xa9 \xe2\x82\xac"},
      {"STRING", "STRING", "caf\xe9 ?"},
      {"text/html", "text/html", "<b>caf\xc3\xa9</b>"},
      {"MULTIPLE", std::nullopt, std::nullopt},
      {"image/png", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto converted = convert(c.target);
    // Stops on a mismatch, so past the `continue` both the answer and the expected type are
    // present.
    ASSERT_EQ(converted.has_value(), c.type.has_value());
    if (!converted)
      continue;
    EXPECT_EQ(converted->type, display_->atom(*c.type));
    EXPECT_EQ(converted->bytes, *c.bytes);
  }

  auto targets = convert("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->type, XCB_ATOM_ATOM);
  // The list arrives as raw 32-bit atoms, four bytes each: seven targets would take 28 bytes. They
  // are copied into a vector of atoms rather than read in place through a cast.
  std::vector<xcb_atom_t> atoms(targets->bytes.size() / 4);
  std::memcpy(atoms.data(), targets->bytes.data(), atoms.size() * 4);
  for (const char *name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING", "text/plain;charset=utf-8", "text/html"})
    EXPECT_NE(std::find(atoms.begin(), atoms.end(), display_->atom(name)), atoms.end()) << name;
  auto timestamp = convert("TIMESTAMP");
  ASSERT_TRUE(timestamp);
  // Only the type is checked, since the time depends on the server's clock.
  EXPECT_EQ(timestamp->type, XCB_ATOM_INTEGER);
}

TEST_F(X11ClipboardDesktop, LargeTextsGoInPiecesBothWays) {
  std::string large;
  // Grows past 786,555 bytes, well over the INCR threshold and more than twelve chunks of 64 KiB.
  // Each line carries its own offset, so a lost, repeated or swapped piece changes the text.
  while (large.size() < 3 * X11Pasteboard::incrementalThreshold + 123)
    large += "line " + std::to_string(large.size()) + " \xc3\xa9\n";
  ASSERT_TRUE(copy(*hostPasteboard_, large));
  EXPECT_TRUE(eventually([&] { return plainText(*otherPasteboard_) == large; }));
  // And the other way: the host fetches another owner's large text.
  ASSERT_TRUE(copy(*otherPasteboard_, large + "!"));
  // The added "!" keeps the host's own earlier text from passing for the fetched one.
  EXPECT_TRUE(eventually([&] { return plainText(*hostPasteboard_) == large + "!"; }));
}

TEST_F(X11ClipboardDesktop, TheCountMovesWhenAnotherClientCopiesButNotLaterForTheHostsOwnWrite) {
  ASSERT_TRUE(copy(*hostPasteboard_, "the host's"));
  const std::int64_t afterWrite = hostPasteboard_->changeCount();
  // The server has told everybody of the host's ownership once another
  // client can read the text.
  ASSERT_TRUE(eventually([&] { return plainText(*otherPasteboard_) == "the host's"; }));
  EXPECT_EQ(hostPasteboard_->changeCount(), afterWrite);

  ASSERT_TRUE(copy(*otherPasteboard_, "the user's"));
  ASSERT_TRUE(eventually([&] { return hostPasteboard_->changeCount() != afterWrite; }));
  EXPECT_TRUE(eventually([&] { return plainText(*hostPasteboard_) == "the user's"; }));
  // The host no longer owns it: a write without taking it over is refused.
  EXPECT_FALSE(hostPasteboard_->setString("late", plainTextPasteboardType));
  // The refused write must leave the fetched text as it was.
  EXPECT_EQ(plainText(*hostPasteboard_), "the user's");

  // The owner going away empties the clipboard, and that counts too.
  const std::int64_t beforeGone = hostPasteboard_->changeCount();
  // A pasteboard shares ownership of its connection, so both are released to make the client leave
  // the server.
  otherPasteboard_.reset();
  otherConnection_.reset();
  EXPECT_TRUE(eventually([&] { return hostPasteboard_->itemCount() == 0; }));
  EXPECT_NE(hostPasteboard_->changeCount(), beforeGone);
}

// The primary selection (what xterm's Shift-Insert pastes) is a pasteboard
// of its own beside the clipboard: what one program selects the other
// reads there, in either direction, and the clipboard stays as it was.
TEST_F(X11ClipboardDesktop, ThePrimarySelectionIsAPasteboardOfItsOwn) {
  auto hostPrimary = X11Pasteboard::start(connection_, X11Selection::primary);
  ASSERT_TRUE(hostPrimary) << hostPrimary.error();
  auto otherPrimary = X11Pasteboard::start(otherConnection_, X11Selection::primary);
  ASSERT_TRUE(otherPrimary) << otherPrimary.error();
  ASSERT_TRUE(copy(*otherPasteboard_, "copied"));
  ASSERT_TRUE(eventually([&] { return plainText(*hostPasteboard_) == "copied"; }));

  // PRIMARY is fetched only when read, so the count is what tells that the new owner has been
  // noticed before the first read.
  const std::int64_t before = (*hostPrimary)->changeCount();
  ASSERT_TRUE(copy(**otherPrimary, "selected"));
  ASSERT_TRUE(eventually([&] { return (*hostPrimary)->changeCount() != before; }));
  // Each read waits a bounded time for the owner's answer, which a busy
  // machine can take longer to give; the text comes all the same.
  EXPECT_TRUE(eventually([&] { return plainText(**hostPrimary) == "selected"; }));

  ASSERT_TRUE(copy(**hostPrimary, "the host's selection"));
  EXPECT_TRUE(eventually([&] { return plainText(**otherPrimary) == "the host's selection"; }));
  EXPECT_EQ(plainText(*hostPasteboard_), "copied");
  EXPECT_EQ(plainText(*otherPasteboard_), "copied");
}

TEST_F(X11ClipboardDesktop, AnOwnerWithoutTextGivesNoItem) {
  // An owner that refuses every target but its picture.
  const std::int64_t before = hostPasteboard_->changeCount();
  otherPasteboard_->clearContents();
  ASSERT_TRUE(otherPasteboard_->writeItems({PasteboardItem{{{"image/png", core::Data::fromString("\x89PNG")}}}}));
  // An empty pasteboard could also mean that the copy has not been noticed yet. Waiting for the
  // count first makes the zero below say something about the picture's owner.
  ASSERT_TRUE(eventually([&] { return hostPasteboard_->changeCount() != before; }));
  EXPECT_EQ(hostPasteboard_->itemCount(), 0u);
  EXPECT_TRUE(hostPasteboard_->types(0).empty());
  EXPECT_FALSE(hostPasteboard_->data(0, plainTextPasteboardType));
}

TEST_F(X11ClipboardDesktop, ALostServerReadsNothingAndRefusesWrites) {
  ASSERT_TRUE(copy(*hostPasteboard_, "before"));
  const std::int64_t count = hostPasteboard_->changeCount();
  display_->killServer();
  ASSERT_TRUE(eventually([&] { return connection_->isLost(); }));
  // Text written before the loss is no longer readable, even though the host itself wrote it.
  ASSERT_TRUE(eventually([&] { return hostPasteboard_->itemCount() == 0; }));
  EXPECT_FALSE(hostPasteboard_->data(0, plainTextPasteboardType));
  // Returns the old count instead of a new one, as no clearing took place.
  EXPECT_EQ(hostPasteboard_->clearContents(), count);
  EXPECT_FALSE(hostPasteboard_->setString("after", plainTextPasteboardType));
  // Even an empty list is refused, so the refusal comes from the lost connection and not from the
  // content.
  EXPECT_FALSE(hostPasteboard_->writeItems({}));
  EXPECT_EQ(hostPasteboard_->changeCount(), count);
}

} // namespace
} // namespace vesk::platform
