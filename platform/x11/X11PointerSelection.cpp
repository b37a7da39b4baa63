#include "platform/x11/X11PointerSelection.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xinput.h>

#include "platform/x11/X11Property.h"

namespace vesk::platform {

namespace {

using Words = std::vector<std::uint32_t>;

// A mask of the request's list: its header (the device and the mask's
// length in words) in one word, then the mask.
void appendMask(Words &list, xcb_input_device_id_t device, const Words &mask) {
  xcb_input_event_mask_t header{};
  header.deviceid = device;
  header.mask_len = static_cast<std::uint16_t>(mask.size());
  std::uint32_t word = 0;
  static_assert(sizeof header == sizeof word);
  std::memcpy(&word, &header, sizeof word);
  list.push_back(word);
  list.insert(list.end(), mask.begin(), mask.end());
}

} // namespace

bool leavePointerMotionToMasterDevices(xcb_connection_t &connection, xcb_window_t window) {
  // A request of an extension the server lacks would close the connection.
  const auto *extension = xcb_get_extension_data(&connection, &xcb_input_id);
  if (!extension || !extension->present)
    return false;
  xcb_generic_error_t *error = nullptr;
  XcbReply<xcb_input_xi_get_selected_events_reply_t> selected(
      xcb_input_xi_get_selected_events_reply(&connection, xcb_input_xi_get_selected_events(&connection, window),
                                             &error));
  std::free(error);
  if (!selected)
    return false;
  Words everyDevice, masters;
  for (auto mask = xcb_input_xi_get_selected_events_masks_iterator(selected.get()); mask.rem;
       xcb_input_event_mask_next(&mask)) {
    const std::uint32_t *words = xcb_input_event_mask_mask(mask.data);
    const Words copied(words, words + xcb_input_event_mask_mask_length(mask.data));
    if (mask.data->deviceid == XCB_INPUT_DEVICE_ALL)
      everyDevice = copied;
    else if (mask.data->deviceid == XCB_INPUT_DEVICE_ALL_MASTER)
      masters = copied;
  }
  if (everyDevice.empty() || (everyDevice[0] & XCB_INPUT_XI_EVENT_MASK_MOTION) == 0)
    return true;
  everyDevice[0] &= ~std::uint32_t{XCB_INPUT_XI_EVENT_MASK_MOTION};
  if (masters.empty())
    masters.push_back(0);
  masters[0] |= XCB_INPUT_XI_EVENT_MASK_MOTION;
  // Both in one request, so that no motion of the masters goes missing
  // between them.
  Words list;
  appendMask(list, XCB_INPUT_DEVICE_ALL, everyDevice);
  appendMask(list, XCB_INPUT_DEVICE_ALL_MASTER, masters);
  error = xcb_request_check(&connection,
                            xcb_input_xi_select_events_checked(&connection, window, 2,
                                                               reinterpret_cast<const xcb_input_event_mask_t *>(
                                                                   list.data())));
  const bool refused = error != nullptr;
  std::free(error);
  return !refused;
}

} // namespace vesk::platform
