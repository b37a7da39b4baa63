#pragma once

// The pasteboard on an X desktop: the CLIPBOARD selection, or the PRIMARY
// one (what is selected, which the middle button and Shift-Insert paste in
// xterm and its kind).
//
// Reading: another client's selection is text only here: its text is
// fetched on the X connection's thread (converted to UTF8_STRING, else
// STRING; INCR transfers are read), and reads answer from that copy as one
// item of plain text ("public.utf8-plain-text"); an owner that offers no
// text gives no item. CLIPBOARD's is fetched when its owner changes, as
// soon as the user copies; PRIMARY's, which changes with every selection
// the user makes, only when it is read. A read made while the owner's text
// is still coming waits for it, at most `readWait`: an owner that never
// answers costs that bound once, never a blocked loop.
//
// Writing: clearContents takes the selection over (the host's own window
// becomes its owner) and the written items are kept in memory. While the
// host owns the selection it answers every conversion: TARGETS, TIMESTAMP,
// UTF8_STRING, TEXT, STRING (Latin-1), "text/plain;charset=utf-8" from the
// first item's plain text, and the first item's other types under their own
// names; a value over `incrementalThreshold` goes by INCR, at most
// `maximumTransfers` at a time. Types other than plain text live only while
// the host owns the selection.
//
// The change count moves on each of the host's clearContents and on every
// change of the selection's owner that is not the host's own (XFixes), so a
// paste can tell that the user copied meanwhile. setString and writeItems
// are refused once another client owns the selection; each takes the
// selection again, so that clients watching the owner (clipboard managers)
// fetch the written content rather than the empty one a clearing left.
//
// Threads: every call is safe from any thread and answers from the copy
// without a round trip to the server (the bounded wait aside); work for the
// server is posted to the connection's thread. Once the connection is lost
// reads give nothing, writes are refused and the count stays.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/Expected.h"
#include "platform/Subscription.h"
#include "platform/pasteboard/Pasteboard.h"

namespace vesk::platform {

class XcbConnection;

// Text in ISO 8859-1 (the STRING target) from UTF-8 and back. A character
// Latin-1 lacks, or a byte that is not UTF-8, becomes "?".
std::string latin1FromUtf8(std::string_view text);
std::string utf8FromLatin1(std::string_view text);

enum class X11Selection { clipboard, primary };

class X11Pasteboard final : public Pasteboard {
public:
  static constexpr std::chrono::milliseconds readWait{200};
  // Another client's text is kept up to this size (a larger one reads as
  // none): the copy lives in the host's memory, and a paste's snapshot
  // copies it again.
  static constexpr std::size_t maximumTextBytes = 16 * 1024 * 1024;
  // Larger values go by INCR: a single property change must stay below the
  // server's request size, and requestors read large ones in pieces anyway.
  static constexpr std::size_t incrementalThreshold = 256 * 1024;
  static constexpr std::size_t incrementalChunk = 64 * 1024;
  // A requestor that stops reading holds a transfer; the oldest is dropped
  // past this many.
  static constexpr std::size_t maximumTransfers = 16;

  // Creates the host's selection window and starts watching the owner,
  // waiting for the connection's thread (start-up only). Fails with a
  // sentence when the connection is lost or the server lacks XFixes.
  static core::Expected<std::unique_ptr<X11Pasteboard>, std::string>
  start(std::shared_ptr<XcbConnection> connection, X11Selection selection = X11Selection::clipboard);

  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard &) = delete;
  X11Pasteboard &operator=(const X11Pasteboard &) = delete;

  std::int64_t changeCount() override;
  std::size_t itemCount() override;
  std::vector<std::string> types(std::size_t itemIndex) override;
  std::optional<core::Data> data(std::size_t itemIndex, std::string_view type) override;
  std::int64_t clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool writeItems(const std::vector<PasteboardItem> &items) override;
  // A read is a conversion of the host's text or items served, on the
  // connection's thread, where `read` is called. A read for an X window
  // (its workspace key) counts a requestor window of that window's client;
  // one for a process alone, a requestor window of that process's client
  // (X-Resource), or one whose process the server cannot tell.
  bool tellsReads() const override { return true; }
  void onNextRead(std::function<void()> read) override;
  void onNextReadBy(const PasteboardReader &reader, std::function<void()> read) override;

  struct State;

private:
  X11Pasteboard(std::shared_ptr<XcbConnection> connection, std::shared_ptr<State> state);
  // The items readers see now, after the bounded wait for a fetch.
  std::vector<PasteboardItem> currentItems();
  bool appendItems(std::vector<PasteboardItem> items);
  // Makes the host's window the selection's owner (again).
  void postAcquisition();

  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<State> state_;
  Subscription events_;
  Subscription lost_;
};

} // namespace vesk::platform
