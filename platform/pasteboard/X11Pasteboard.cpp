#include "platform/pasteboard/X11Pasteboard.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <xcb/xfixes.h>

#include "platform/workspace/Workspace.h"
#include "platform/x11/X11ClientProcess.h"
#include "platform/x11/X11Property.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A conversion the owner has not answered within this long is given up
// when the owner changes again, so a dead owner never blocks later fetches.
constexpr std::chrono::seconds abandonedFetch{2};

// An X atom can name another type only when it is a plain token.
bool isTargetName(std::string_view name) {
  return !name.empty() && name.size() <= 255 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

} // namespace

std::string latin1FromUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    std::uint32_t code = length == 2 ? byte & 0x1f : length == 3 ? byte & 0x0f : byte & 0x07;
    bool valid = length > 1 && byte < 0xf8 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    if (!valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(code <= 0xff ? static_cast<char>(code) : '?');
    i += length;
  }
  return out;
}

std::string utf8FromLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return out;
}

struct X11Pasteboard::State {
  struct SelectionAtoms {
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t timestamp = XCB_ATOM_NONE;
    xcb_atom_t multiple = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_atom_t text = XCB_ATOM_NONE;
    xcb_atom_t plainUtf8 = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
  };

  struct OutgoingTransfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
    std::size_t offset = 0;
  };

  // Set once at start, then read-only.
  SelectionAtoms atoms;
  // Another owner's text is fetched when it is read, not when the owner
  // changes.
  bool fetchOnRead = false;
  xcb_window_t window = XCB_WINDOW_NONE;
  std::uint8_t xfixesEvent = 0;
  XcbConnection *connection = nullptr;
  // Recorded at start; used on the connection's thread only.
  xcb_connection_t *xcb = nullptr;

  std::mutex lock;
  std::condition_variable fetched;
  bool lost = false;
  std::int64_t changeCount = 0;
  // Acquisitions posted whose owner change the server has not reported yet.
  int pendingAcquisitions = 0;
  bool ownedByHost = false;
  std::vector<PasteboardItem> ownedItems;
  // Who waits for the next read of what the host owns, and by whom: the
  // client of an X window, else a process (0: any).
  struct Reader {
    std::optional<xcb_window_t> window;
    pid_t process = 0;
    std::function<void()> read;
  };
  std::vector<Reader> readers;
  // Another owner's text: fetching while `fetching`; none when it offers
  // no text (or there is no owner).
  bool fetching = false;
  // Another client owns the selection and its text was not fetched yet.
  bool unfetched = false;
  std::optional<std::string> foreignText;
  xcb_timestamp_t ownedSince = XCB_CURRENT_TIME;

  // Connection thread only.
  bool converting = false;
  bool refetch = false;
  xcb_atom_t convertingTarget = XCB_ATOM_NONE;
  SteadyClock::time_point convertingSince{};
  bool incoming = false;
  std::string incomingBytes;
  xcb_atom_t incomingType = XCB_ATOM_NONE;
  std::deque<OutgoingTransfer> transfers;

  // ---- Connection thread ----

  // A read by `requestor`'s client. A reader waiting for a window's client
  // counts the requestor whose id the server gave out from the same
  // client's range (its resource base), as the server knows both, whatever
  // a process says of itself (a program in a pid namespace gives its own
  // numbering). The requestor's process is asked of the server only when a
  // reader waits for one process; a requestor whose process the server
  // cannot tell (a client over the network) counts for any.
  void tellRead(xcb_connection_t &xcb, xcb_window_t requestor) {
    bool byProcess = false;
    {
      std::lock_guard guard(lock);
      byProcess = std::any_of(readers.begin(), readers.end(),
                              [](const Reader &reader) { return !reader.window && reader.process > 0; });
    }
    const pid_t reading = byProcess ? x11ClientProcess(xcb, requestor) : 0;
    const xcb_window_t mask = xcb_get_setup(&xcb)->resource_id_mask;
    std::vector<std::function<void()>> told;
    {
      std::lock_guard guard(lock);
      std::erase_if(readers, [&](Reader &reader) {
        if (reader.window && (*reader.window & ~mask) != (requestor & ~mask))
          return false;
        if (!reader.window && reader.process > 0 && reading > 0 && reader.process != reading)
          return false;
        told.push_back(std::move(reader.read));
        return true;
      });
    }
    for (auto &read : told)
      read();
  }

  void finishFetch(std::optional<std::string> text) {
    converting = false;
    incoming = false;
    incomingBytes.clear();
    {
      std::lock_guard guard(lock);
      foreignText = std::move(text);
      fetching = refetch;
    }
    fetched.notify_all();
    if (std::exchange(refetch, false))
      startFetch(*xcb);
  }


  void convert(xcb_connection_t &xcb, xcb_atom_t target) {
    converting = true;
    convertingTarget = target;
    convertingSince = SteadyClock::now();
    xcb_convert_selection(&xcb, window, atoms.selection, target, atoms.property, XCB_CURRENT_TIME);
  }

  void startFetch(xcb_connection_t &xcb) {
    if (converting && SteadyClock::now() - convertingSince < abandonedFetch) {
      // One conversion at a time: the answer to an earlier one could not
      // be told from this one's.
      refetch = true;
      return;
    }
    incoming = false;
    incomingBytes.clear();
    convert(xcb, atoms.utf8String);
  }

  std::optional<std::string> textOf(std::string bytes, xcb_atom_t type) const {
    if (type == XCB_ATOM_STRING)
      return utf8FromLatin1(bytes);
    if (type == atoms.utf8String || type == atoms.text || type == atoms.plainUtf8)
      return bytes;
    return std::nullopt;
  }

  void onSelectionNotify(xcb_connection_t &xcb, const xcb_selection_notify_event_t &notify) {
    if (notify.requestor != window || notify.selection != atoms.selection || !converting)
      return;
    if (notify.property == XCB_ATOM_NONE) {
      if (convertingTarget == atoms.utf8String)
        convert(xcb, XCB_ATOM_STRING);
      else
        finishFetch(std::nullopt);
      return;
    }
    auto value = readX11Property(xcb, window, atoms.property, XCB_GET_PROPERTY_TYPE_ANY, maximumTextBytes + 1, true);
    if (!value) {
      finishFetch(std::nullopt);
      return;
    }
    if (value->type == atoms.incr) {
      // The owner now writes pieces, each after we delete the last.
      incoming = true;
      incomingBytes.clear();
      incomingType = XCB_ATOM_NONE;
      return;
    }
    if (value->bytes.size() > maximumTextBytes)
      finishFetch(std::nullopt);
    else
      finishFetch(textOf(std::move(value->bytes), value->type));
  }

  void onIncomingPiece(xcb_connection_t &xcb) {
    auto value = readX11Property(xcb, window, atoms.property, XCB_GET_PROPERTY_TYPE_ANY, maximumTextBytes + 1, true);
    if (!value)
      return;
    if (value->bytes.empty()) {
      finishFetch(textOf(std::move(incomingBytes), incomingType));
      return;
    }
    incomingType = value->type;
    if (incomingBytes.size() + value->bytes.size() > maximumTextBytes) {
      // Given up: the owner's further pieces are ignored, as nobody deletes
      // the property any more.
      finishFetch(std::nullopt);
      return;
    }
    incomingBytes += value->bytes;
  }

  void onOwnerChange(xcb_connection_t &xcb, const xcb_xfixes_selection_notify_event_t &notify) {
    if (notify.selection != atoms.selection)
      return;
    if (notify.owner == window) {
      std::lock_guard guard(lock);
      pendingAcquisitions = std::max(0, pendingAcquisitions - 1);
      ownedByHost = true;
      ownedSince = notify.selection_timestamp;
      return;
    }
    bool fetch = false;
    {
      std::lock_guard guard(lock);
      ++changeCount;
      // An owner change the server made before the host's own pending one
      // is already overwritten: nothing to fetch.
      if (pendingAcquisitions > 0)
        return;
      ownedByHost = false;
      ownedItems.clear();
      foreignText.reset();
      fetch = notify.owner != XCB_WINDOW_NONE;
      // Fetched when read, unless a read already waits for it.
      const bool deferred = fetchOnRead && !fetching;
      unfetched = fetch && deferred;
      fetch = fetch && !deferred;
      fetching = fetch;
    }
    fetched.notify_all();
    if (fetch)
      startFetch(xcb);
  }

  // What the host offers while it owns the selection, from its first item.
  struct Offer {
    std::optional<std::string> text;
    std::vector<std::pair<std::string, std::string>> others;
  };
  Offer offer() {
    Offer offered;
    std::lock_guard guard(lock);
    if (ownedItems.empty())
      return offered;
    for (const auto &[type, bytes] : ownedItems.front().values) {
      if (type == plainTextPasteboardType) {
        if (!offered.text)
          offered.text = std::string(bytes.view());
      } else if (isTargetName(type)) {
        offered.others.emplace_back(type, std::string(bytes.view()));
      }
    }
    return offered;
  }

  void reply(xcb_connection_t &xcb, const xcb_selection_request_event_t &request, xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    xcb_send_event(&xcb, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
  }

  void answer(xcb_connection_t &xcb, const xcb_selection_request_event_t &request) {
    // Obsolete requestors name no property: the target stands for it.
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    Offer offered = offer();
    if (request.selection != atoms.selection) {
      reply(xcb, request, XCB_ATOM_NONE);
      return;
    }
    if (request.target == atoms.targets) {
      std::vector<xcb_atom_t> targets{atoms.targets, atoms.timestamp};
      if (offered.text)
        targets.insert(targets.end(), {atoms.utf8String, atoms.text, XCB_ATOM_STRING, atoms.plainUtf8});
      for (const auto &[type, bytes] : offered.others)
        if (xcb_atom_t atom = connection->atom(type); atom != XCB_ATOM_NONE)
          targets.push_back(atom);
      xcb_change_property(&xcb, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
      reply(xcb, request, property);
      return;
    }
    if (request.target == atoms.timestamp) {
      xcb_timestamp_t since = XCB_CURRENT_TIME;
      {
        std::lock_guard guard(lock);
        since = ownedSince;
      }
      xcb_change_property(&xcb, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &since);
      reply(xcb, request, property);
      return;
    }
    std::optional<std::string> bytes;
    xcb_atom_t type = request.target;
    if (offered.text && (request.target == atoms.utf8String || request.target == atoms.text)) {
      bytes = std::move(offered.text);
      type = atoms.utf8String;
    } else if (offered.text && request.target == atoms.plainUtf8) {
      bytes = std::move(offered.text);
    } else if (offered.text && request.target == XCB_ATOM_STRING) {
      bytes = latin1FromUtf8(*offered.text);
    } else {
      for (auto &[name, value] : offered.others)
        if (connection->atom(name) == request.target) {
          bytes = std::move(value);
          break;
        }
    }
    // MULTIPLE and anything not offered are refused.
    if (!bytes || request.target == atoms.multiple) {
      reply(xcb, request, XCB_ATOM_NONE);
      return;
    }
    // Told once the answer is on its way: the requestor has what it asked
    // for, or its first piece.
    struct ToldRead {
      State &state;
      xcb_connection_t &xcb;
      xcb_window_t requestor;
      ~ToldRead() { state.tellRead(xcb, requestor); }
    } told{*this, xcb, request.requestor};
    if (bytes->size() <= incrementalThreshold) {
      xcb_change_property(&xcb, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                          static_cast<std::uint32_t>(bytes->size()), bytes->data());
      reply(xcb, request, property);
      return;
    }
    // INCR: announce the size, then write a piece each time the requestor
    // deletes the property, and an empty one at the end.
    if (!selectX11Events(xcb, request.requestor,
                         XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY)) {
      reply(xcb, request, XCB_ATOM_NONE);
      return;
    }
    if (transfers.size() >= maximumTransfers)
      transfers.pop_front();
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), UINT32_MAX));
    xcb_change_property(&xcb, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms.incr, 32, 1, &size);
    transfers.push_back(OutgoingTransfer{request.requestor, property, type, std::move(*bytes), 0});
    reply(xcb, request, property);
  }

  void onPropertyNotify(xcb_connection_t &xcb, const xcb_property_notify_event_t &notify) {
    if (notify.window == window) {
      if (incoming && notify.atom == atoms.property && notify.state == XCB_PROPERTY_NEW_VALUE)
        onIncomingPiece(xcb);
      return;
    }
    if (notify.state != XCB_PROPERTY_DELETE)
      return;
    auto transfer = std::find_if(transfers.begin(), transfers.end(), [&](const OutgoingTransfer &candidate) {
      return candidate.requestor == notify.window && candidate.property == notify.atom;
    });
    if (transfer == transfers.end())
      return;
    std::size_t length = std::min(incrementalChunk, transfer->bytes.size() - transfer->offset);
    xcb_change_property(&xcb, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property, transfer->type, 8,
                        static_cast<std::uint32_t>(length), transfer->bytes.data() + transfer->offset);
    transfer->offset += length;
    // The empty piece that ends the transfer has been written.
    if (length == 0)
      transfers.erase(transfer);
  }

  // Requests made while handling an event are flushed here: the
  // connection flushes after posted work only.
  void handle(xcb_connection_t &xcb, const xcb_generic_event_t &event) {
    dispatch(xcb, event);
    xcb_flush(&xcb);
  }

  void dispatch(xcb_connection_t &xcb, const xcb_generic_event_t &event) {
    std::uint8_t type = event.response_type & 0x7f;
    if (xfixesEvent != 0 && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY)
      onOwnerChange(xcb, reinterpret_cast<const xcb_xfixes_selection_notify_event_t &>(event));
    else if (type == XCB_SELECTION_NOTIFY)
      onSelectionNotify(xcb, reinterpret_cast<const xcb_selection_notify_event_t &>(event));
    else if (type == XCB_SELECTION_REQUEST) {
      const auto &request = reinterpret_cast<const xcb_selection_request_event_t &>(event);
      if (request.owner == window)
        answer(xcb, request);
    } else if (type == XCB_PROPERTY_NOTIFY)
      onPropertyNotify(xcb, reinterpret_cast<const xcb_property_notify_event_t &>(event));
    else if (type == XCB_DESTROY_NOTIFY) {
      const auto &destroyed = reinterpret_cast<const xcb_destroy_notify_event_t &>(event);
      std::erase_if(transfers, [&](const OutgoingTransfer &transfer) { return transfer.requestor == destroyed.window; });
    }
  }
};

