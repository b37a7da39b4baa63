#pragma once

// The media and brightness keys on the session's services. Play or pause,
// next and previous go to the MPRIS player on the session bus that is
// playing, else to the one most recently active (the last that started
// playing, or appeared). Each brightness key moves the backlight by a
// sixteenth of its maximum through logind's SetBrightness on this session,
// from the level the backlight's sysfs folder reads.
//
// Threads: `press` is called on the main executor and never waits on a
// bus: it answers from a copy of the players kept current on the bus thread
// by the bus's signals, and queues the call there. The backlight is read
// on the bus thread. A call the player or logind refuses is reported to
// the desktop's later failures.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/DBusBuses.h"
#include "platform/desktop/DesktopFailures.h"
#include "platform/media/MediaKeys.h"

namespace vesk::platform {

class SessionMediaKeys final : public MediaKeys {
public:
  static constexpr const char *noPlayer = "No media player answers";
  static constexpr const char *noBrightness = "This display's brightness cannot be set";
  // A step is this part of the backlight's maximum.
  static constexpr int brightnessSteps = 16;

  // `sysfsRoot` is "/sys" on a real system. Start-up: waits for the bus
  // thread. Failures go to `failures` when given.
  static std::unique_ptr<SessionMediaKeys> open(std::shared_ptr<DBusBuses> buses,
                                                const std::filesystem::path &sysfsRoot,
                                                std::shared_ptr<DesktopFailures> failures = nullptr);
  ~SessionMediaKeys() override;

  std::optional<core::Expected<void, std::string>> press(MediaKey key) override;

  // Whether media players are looked for on a session bus.
  bool hasSessionBus() const { return sessionBus_; }
  // The backlight device ("intel_backlight") when logind can set it.
  const std::optional<std::string> &backlight() const { return backlight_; }
  // What a brightness key does where logind sets no backlight for this
  // session (one step: 1 brighter, -1 dimmer), queued by the callee. Set at
  // start-up, before the first key.
  void setBrightnessFallback(std::function<void(int direction)> step) { brightnessFallback_ = std::move(step); }

  struct Player {
    // Its well-known name ("org.mpris.MediaPlayer2.vlc") and its owner.
    std::string name;
    std::string owner;
    bool playing = false;
    // Higher is more recent: set when it appears and when it starts playing.
    std::uint64_t activity = 0;
  };
  // The players as the main executor sees them.
  std::vector<Player> players() const;

  struct Tracker;

private:
  SessionMediaKeys() = default;
  std::shared_ptr<DBusBuses> buses_;
  std::shared_ptr<Tracker> tracker_;
  bool sessionBus_ = false;
  std::optional<std::string> backlight_;
  std::optional<std::string> logindSession_;
  std::filesystem::path backlightFolder_;
  std::function<void(int)> brightnessFallback_;
};

} // namespace vesk::platform
