#pragma once

// The media and brightness keys on the session's services. Play or pause,
// next and previous go to the MPRIS player on the session bus that is
// playing, else to the one most recently active (the last that started
// playing, or appeared). Each brightness key moves the backlight by a
// sixteenth of its maximum through logind's SetBrightness on this session,
// from the level the backlight's sysfs folder reads.
//
// Any peer may own and drop player names as fast as it likes: at most
// `maximumPlayers` are tracked (those playing first, then the most
// recently active), the players' copy is published at most once every
// `publishInterval` however many names came and went in between, a
// player's status is asked for only once its name has stood through an
// interval in which no player name changed (the bus's answer to a
// question, which comes after every change it sent before, confirms it:
// a busy host may read the changes late), and each owner is asked
// without waiting. The bus sends the changes of player names alone; more
// than `floodChanges` of them within one interval pause following them
// (see there). A session bus that goes away takes its players with it;
// when it answers again they are found anew.
//
// Threads: `press` is called on the main executor and never waits on a
// bus: it answers at once from a copy of the players kept current on the
// bus thread by the bus's signals, and queues the call there; a caller
// that waits hears on the main executor once the player answered, within
// the bus's answer bound. The backlight is read on the bus thread. A call
// the player or logind refuses that nobody waits for is reported to the
// desktop's later failures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/failures/DesktopFailures.h"
#include "platform/media/MediaKeys.h"

namespace vesk::platform {

class SessionMediaKeys final : public MediaKeys {
public:
  // The services' names where people read of them ("Media keys are not
  // available: ...").
  static constexpr std::string_view serviceName = "Media keys";
  static constexpr std::string_view brightnessServiceName = "Brightness";
  // Why there is no play or pause on a session bus that is there; why no
  // brightness key can be carried out.
  static constexpr const char *noPlayer = "no media player on the session bus";
  static constexpr const char *noBacklight = "no backlight that logind sets for this session";
  // A step is this part of the backlight's maximum.
  static constexpr int brightnessSteps = 16;
  // Players tracked at once; a person has a few.
  static constexpr std::size_t maximumPlayers = 32;
  // The players' copy is published at most this often.
  static constexpr std::chrono::milliseconds publishInterval{250};
  // More changes of player names than this between two publications are
  // a flood (a person's players come and go a few times a minute, and no
  // more than `maximumPlayers` are followed), each of which costs a message
  // read, decoded and dispatched: the bus is asked to send them no more for
  // a pause of 1 s, doubled up to 4 s while floods follow each other, after
  // which the players are listed anew. A peer that churns names thus costs
  // at most this many changes an interval and none during a pause, and the
  // copy is at most a pause behind the bus meanwhile.
  static constexpr std::size_t floodChanges = 32;
  static constexpr std::chrono::milliseconds shortestFloodPause{1000};
  static constexpr std::chrono::milliseconds longestFloodPause{4000};

  // `sysfsRoot` is "/sys" on a real system. Start-up: waits for the bus
  // thread (the players are found after, without waiting). Failures go to
  // `failures` when given; the players' answers to a caller that waits are
  // posted to `answers` (without it, such a caller hears at once that the
  // key was sent, and a refusal is a later failure).
  static std::unique_ptr<SessionMediaKeys> open(std::shared_ptr<DBusBuses> buses,
                                                const std::filesystem::path &sysfsRoot,
                                                std::shared_ptr<DesktopFailures> failures = nullptr,
                                                core::Executor *answers = nullptr);
  ~SessionMediaKeys() override;

  // A brightness key is done once sent (logind's refusal is a later
  // failure); a player's key once the player took it.
  DesktopAnswer press(MediaKey key, DesktopAnswered answered = {}) override;
  std::optional<std::string> unavailableReason() const override;

  // Whether media players are looked for on a session bus now.
  bool hasSessionBus() const { return buses_->isConnected(DBusBus::session); }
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
  // How many times the copy was published; for the bounds' tests.
  std::uint64_t publications() const;
  // What following the players cost, for the bounds' tests: the player
  // name changes taken, the pauses floods of them caused, the status
  // questions sent, and those the bus answered that the name had no owner
  // any more.
  struct Counts {
    std::uint64_t nameChanges = 0;
    std::uint64_t pauses = 0;
    std::uint64_t statusQuestions = 0;
    std::uint64_t statusQuestionsToGoneNames = 0;
  };
  Counts counts() const;

  struct Tracker;

private:
  SessionMediaKeys() = default;
  // Queues `member` to the chosen player; `answered` (bus thread) gets the
  // player's answer.
  DesktopAnswer sendToPlayer(MediaKey key, std::function<void(core::Expected<void, std::string>)> answered);
  // A brightness key, queued for logind (or the fallback).
  DesktopAnswer stepBrightness(MediaKey key);

  std::shared_ptr<DBusBuses> buses_;
  std::shared_ptr<Tracker> tracker_;
  core::Executor *answers_ = nullptr;
  std::optional<std::string> backlight_;
  std::optional<std::string> logindSession_;
  std::filesystem::path backlightFolder_;
  std::function<void(int)> brightnessFallback_;
};

} // namespace vesk::platform