core::Expected<std::unique_ptr<X11Pasteboard>, std::string>
X11Pasteboard::start(std::shared_ptr<XcbConnection> connection, X11Selection selection) {
  if (!connection || connection->isLost())
    return core::Unexpected(std::string("the X connection is lost"));
  auto state = std::make_shared<State>();
  state->connection = connection.get();
  state->fetchOnRead = selection == X11Selection::primary;
  std::unique_ptr<X11Pasteboard> pasteboard(new X11Pasteboard(connection, state));
  // Subscribed before the start's work, which runs on the same thread: an
  // answer to its first conversion cannot come before the handler exists.
  std::weak_ptr<State> weak = state;
  pasteboard->events_ = connection->onEvent([weak](const xcb_generic_event_t &event) {
    if (auto locked = weak.lock(); locked && locked->xcb)
      locked->handle(*locked->xcb, event);
  });
  auto started = connection->call<std::optional<std::string>>([state](xcb_connection_t &xcb) -> std::optional<std::string> {
    state->xcb = &xcb;
    XcbConnection &x = *state->connection;
    State::SelectionAtoms &atoms = state->atoms;
    atoms.selection = x.atom(state->fetchOnRead ? "PRIMARY" : "CLIPBOARD");
    atoms.targets = x.atom("TARGETS");
    atoms.timestamp = x.atom("TIMESTAMP");
    atoms.multiple = x.atom("MULTIPLE");
    atoms.utf8String = x.atom("UTF8_STRING");
    atoms.text = x.atom("TEXT");
    atoms.plainUtf8 = x.atom("text/plain;charset=utf-8");
    atoms.incr = x.atom("INCR");
    atoms.property = x.atom(state->fetchOnRead ? "VESK_NIMBO_PRIMARY" : "VESK_NIMBO_CLIPBOARD");
    if (x.isLost() || atoms.property == XCB_ATOM_NONE)
      return std::string("the X connection is lost");
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(&xcb, &xcb_xfixes_id);
    if (!extension || !extension->present)
      return std::string("the X server has no XFixes extension, which tells of clipboard changes");
    XcbReply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(&xcb, xcb_xfixes_query_version(&xcb, 5, 0), nullptr));
    if (!version)
      return std::string("the X server's XFixes extension did not answer");
    state->xfixesEvent = extension->first_event;
    state->window = xcb_generate_id(&xcb);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(&xcb, 0, state->window, x.root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(&xcb, state->window, atoms.selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(&xcb, xcb_get_selection_owner(&xcb, atoms.selection), nullptr));
    if (!owner)
      return std::string("the X connection is lost");
    if (owner->owner != XCB_WINDOW_NONE && state->fetchOnRead) {
      std::lock_guard guard(state->lock);
      state->unfetched = true;
    } else if (owner->owner != XCB_WINDOW_NONE) {
      {
        std::lock_guard guard(state->lock);
        state->fetching = true;
      }
      state->startFetch(xcb);
    }
    return std::nullopt;
  });
  if (started)
    return core::Unexpected(std::move(*started));
  pasteboard->lost_ = connection->onLost([weak] {
    auto locked = weak.lock();
    if (!locked)
      return;
    {
      std::lock_guard guard(locked->lock);
      locked->lost = true;
      locked->fetching = false;
      locked->unfetched = false;
      locked->ownedItems.clear();
      locked->foreignText.reset();
    }
    locked->fetched.notify_all();
  });
  return pasteboard;
}

