#pragma once

// The media, brightness and sound keys as the system the controller was
// made for takes them: a system-defined key event (subtype 8; the key's
// number above bit 16, its state in the next byte, 0x0A pressed and 0x0B
// released) posted into the system's event stream, a press and a release.
// The simulated desktop, which stands for that system, carries its media
// keys out so; nothing here checks what the system then does with them.
//
// Threads: called on the main executor, as the input service is.

#include <cstdint>
#include <functional>

#include "platform/input/InputEvents.h"
#include "platform/media/MediaKeys.h"

namespace vesk::platform {

inline constexpr std::int16_t mediaKeyEventSubtype = 8;
inline constexpr std::int64_t mediaKeyPressedState = 0x0A;
inline constexpr std::int64_t mediaKeyReleasedState = 0x0B;

// Posts a press and a release of media key `key` (0 to 255) to the system;
// false, having posted nothing, when either event cannot be made.
bool postMediaKeyPress(InputEventService &events, std::int32_t key);

// The media keys of a desktop that takes them as posted input. Posting
// input needs the host to be trusted (`trusted`), as on that system.
class PostedMediaKeys final : public MediaKeys {
public:
  // `events` must outlive the keys.
  PostedMediaKeys(InputEventService &events, std::function<bool()> trusted);

  // Done once posted, so `answered` hears at once.
  DesktopAnswer press(MediaKey key, DesktopAnswered answered = {}) override;

private:
  InputEventService &events_;
  std::function<bool()> trusted_;
};

} // namespace vesk::platform
