#include "platform/x11/X11DesktopCommands.h"

#include <cstdlib>
#include <memory>

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace vesk::platform {

bool X11DesktopCommands::toggleShowingDesktop() {
  if (connection_->isLost())
    return false;
  connection_->post([connection = connection_](xcb_connection_t &x) {
    const xcb_atom_t showing = connection->atom("_NET_SHOWING_DESKTOP");
    if (showing == XCB_ATOM_NONE)
      return;
    std::uint32_t current = 0;
    auto cookie = xcb_get_property(&x, 0, connection->root(), showing, XCB_ATOM_CARDINAL, 0, 1);
    if (auto *reply = xcb_get_property_reply(&x, cookie, nullptr)) {
      if (xcb_get_property_value_length(reply) >= 4)
        current = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
      std::free(reply);
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = connection->root();
    message.type = showing;
    message.data.data32[0] = current ? 0 : 1;
    xcb_send_event(&x, 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
  });
  return true;
}

bool X11DesktopCommands::pressPrintKey() {
  if (connection_->isLost())
    return false;
  connection_->post([](xcb_connection_t &x) {
    std::unique_ptr<xcb_key_symbols_t, void (*)(xcb_key_symbols_t *)> symbols(xcb_key_symbols_alloc(&x),
                                                                              xcb_key_symbols_free);
    if (!symbols)
      return;
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols.get(), XK_Print);
    if (!codes)
      return;
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    if (code == XCB_NO_SYMBOL)
      return;
    xcb_test_fake_input(&x, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(&x, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  });
  return true;
}

} // namespace vesk::platform