X11Pasteboard::X11Pasteboard(std::shared_ptr<XcbConnection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

X11Pasteboard::~X11Pasteboard() {
  events_.cancel();
  lost_.cancel();
  // The window goes, and with it the host's ownership of the selection.
  if (state_->window != XCB_WINDOW_NONE)
    connection_->post([window = state_->window](xcb_connection_t &xcb) { xcb_destroy_window(&xcb, window); });
}

std::int64_t X11Pasteboard::changeCount() {
  std::lock_guard guard(state_->lock);
  return state_->changeCount;
}

std::vector<PasteboardItem> X11Pasteboard::currentItems() {
  std::unique_lock guard(state_->lock);
  if (state_->lost)
    return {};
  if (state_->pendingAcquisitions > 0 || state_->ownedByHost)
    return state_->ownedItems;
  if (std::exchange(state_->unfetched, false)) {
    state_->fetching = true;
    connection_->post([state = state_](xcb_connection_t &xcb) { state->startFetch(xcb); });
  }
  state_->fetched.wait_for(guard, readWait, [this] { return !state_->fetching || state_->lost; });
  if (state_->fetching || state_->lost || !state_->foreignText)
    return {};
  return {PasteboardItem{{{std::string(plainTextPasteboardType), core::Data::fromString(*state_->foreignText)}}}};
}

std::size_t X11Pasteboard::itemCount() { return currentItems().size(); }

std::vector<std::string> X11Pasteboard::types(std::size_t itemIndex) {
  auto items = currentItems();
  std::vector<std::string> names;
  if (itemIndex < items.size())
    for (const auto &[type, bytes] : items[itemIndex].values)
      names.push_back(type);
  return names;
}

std::optional<core::Data> X11Pasteboard::data(std::size_t itemIndex, std::string_view type) {
  auto items = currentItems();
  if (itemIndex >= items.size())
    return std::nullopt;
  for (auto &[name, bytes] : items[itemIndex].values)
    if (name == type)
      return std::move(bytes);
  return std::nullopt;
}

void X11Pasteboard::onNextRead(std::function<void()> read) { onNextReadBy({}, std::move(read)); }

void X11Pasteboard::onNextReadBy(const PasteboardReader &reader, std::function<void()> read) {
  std::optional<xcb_window_t> window;
  if (auto named = x11WindowOfKey(reader.window))
    window = *named;
  std::lock_guard guard(state_->lock);
  state_->readers.push_back({window, std::max<pid_t>(reader.processIdentifier, 0), std::move(read)});
}

std::int64_t X11Pasteboard::clearContents() {
  std::vector<State::Reader> dropped;
  {
    std::lock_guard guard(state_->lock);
    if (state_->lost)
      return state_->changeCount;
    dropped.swap(state_->readers);
    ++state_->changeCount;
    ++state_->pendingAcquisitions;
    state_->ownedItems.clear();
    state_->fetching = false;
    state_->unfetched = false;
    state_->foreignText.reset();
  }
  state_->fetched.notify_all();
  postAcquisition();
  std::lock_guard guard(state_->lock);
  return state_->changeCount;
}

void X11Pasteboard::postAcquisition() {
  connection_->post([state = state_](xcb_connection_t &xcb) {
    xcb_set_selection_owner(&xcb, state->window, state->atoms.selection, XCB_CURRENT_TIME);
  });
}

bool X11Pasteboard::appendItems(std::vector<PasteboardItem> items) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->lost || !(state_->pendingAcquisitions > 0 || state_->ownedByHost))
      return false;
    for (auto &item : items)
      state_->ownedItems.push_back(std::move(item));
    // Taken again, so that a client that fetched between the clearing and
    // this write (a clipboard manager does so on every change) fetches the
    // written content; the host's own owner changes do not count.
    ++state_->pendingAcquisitions;
  }
  postAcquisition();
  return true;
}

bool X11Pasteboard::setString(std::string_view text, std::string_view type) {
  return appendItems({PasteboardItem{{{std::string(type), core::Data::fromString(text)}}}});
}

bool X11Pasteboard::writeItems(const std::vector<PasteboardItem> &items) { return appendItems(items); }

} // namespace vesk::platform
