/*
 * Helpers for reading window properties, adding to a window's event selection and sending messages
 * through the root window. The two that read wait for the server's reply; `sendX11RootMessage`
 * only queues its request.
 */
#include "platform/x11/X11Property.h"

#include <cstdlib>
#include <cstring>

namespace vesk::platform {

void XcbFree::operator()(void *pointer) const { std::free(pointer); }

// Gives nothing for formats other than 32. Trailing bytes short of a whole value are dropped: 10
// bytes give 2 values.
std::vector<std::uint32_t> X11Property::cardinals() const {
  std::vector<std::uint32_t> values;
  if (format != 32)
    return values;
  values.resize(bytes.size() / 4);
  if (!values.empty())
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// With `deleteAfter`, the server deletes the property only if the type matched and this read
// reached its end, so one longer than the limit stays.
std::optional<X11Property> readX11Property(xcb_connection_t &connection, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type,
                                           std::size_t maximumBytes, bool deleteAfter) {
  // The length is asked in 32-bit units.
  auto units = static_cast<std::uint32_t>((maximumBytes + 3) / 4);
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      &connection, xcb_get_property(&connection, deleteAfter ? 1 : 0, window, property, type, 0, units),
      nullptr));
  // No reply means the request failed, for instance on a destroyed window; type None means the
  // property doesn't exist.
  if (!reply || reply->type == XCB_ATOM_NONE)
    return std::nullopt;
  if (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type)
    return std::nullopt;
  X11Property value;
  value.type = reply->type;
  value.format = reply->format;
  auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  // Rounding up to units can bring extra bytes: a limit of 5 asks for 2 units, up to 8 bytes, and
  // is cut to 5 here.
  if (length > maximumBytes)
    length = maximumBytes;
  // An existing but empty property is returned with empty `bytes`, distinct from no value.
  if (length > 0)
    value.bytes.assign(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
  return value;
}

bool selectX11Events(xcb_connection_t &connection, xcb_window_t window, std::uint32_t mask) {
  XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(&connection, xcb_get_window_attributes(&connection, window), nullptr));
  if (!attributes)
    return false;
  if ((attributes->your_event_mask & mask) == mask)
    return true;
  // Setting the mask replaces this client's whole selection on the window, so the bits already
  // held are merged in.
  std::uint32_t value = attributes->your_event_mask | mask;
  xcb_change_window_attributes(&connection, window, XCB_CW_EVENT_MASK, &value);
  return true;
}

// `window` is what the message is about, while the event goes to `root`, where the substructure
// masks deliver it to the window manager.
void sendX11RootMessage(xcb_connection_t &connection, xcb_window_t root, xcb_window_t window,
                        xcb_atom_t type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2,
                        std::uint32_t d3, std::uint32_t d4) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = type;
  message.data.data32[0] = d0;
  message.data.data32[1] = d1;
  message.data.data32[2] = d2;
  message.data.data32[3] = d3;
  message.data.data32[4] = d4;
  xcb_send_event(&connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char *>(&message));
}

} // namespace vesk::platform
