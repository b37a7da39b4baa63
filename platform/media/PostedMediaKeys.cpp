/*
 * Turns a media key into a press and release pair of posted events, checking trust first and
 * reporting refusals through the return value.
 */
#include "platform/media/PostedMediaKeys.h"

#include <utility>

namespace vesk::platform {

bool postMediaKeyPress(InputEventService &events, std::int32_t key) {
  // Key 16 pressed packs to 0x100A00, and released to 0x100B00.
  auto down = events.createSystemDefinedEvent(mediaKeyEventSubtype,
                                              (std::int64_t{key} << 16) | (mediaKeyPressedState << 8), -1);
  auto up = events.createSystemDefinedEvent(mediaKeyEventSubtype,
                                            (std::int64_t{key} << 16) | (mediaKeyReleasedState << 8), -1);
  // Both events exist before either is posted, so a failure cannot leave the key held down.
  if (!down || !up)
    return false;
  events.postToSystem(*down);
  events.postToSystem(*up);
  return true;
}

PostedMediaKeys::PostedMediaKeys(InputEventService &events, std::function<bool()> trusted)
    : events_(events), trusted_(std::move(trusted)) {}

DesktopAnswer PostedMediaKeys::press(MediaKey key, DesktopAnswered answered) {
  // An empty `trusted_` skips this check; otherwise it is asked anew at each press.
  if (trusted_ && !trusted_())
    return desktopRefusal(DesktopRefusalKind::notPermitted);
  if (!postMediaKeyPress(events_, mediaKeyCode(key)))
    return desktopRefusal(DesktopRefusalKind::notDone);
  // Runs before `press` returns; a refusal never calls it.
  if (answered)
    answered({});
  return {};
}

} // namespace vesk::platform
