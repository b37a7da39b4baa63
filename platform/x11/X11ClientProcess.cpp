/*
 * Asks the X server, through the X-Resource extension, which local process a window's client is.
 * Both functions look at the extension data xcb keeps before they send a request, and each then
 * blocks for a single reply that a unique_ptr frees.
 */
#include "platform/x11/X11ClientProcess.h"

#include <cstdlib>
#include <memory>

#include <xcb/res.h>

namespace vesk::platform {

namespace {

// xcb's replies are the caller's to free().
struct FreeClientReply {
  void operator()(void *reply) const { std::free(reply); }
};
template <class T>
using ClientReply = std::unique_ptr<T, FreeClientReply>;

} // namespace

bool x11ServerTellsClientProcesses(xcb_connection_t &connection) {
  const auto *extension = xcb_get_extension_data(&connection, &xcb_res_id);
  if (!extension || !extension->present)
    return false;
  // The 1.2 sent here is the version this client speaks; the reply carries the server's own.
  ClientReply<xcb_res_query_version_reply_t> version(
      xcb_res_query_version_reply(&connection, xcb_res_query_version(&connection, 1, 2), nullptr));
  // No reply counts as no. A server at 1.1 fails, 1.2 and 2.0 pass.
  return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

pid_t x11ClientProcess(xcb_connection_t &connection, xcb_window_t window) {
  // xcb closes the whole connection on a request of an extension the server
  // lacks, so a server without X-Resource is never asked.
  const auto *extension = xcb_get_extension_data(&connection, &xcb_res_id);
  if (!extension || !extension->present)
    return 0;
  // Any resource id stands for the client that owns it, so the window's id is enough.
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  ClientReply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(&connection, xcb_res_query_client_ids(&connection, 1, &spec), nullptr));
  if (!reply)
    return 0;
  // An entry without a value is passed over, not read.
  for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem; xcb_res_client_id_value_next(&ids))
    if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(ids.data) >= 1)
      return static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
  return 0;
}

} // namespace vesk::platform
