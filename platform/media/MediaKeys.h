#pragma once

// The keyboard's media and brightness keys, which a desktop carries out its
// own way: this computer's by its own services (a media player, the
// display's backlight) rather than as keys sent to the focused window; the
// simulated desktop as the system it stands for does, as system-defined
// key events (PostedMediaKeys).
//
// Threads: called on the main executor, where a press's later answer comes
// (DesktopAnswer.h); `unavailableReason` from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/answers/DesktopAnswer.h"

namespace vesk::platform {

enum class MediaKey { playPause, nextTrack, previousTrack, brightnessUp, brightnessDown };

// The key a system-defined media key event's number stands for (16 play or
// pause, 17 next, 18 previous, 2 brighter, 3 dimmer); none for the others
// (the sound keys, which the sound service answers).
inline std::optional<MediaKey> mediaKeyForCode(std::int32_t code) {
  switch (code) {
  case 16:
    return MediaKey::playPause;
  case 17:
    return MediaKey::nextTrack;
  case 18:
    return MediaKey::previousTrack;
  case 2:
    return MediaKey::brightnessUp;
  case 3:
    return MediaKey::brightnessDown;
  default:
    return std::nullopt;
  }
}

// The key's system-defined key event number (see `mediaKeyForCode`).
inline std::int32_t mediaKeyCode(MediaKey key) {
  switch (key) {
  case MediaKey::playPause:
    return 16;
  case MediaKey::nextTrack:
    return 17;
  case MediaKey::previousTrack:
    return 18;
  case MediaKey::brightnessUp:
    return 2;
  case MediaKey::brightnessDown:
    return 3;
  }
  return 16;
}

class MediaKeys {
public:
  virtual ~MediaKeys() = default;

  // Carries `key` out by this desktop's own means (a media player, the
  // backlight; on the system the controller was made for, which the
  // simulated desktop stands for, a system-defined key event posted as
  // input), or says why it cannot (a sentence). A player's key is done
  // once the player took it, which `answered` hears; a brightness key once
  // it was sent. Answers as DesktopAnswer.h says.
  virtual DesktopAnswer press(MediaKey key, DesktopAnswered answered = {}) = 0;

  // Why a play or pause, next or previous key cannot be carried out now, in
  // the host's words ("the session bus went away"); none when it can. Any
  // thread, current.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
};

} // namespace vesk::platform
