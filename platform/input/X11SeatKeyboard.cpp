/*
 * Answers waiters once the X server shows an enabled keyboard other than XTest's. Events of the
 * connection reach `handle`, which on a change of the device hierarchy posts a `read`; `read`
 * lists the devices, updates the flags and has `tell` answer whoever waits. `await` and the
 * cancelling of a wait post their work as well, so the waiter list is touched on the connection's
 * thread alone and needs no lock.
 */
#include "platform/input/X11SeatKeyboard.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <xcb/xinput.h>

#include "platform/x11/X11Property.h"

namespace vesk::platform {

std::shared_ptr<X11SeatKeyboard> X11SeatKeyboard::start(std::shared_ptr<XcbConnection> connection) {
  std::shared_ptr<X11SeatKeyboard> keyboard(new X11SeatKeyboard(connection));
  // The callbacks hold the keyboard weakly: it owns the connection, so a strong capture kept there
  // would make a cycle and the destructor would never run.
  keyboard->events_ = connection->onEvent([weak = std::weak_ptr<X11SeatKeyboard>(keyboard)](
                                               const xcb_generic_event_t &event) {
    if (auto self = weak.lock())
      self->handle(event);
  });
  // Nothing to wait for on a server that went.
  keyboard->lost_ = connection->onLost([weak = std::weak_ptr<X11SeatKeyboard>(keyboard)] {
    if (auto self = weak.lock()) {
      // `tell` answers nobody while `present_` is false, so it is set first; it also lets an
      // `await` made after the loss be answered at once.
      self->present_ = true;
      self->tell(false);
    }
  });
  connection->call<void>([&keyboard](xcb_connection_t &x) { keyboard->follow(x); });
  return keyboard;
}

X11SeatKeyboard::~X11SeatKeyboard() {
  events_.cancel();
  lost_.cancel();
}

void X11SeatKeyboard::follow(xcb_connection_t &x) {
  // A request of an extension the server lacks would close the connection.
  const auto *extension = xcb_get_extension_data(&x, &xcb_input_id);
  // Each early return leaves `opcode_` at 0 and `present_` at true, so `handle` ignores all events
  // and `await` answers at once with false.
  if (!extension || !extension->present)
    return;
  // The hierarchy's events are XInput 2's, which a client asks for by its
  // version first.
  XcbReply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(&x, xcb_input_xi_query_version(&x, 2, 2), nullptr));
  if (!version || version->major_version < 2)
    return;
  struct {
    // The request reads `mask_len` 32-bit words straight after the header, so the mask has to
    // follow it in memory.
    xcb_input_event_mask_t header;
    std::uint32_t mask;
  } selection{};
  selection.header.deviceid = XCB_INPUT_DEVICE_ALL;
  selection.header.mask_len = 1;
  selection.mask = XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
  xcb_input_xi_select_events(&x, connection_->root(), 1, &selection.header);
  opcode_ = extension->major_opcode;
  // The first read comes after the selection: a keyboard enabled in between still brings an event
  // and is not missed.
  read(x);
}

void X11SeatKeyboard::read(xcb_connection_t &x) {
  XcbReply<xcb_input_xi_query_device_reply_t> devices(
      xcb_input_xi_query_device_reply(&x, xcb_input_xi_query_device(&x, XCB_INPUT_DEVICE_ALL), nullptr));
  // A server that does not say has nothing to wait for.
  bool present = !devices;
  if (devices)
    for (auto device = xcb_input_xi_query_device_infos_iterator(devices.get()); device.rem && !present;
         xcb_input_xi_device_info_next(&device)) {
      const std::string_view name(xcb_input_xi_device_info_name(device.data),
                                  static_cast<std::size_t>(xcb_input_xi_device_info_name_length(device.data)));
      // XTest's keyboard is the server's own, there with or without a seat.
      present = device.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && device.data->enabled &&
                !name.starts_with("Virtual core XTEST");
    }
  // Whoever still waits waited for this keyboard.
  present_ = present;
  // This flag never goes back to false. A keyboard that leaves and returns gives `present_` true
  // but `own_` false, for good.
  seenWithout_ = seenWithout_ || !present;
  own_ = present_ && !seenWithout_;
  tell(true);
}

void X11SeatKeyboard::handle(const xcb_generic_event_t &event) {
  // The top bit of the type marks an event sent by another client, so it is masked off before
  // comparing.
  if (opcode_ == 0 || (event.response_type & 0x7f) != XCB_GE_GENERIC)
    return;
  const auto &generic = reinterpret_cast<const xcb_ge_generic_event_t &>(event);
  if (generic.extension != opcode_ || generic.event_type != XCB_INPUT_HIERARCHY)
    return;
  // Read again after what is being handled now.
  connection_->post([weak = weak_from_this()](xcb_connection_t &x) {
    if (auto self = weak.lock())
      self->read(x);
  });
}

void X11SeatKeyboard::tell(bool came) {
  if (!present_)
    return;
  // The list is emptied before the calls, so each waiter is answered once and a later cancellation
  // finds nothing to erase.
  for (auto &waiter : std::exchange(waiting_, {}))
    waiter.arrived(came);
}

Subscription X11SeatKeyboard::await(std::function<void(bool came)> arrived) {
  // Functions cannot be compared, so the number is what a cancellation finds its waiter by.
  const auto number = ++waitersMade_;
  connection_->post([weak = weak_from_this(), number, arrived = std::move(arrived)](xcb_connection_t &) mutable {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->present_) {
      arrived(self->seenWithout_);
      return;
    }
    self->waiting_.push_back({number, std::move(arrived)});
  });
  return Subscription([weak = weak_from_this(), number] {
    auto keyboard = weak.lock();
    if (!keyboard)
      return;
    keyboard->connection_->post([weak, number](xcb_connection_t &) {
      if (auto self = weak.lock())
        std::erase_if(self->waiting_, [number](const Waiter &waiter) { return waiter.number == number; });
    });
  });
}

std::size_t X11SeatKeyboard::waiters() {
  return connection_->call<std::size_t>([this](xcb_connection_t &) { return waiting_.size(); });
}

} // namespace vesk::platform
