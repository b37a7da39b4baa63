/*
 * Finds the first RandR output with a usable backlight property and moves its level up or down one
 * step at a time. start() runs the search through the connection, and find() stores the output,
 * the property and a name; without a match the name stays unset and step() does nothing. step()
 * posts a job that calls move(), which reads range and level afresh, computes a clamped target and
 * writes it back. Both property readers return an empty optional on failure, so callers test that
 * instead of handling X errors.
 */
#include "platform/x11/X11Backlight.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vesk::platform {

namespace {

// xcb allocates replies with malloc, so they must be released with free rather than delete.
struct BacklightReplyFree {
  void operator()(void *pointer) const { std::free(pointer); }
};
template <class Reply>
using BacklightReply = std::unique_ptr<Reply, BacklightReplyFree>;

// The property's range: an integer property announces its least and
// greatest values.
std::optional<std::pair<std::int32_t, std::int32_t>> backlightRange(xcb_connection_t &connection,
                                                                     xcb_randr_output_t output, xcb_atom_t property) {
  BacklightReply<xcb_randr_query_output_property_reply_t> reply(xcb_randr_query_output_property_reply(
      &connection, xcb_randr_query_output_property(&connection, output, property), nullptr));
  // The range flag matters: without it the valid values are a list of allowed choices, and the
  // first two would be mistaken for bounds.
  if (!reply || !reply->range || xcb_randr_query_output_property_valid_values_length(reply.get()) < 2)
    return std::nullopt;
  const auto *values = xcb_randr_query_output_property_valid_values(reply.get());
  const auto least = static_cast<std::int32_t>(values[0]);
  const auto greatest = static_cast<std::int32_t>(values[1]);
  // Rejecting an empty or reversed range also guarantees that the clamp in move() gets ordered
  // bounds.
  if (greatest <= least)
    return std::nullopt;
  return std::pair{least, greatest};
}

std::optional<std::int32_t> backlightLevel(xcb_connection_t &connection, xcb_randr_output_t output,
                                           xcb_atom_t property) {
  // The length of 1 counts 32-bit units, so at most one value is fetched.
  BacklightReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      &connection, xcb_randr_get_output_property(&connection, output, property, XCB_ATOM_ANY, 0, 1, 0, 0), nullptr));
  if (!reply || reply->format != 32 || reply->num_items < 1)
    return std::nullopt;
  std::int32_t level = 0;
  // The data arrives as bytes, so the value is copied out bytewise instead of being read through a
  // cast pointer.
  std::copy_n(xcb_randr_get_output_property_data(reply.get()), sizeof level, reinterpret_cast<std::uint8_t *>(&level));
  return level;
}

} // namespace

std::shared_ptr<X11Backlight> X11Backlight::start(std::shared_ptr<XcbConnection> connection) {
  std::shared_ptr<X11Backlight> backlight(new X11Backlight(std::move(connection)));
  backlight->connection_->call<void>([&](xcb_connection_t &raw) { backlight->find(raw); });
  return backlight;
}

void X11Backlight::find(xcb_connection_t &connection) {
  const auto *randr = xcb_get_extension_data(&connection, &xcb_randr_id);
  if (!randr || !randr->present)
    return;
  // Output properties came with RandR 1.2.
  BacklightReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(&connection, xcb_randr_query_version(&connection, 1, 2), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 2))
    return;
  BacklightReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          &connection, xcb_randr_get_screen_resources_current(&connection, connection_->root()), nullptr));
  if (!resources)
    return;
  const xcb_atom_t names[] = {connection_->atom("Backlight"), connection_->atom("BACKLIGHT")};
  const auto *outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int index = 0; index < count; ++index) {
    // The output order comes first, then the name order; the first pair with both a valid range
    // and a readable level wins.
    for (const xcb_atom_t name : names) {
      if (name == XCB_ATOM_NONE || !backlightRange(connection, outputs[index], name) ||
          !backlightLevel(connection, outputs[index], name))
        continue;
      BacklightReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
          &connection, xcb_randr_get_output_info(&connection, outputs[index], resources->config_timestamp), nullptr));
      output_ = outputs[index];
      property_ = name;
      // The X name is not null-terminated, hence the explicit length. If the info request fails, a
      // name is still set, such as "output 66", because step() takes a set name as proof of a
      // match.
      outputName_ = info ? std::string(reinterpret_cast<const char *>(xcb_randr_get_output_info_name(info.get())),
                                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())))
                         : std::string("output ") + std::to_string(outputs[index]);
      return;
    }
  }
}

void X11Backlight::step(int direction) {
  if (!outputName_)
    return;
  // A weak pointer keeps a queued job from prolonging this object's life; if it is gone by then,
  // the job does nothing.
  std::weak_ptr<X11Backlight> weak = weak_from_this();
  connection_->post([weak, direction](xcb_connection_t &connection) {
    if (auto self = weak.lock())
      self->move(connection, direction);
  });
}

void X11Backlight::move(xcb_connection_t &connection, int direction) {
  // Read each time: the range may change with the driver, and the level
  // with whatever else moves it (the desktop's own keys).
  const auto range = backlightRange(connection, output_, property_);
  const auto level = backlightLevel(connection, output_, property_);
  if (!range || !level)
    return;
  const auto [least, greatest] = *range;
  // The width is taken in 64 bits because it can exceed a 32-bit integer. The minimum of 1 keeps
  // narrow ranges movable: a width of 5 with more than 5 steps would otherwise divide to 0.
  const std::int64_t step = std::max<std::int64_t>(1, (std::int64_t{greatest} - least) / steps);
  // Zero counts as down, like a negative direction. With range 0 to 10, level 3 and step 5, going
  // down gives -2, clamped to 0.
  const auto target = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{*level} + (direction > 0 ? step : -step), least, greatest));
  // Already at the end of the range, so no request is sent.
  if (target == *level)
    return;
  xcb_randr_change_output_property(&connection, output_, property_, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE, 1,
                                   &target);
}

} // namespace vesk::platform
