#pragma once

// The keyboard's media and brightness keys, which a desktop carries out by
// its own services (a media player, the display's backlight) rather than as
// keys sent to the focused window.
//
// Threads: called on the main executor, where `pressAndAwait` answers;
// `unavailableReason` from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Expected.h"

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

class MediaKeys {
public:
  virtual ~MediaKeys() = default;

  // Carries `key` out by this desktop's own means, queued (success is that
  // it was sent), or says as a sentence why it cannot. None: this desktop
  // takes it as a system-defined key event posted as input (the simulated
  // desktop, which stands for the system that has such events).
  virtual std::optional<core::Expected<void, std::string>> press(MediaKey key) = 0;

  // `press`'s answer, or (for what its service answers later) its
  // service's: `answered` gets success once the player took the key, or
  // why not (it refused, answered something else, did not answer within
  // its bound, or the desktop went). Called on the main executor, once;
  // by default at once, with `press`'s own answer.
  using Answered = std::function<void(std::optional<core::Expected<void, std::string>> answer)>;
  virtual void pressAndAwait(MediaKey key, Answered answered) { answered(press(key)); }

  // Why a play or pause, next or previous key cannot be carried out now, in
  // the host's words ("the session bus went away"); none when it can. Any
  // thread, current.
  virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
};

// The media keys of a desktop that takes them as posted input.
class PostedMediaKeys final : public MediaKeys {
public:
  std::optional<core::Expected<void, std::string>> press(MediaKey) override { return std::nullopt; }
};

} // namespace vesk::platform
